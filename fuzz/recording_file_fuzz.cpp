// A stored recording file read back record by record. Every record the reader hands out is of a
// known kind and within the payload bound, and writes back to the bytes it was read from; at the
// end, only the bytes of a cut-short last record are left over.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "core/recording.hpp"

using namespace vz::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    auto reader = RecordingReader::open(in);
    if (!reader) return 0;
    size_t offset = kRecordingHeaderSize;
    while (true) {
        auto next = reader->next();
        if (!next) break;
        if (!*next) {
            if (offset + reader->tail_bytes() != size) std::abort();
            break;
        }
        const RecordingEntry& entry = **next;
        if (entry.kind != kRecordKindFrame && entry.kind != kRecordKindKeyFrame &&
            entry.kind != kRecordKindMarker)
            std::abort();
        if (entry.payload.size() > kRecordingMaxPayload) std::abort();
        auto bytes = encode_recording_entry(entry);
        if (offset + bytes.size() > size ||
            std::memcmp(bytes.data(), data + offset, bytes.size()) != 0)
            std::abort();
        offset += bytes.size();
    }
    return 0;
}
