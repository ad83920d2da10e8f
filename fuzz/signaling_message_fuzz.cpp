// Rendezvous messages: the first byte picks the message type, the rest is its body. A body that
// decodes must encode to bytes that decode to the same message.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "network/signaling_codec.hpp"

namespace {

template <class M>
void check(std::span<const uint8_t> body) {
    auto m = vz::network::decode_message<M>(body);
    if (!m) return;
    auto bytes = vz::network::encode_message(*m);
    auto again = vz::network::decode_message<M>(bytes);
    if (!again || !(*again == *m)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::span<const uint8_t> body(data + 1, size - 1);
    using namespace vz::network;
    switch (data[0] % 10) {
        case 0:
            check<RegisterRequest>(body);
            break;
        case 1:
            check<RegisterResponse>(body);
            break;
        case 2:
            check<PeerLookupRequest>(body);
            break;
        case 3:
            check<PeerLookupResponse>(body);
            break;
        case 4:
            check<KeepAlive>(body);
            break;
        case 5:
            check<RelayAllocRequest>(body);
            break;
        case 6:
            check<RelayAllocResponse>(body);
            break;
        case 7:
            check<RelayConnect>(body);
            break;
        case 8:
            check<RegisterChallenge>(body);
            break;
        default:
            check<RegisterProof>(body);
            break;
    }
    return 0;
}
