// File-transfer stream messages: the first byte picks the message, the rest is its body. A body
// that decodes encodes to bytes that decode to the same message.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "transfer/messages.hpp"

using namespace vz::transfer;

namespace {

bool same(const FileChunk& a, const FileChunk& b) {
    return a.transfer_id == b.transfer_id && a.chunk_index == b.chunk_index &&
           std::vector<uint8_t>(a.data.begin(), a.data.end()) ==
               std::vector<uint8_t>(b.data.begin(), b.data.end()) &&
           std::vector<uint8_t>(a.hash.begin(), a.hash.end()) ==
               std::vector<uint8_t>(b.hash.begin(), b.hash.end());
}
template <class M>
bool same(const M& a, const M& b) {
    return a == b;
}

template <class Decode>
void check(std::span<const uint8_t> body, Decode decode) {
    auto m = decode(body);
    if (!m) return;
    auto bytes = encode(*m);
    auto again = decode(bytes);
    if (!again || !same(*again, *m)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::span<const uint8_t> body(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            check(body, decode_transfer_request);
            break;
        case 1:
            check(body, decode_transfer_response);
            break;
        default:
            check(body, decode_file_chunk);
            break;
    }
    return 0;
}
