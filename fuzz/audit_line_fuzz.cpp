// Audit log text: one line as a record, and the whole input as a chain to verify. A record that
// reads must write back to a line that reads as the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "audit/chain.hpp"
#include "audit/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto record = vz::audit::parse_record(text)) {
        auto line = vz::audit::serialize_record(*record);
        auto again = vz::audit::parse_record(line);
        if (!again || vz::audit::serialize_record(*again) != line) std::abort();
        (void)vz::audit::format_audit_details(record->event);
        (void)vz::audit::build_audit_csv({*record});
    }
    (void)vz::audit::verify_chain_text(text);
    return 0;
}
