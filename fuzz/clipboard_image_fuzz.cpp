// Pictures from the peer and the local clipboard: the first byte picks the reader (PNG, packed
// DIB, BMP file, the clipboard's DIBV5 block), the rest is the picture. A decoded picture always
// holds width * height * 4 bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "clipboard/image.hpp"

namespace {

template <class R>
void check(const R& r) {
    if (!r) return;
    if (r->pixels.size() < static_cast<size_t>(r->width) * r->height * 4) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::span<const uint8_t> bytes(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            check(vz::clipboard::image::decode_png(bytes));
            break;
        case 1:
            check(vz::clipboard::image::decode_dib(bytes));
            break;
        case 2:
            check(vz::clipboard::image::decode_bmp_file(bytes));
            break;
        default:
            check(vz::clipboard::image::decode_clipboard_dibv5(
                std::vector<uint8_t>(bytes.begin(), bytes.end())));
            break;
    }
    return 0;
}
