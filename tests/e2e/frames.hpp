#pragma once
// The pictures of a viewer's "frame" events, as the end-to-end tests look at them.
#include <turbojpeg.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/json.hpp"

namespace vz::e2e {

struct Rgb {
    int r = 0, g = 0, b = 0;
};

struct FramePicture {
    int width = 0, height = 0;
    Rgb centre;  // the colour at the picture's centre
};

// Decodes the JPEG picture of a "frame" event; nothing when the payload holds none.
inline std::optional<FramePicture> decode_frame(const json::Json& payload) {
    if (!payload.contains("frame") || !payload["frame"].is_string()) return std::nullopt;
    auto jpeg = encoding::base64_decode(payload["frame"].get<std::string>());
    if (!jpeg) return std::nullopt;
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, space = 0;
    std::optional<FramePicture> out;
    if (tjDecompressHeader3(tj, jpeg->data(), jpeg->size(), &w, &h, &sub, &space) == 0 &&
        w > 0 && h > 0) {
        std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
        if (tjDecompress2(tj, jpeg->data(), jpeg->size(), rgb.data(), w, 0, h, TJPF_RGB, 0) ==
            0) {
            const uint8_t* p = &rgb[(static_cast<size_t>(h / 2) * w + w / 2) * 3];
            out = FramePicture{w, h, Rgb{p[0], p[1], p[2]}};
        }
    }
    tjDestroy(tj);
    return out;
}

inline bool close_to(const Rgb& a, const Rgb& b) {
    return std::abs(a.r - b.r) <= 24 && std::abs(a.g - b.g) <= 24 && std::abs(a.b - b.b) <= 24;
}

}  // namespace vz::e2e
