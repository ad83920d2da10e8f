// The frames of a peer's packet, as the QUIC engine scans them for STOP_SENDING: any bytes end
// the scan without reading past them, and every stream ID found came from a frame of at least
// three bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "network/quic/engine_internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<int64_t> ids;
    vz::network::quic::detail::scan_stop_sending(std::span<const uint8_t>(data, size), ids);
    if (ids.size() * 3 > size) std::abort();
    for (const int64_t id : ids)
        if (id < 0 || static_cast<uint64_t>(id) >= (uint64_t{1} << 62)) std::abort();
    return 0;
}
