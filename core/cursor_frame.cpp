/*
 * Packs a pointer sample into a fixed ten-byte frame and unpacks it again into the values and JSON
 * that the user interface receives. Both directions use the same offsets (0, 4, 8, 9), so encoder
 * and decoder must change together.
 */
#include "core/cursor_frame.hpp"

#include <string>

namespace vz::core {
namespace {

// Most significant byte first: 0x01020304 is shifted by 24, 16, 8 and 0 and gives 01 02 03 04.
void put_be32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint32_t get_be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

std::array<uint8_t, kCursorFrameSize> encode_cursor_frame(const capture::CursorSample& s) {
    std::array<uint8_t, kCursorFrameSize> f{};
    // Negative coordinates survive as two's complement: -2 travels as FF FF FF FE and the cast in
    // the decoder makes it -2 again.
    put_be32(&f[0], static_cast<uint32_t>(s.x));
    put_be32(&f[4], static_cast<uint32_t>(s.y));
    f[8] = static_cast<uint8_t>(s.shape);
    f[9] = s.visible ? 1 : 0;
    return f;
}

std::string_view cursor_shape_text(uint8_t shape) {
    static constexpr std::string_view kTexts[] = {
        "default",     "pointer",   "text",      "wait",        "crosshair",  "move",
        "not-allowed", "ns-resize", "ew-resize", "nesw-resize", "nwse-resize"};
    // Shape bytes count from 1, so 3 picks kTexts[2], "text". The check also keeps 0 from wrapping
    // the index.
    if (shape < 1 || shape > 11) return "default";
    return kTexts[shape - 1];
}

std::optional<CursorUpdate> decode_cursor_frame(std::span<const uint8_t> plain) {
    if (plain.size() < kCursorFrameSize) return std::nullopt;
    CursorUpdate u;
    u.x = static_cast<int32_t>(get_be32(&plain[0]));
    u.y = static_cast<int32_t>(get_be32(&plain[4]));
    u.shape = cursor_shape_text(plain[8]);
    u.visible = plain[9] != 0;
    return u;
}

json::Json cursor_update_json(const CursorUpdate& u) {
    json::Json j = json::Json::object();
    j["x"] = u.x;
    j["y"] = u.y;
    j["shape"] = std::string(u.shape);
    j["visible"] = u.visible;
    return j;
}

}  // namespace vz::core
