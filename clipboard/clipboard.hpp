#pragma once
// Clipboard content, errors and the platform seam shared by the monitor and the backends.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vz::clipboard {

enum class ClipboardImageFormat : uint8_t { Png = 0, Jpeg = 1, Bmp = 2 };

// "Png", "Jpeg", "Bmp"
std::string_view format_name(ClipboardImageFormat format);

struct TextContent {
    std::string text;  // UTF-8
    bool operator==(const TextContent&) const = default;
};

struct ImageContent {
    std::vector<uint8_t> data;  // the encoded picture
    ClipboardImageFormat format = ClipboardImageFormat::Png;
    bool operator==(const ImageContent&) const = default;
};

using ClipboardContent = std::variant<TextContent, ImageContent>;

// Failure of one clipboard access; reaches callers only as the text of ClipboardError::Access.
struct ClipboardAccessError {
    enum class Kind { Occupied, ConversionFailure, Unknown };
    Kind kind = Kind::Unknown;
    std::string description;  // Unknown only

    static ClipboardAccessError occupied() { return {Kind::Occupied, {}}; }
    static ClipboardAccessError conversion_failure() { return {Kind::ConversionFailure, {}}; }
    static ClipboardAccessError unknown(std::string d) { return {Kind::Unknown, std::move(d)}; }
    std::string text() const;
};

struct ClipboardError {
    enum class Kind { Access = 0, ImageCodec = 1 };
    Kind kind = Kind::Access;
    std::string inner;

    static ClipboardError access(const ClipboardAccessError& e) { return {Kind::Access, e.text()}; }
    static ClipboardError image_codec(std::string m) { return {Kind::ImageCodec, std::move(m)}; }
    std::string text() const;
};

// An 8-bit RGBA picture, rows top to bottom.
struct RgbaImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;  // at least width * height * 4 bytes
    bool operator==(const RgbaImage&) const = default;
};

// A picture read from the clipboard together with the PNG bytes it was decoded from, when the
// clipboard held it as PNG (empty otherwise), so they can be passed on without encoding again.
struct ClipboardPicture {
    RgbaImage image;
    std::vector<uint8_t> png;
};

// The platform clipboard: short read and write operations on the calling thread. "Nothing in
// that format" is an empty optional, never an error.
class ClipboardAccess {
  public:
    virtual ~ClipboardAccess() = default;
    virtual std::expected<std::optional<std::string>, ClipboardAccessError> read_text() = 0;
    virtual std::expected<std::optional<RgbaImage>, ClipboardAccessError> read_image() = 0;
    virtual std::expected<void, ClipboardAccessError> write_text(const std::string& text) = 0;
    // Offers the picture as PNG (and as the platform's bitmap format where it has one).
    virtual std::expected<void, ClipboardAccessError> write_image(const RgbaImage& image) = 0;

    // read_image() with the PNG bytes as read, where the platform keeps pictures as PNG. By
    // default no bytes come along.
    virtual std::expected<std::optional<ClipboardPicture>, ClipboardAccessError> read_picture() {
        auto img = read_image();
        if (!img) return std::unexpected(img.error());
        if (!*img) return std::nullopt;
        return ClipboardPicture{std::move(**img), {}};
    }
    // Whether the platform keeps pictures as PNG bytes, which read_png() then hands out.
    virtual bool keeps_png() const { return false; }
    // The PNG bytes of the picture on the clipboard, not decoded; empty when it holds none
    // (always, where keeps_png() is false).
    virtual std::expected<std::optional<std::vector<uint8_t>>, ClipboardAccessError> read_png() {
        return std::nullopt;
    }
    // write_image() for a picture whose PNG encoding is already at hand (`png` decodes to
    // `image`): a platform that offers PNG may offer these bytes instead of encoding again.
    virtual std::expected<void, ClipboardAccessError> write_png(const RgbaImage& image,
                                                                std::vector<uint8_t> png) {
        (void)png;
        return write_image(image);
    }
};

// The platform's clipboard: Win32 on Windows, the X11 CLIPBOARD selection of DISPLAY on Linux.
std::expected<std::unique_ptr<ClipboardAccess>, ClipboardError> open_platform_clipboard();

}  // namespace vz::clipboard
