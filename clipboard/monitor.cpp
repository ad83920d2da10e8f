/*
 * Polls the local clipboard for new content and places content from the other side on it, telling
 * the two apart by digest. Both directions meet in last_hash_: a poll compares what it read
 * against it, and a write stores there what it placed. A second record, known_png_, only saves
 * decoding and never decides alone that nothing changed. Failures return early and leave
 * last_hash_ as it was, so the digest stands for content that was really reported or written.
 */
#include "clipboard/monitor.hpp"

#include <cstring>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "clipboard/image.hpp"

namespace vz::clipboard {
namespace {
constexpr const char* kMonitorTarget = "vuzeruduze_clipboard";
}

std::string_view format_name(ClipboardImageFormat format) {
    switch (format) {
        case ClipboardImageFormat::Png:
            return "Png";
        case ClipboardImageFormat::Jpeg:
            return "Jpeg";
        case ClipboardImageFormat::Bmp:
            return "Bmp";
    }
    // Reached only when no case matches the value; the name is used for log lines alone.
    return "Png";
}

std::string ClipboardAccessError::text() const {
    switch (kind) {
        case Kind::Occupied:
            return "The native clipboard is not accessible due to being held by another party.";
        case Kind::ConversionFailure:
            return "The image or the text that was about the be transferred to/from the clipboard "
                   "could not be "
                   "converted to the appropriate format.";
        case Kind::Unknown:
            return "Unknown error while interacting with the clipboard: " + description;
    }
    return description;
}

std::string ClipboardError::text() const {
    switch (kind) {
        case Kind::Access:
            return "clipboard access failed: " + inner;
        case Kind::ImageCodec:
            return "image codec error: " + inner;
    }
    return inner;
}

crypto::Blake3Digest text_digest(std::string_view text) {
    return crypto::blake3(text);
}

// The size goes into the hash ahead of the pixels, so a 2x3 and a 3x2 picture with identical bytes
// get different digests.
crypto::Blake3Digest image_digest(const RgbaImage& image) {
    crypto::Blake3Hasher h;
    uint8_t header[12] = {'R', 'G', 'B', 'A'};
    for (int i = 0; i < 4; ++i) {
        // Least significant byte first, whatever the host's byte order: a width of 300 (0x12C)
        // gives 2C 01 00 00.
        header[4 + i] = static_cast<uint8_t>(image.width >> (8 * i));
        header[8 + i] = static_cast<uint8_t>(image.height >> (8 * i));
    }
    h.update(std::span<const uint8_t>(header, sizeof header));
    size_t len = static_cast<size_t>(uint64_t{image.width} * image.height * 4);
    // Bytes past width * height * 4 do not count, and a shorter buffer is hashed only as far as it
    // goes, never read beyond its end.
    h.update(std::span<const uint8_t>(image.pixels.data(), std::min(len, image.pixels.size())));
    return h.finalize();
}

// last_hash_ starts empty, so the first poll reports whatever readable content the clipboard
// already holds.
ClipboardMonitor::ClipboardMonitor(std::unique_ptr<ClipboardAccess> access,
                                   ClipboardImageFormat image_format)
    : image_format_(image_format), access_(std::move(access)) {}

std::expected<std::optional<ClipboardContent>, ClipboardError>
ClipboardMonitor::poll_clipboard_change() {
    auto text = access_->read_text();
    if (!text) return std::unexpected(ClipboardError::access(text.error()));
    // An empty string still counts as text here, so no picture is looked for in that case.
    if (*text) {
        std::string value = std::move(**text);
        // Cutting comes before validation and hashing, so bytes after the zero can neither fail
        // the UTF-8 check nor alter the digest: "ab\0cd" is treated exactly as "ab".
        if (auto zero = value.find('\0'); zero != std::string::npos) value.resize(zero);
        if (!utf8::is_valid(value))
            return std::unexpected(
                ClipboardError::access(ClipboardAccessError::conversion_failure()));
        auto digest = text_digest(value);
        if (last_hash_ && *last_hash_ == digest) return std::nullopt;
        last_hash_ = digest;
        log::trace(kMonitorTarget, "clipboard text change detected", {{"len", value.size()}});
        return ClipboardContent{TextContent{std::move(value)}};
    }

    std::optional<ClipboardPicture> picture;
    std::optional<crypto::Blake3Digest> png_digest;
    if (access_->keeps_png()) {
        auto png = access_->read_png();
        if (!png) return std::unexpected(ClipboardError::access(png.error()));
        // last_hash_ is kept when there is nothing to read, so the same content appearing again
        // later is not reported as new.
        if (!*png) return std::nullopt;
        // Must be taken before the PNG bytes are moved into picture below.
        png_digest = crypto::blake3(std::span<const uint8_t>(**png));
        // The same bytes as last time hold the same pixels: nothing to decode.
        if (known_png_ && known_png_->bytes == *png_digest && last_hash_ &&
            *last_hash_ == known_png_->pixels)
            return std::nullopt;
        auto decoded = image::decode_png(**png);
        if (!decoded)
            return std::unexpected(
                ClipboardError::access(ClipboardAccessError::conversion_failure()));
        picture = ClipboardPicture{std::move(*decoded), std::move(**png)};
    } else {
        auto read = access_->read_picture();
        if (!read) return std::unexpected(ClipboardError::access(read.error()));
        if (!*read) return std::nullopt;
        picture = std::move(**read);
    }
    RgbaImage& img = picture->image;
    uint64_t w = img.width, h = img.height;
    // Dividing avoids the wrap that multiplying could cause: with w = h = 2^31, w * 4 * h is 2^64,
    // which wraps to 0 and would pass the size test. Testing w for zero first keeps the division
    // valid.
    bool overflow = w != 0 && h > UINT64_MAX / 4 / w;
    if (overflow || w * 4 * h > img.pixels.size())
        return std::unexpected(ClipboardError::image_codec("invalid RGBA buffer dimensions"));
    // Only ever trims, since shorter buffers were refused above; digest and encoder then see
    // exactly the picture's bytes.
    img.pixels.resize(static_cast<size_t>(w * 4 * h));
    auto digest = image_digest(img);
    // Stored before the comparison below, so a different PNG encoding of unchanged pixels is
    // decoded once and matched by its bytes from the next poll on.
    if (png_digest) known_png_ = KnownPng{*png_digest, digest};
    if (last_hash_ && *last_hash_ == digest) return std::nullopt;
    // PNG read from the clipboard goes on as it is: encoding a large picture again costs far
    // more than the change check on its pixels.
    std::expected<std::vector<uint8_t>, std::string> encoded =
        image_format_ == ClipboardImageFormat::Png && !picture->png.empty()
            ? std::move(picture->png)
            : image::encode(img, image_format_);
    if (!encoded) return std::unexpected(ClipboardError::image_codec(encoded.error()));
    // Set only once encoding has succeeded; a picture that failed to encode is tried again at the
    // next poll.
    last_hash_ = digest;
    log::trace(kMonitorTarget, "clipboard image change detected",
               {{"width", img.width},
                {"height", img.height},
                {"format", format_name(image_format_)},
                {"encoded_bytes", encoded->size()}});
    return ClipboardContent{ImageContent{std::move(*encoded), image_format_}};
}

std::expected<void, ClipboardError> ClipboardMonitor::set_clipboard_content(
    const ClipboardContent& content) {
    if (const auto* text = std::get_if<TextContent>(&content)) {
        if (auto w = access_->write_text(text->text); !w)
            return std::unexpected(ClipboardError::access(w.error()));
        // Recorded after the write succeeded; doing it earlier would make a failed write hide the
        // same text if it were later copied locally.
        last_hash_ = text_digest(text->text);
        log::trace(kMonitorTarget, "clipboard text set", {{"len", text->text.size()}});
        return {};
    }
    const auto& picture = std::get<ImageContent>(content);
    auto img = image::decode_content(picture);
    if (!img) return std::unexpected(ClipboardError::image_codec(img.error()));
    // Received PNG decoded here already: the clipboard may offer those bytes as they are.
    auto w = picture.format == ClipboardImageFormat::Png ? access_->write_png(*img, picture.data)
                                                         : access_->write_image(*img);
    if (!w) return std::unexpected(ClipboardError::access(w.error()));
    // Hashes the decoded pixels, as the poll does, and has to come before known_png_ is filled,
    // which copies this value.
    last_hash_ = image_digest(*img);
    // Only the PNG branch of the poll consults this record, so it is filled just for clipboards
    // that keep PNG. The next poll can then skip decoding if it reads the same bytes back.
    if (picture.format == ClipboardImageFormat::Png && access_->keeps_png())
        known_png_ = KnownPng{crypto::blake3(std::span<const uint8_t>(picture.data)), *last_hash_};
    log::trace(
        kMonitorTarget, "clipboard image set",
        {{"width", img->width}, {"height", img->height}, {"format", format_name(picture.format)}});
    return {};
}

std::expected<std::unique_ptr<ClipboardMonitor>, ClipboardError> create_monitor(
    ClipboardImageFormat image_format) {
    auto access = open_platform_clipboard();
    if (!access) return std::unexpected(access.error());
    // The monitor takes sole ownership of the opened clipboard access, which is released with it.
    return std::make_unique<ClipboardMonitor>(std::move(*access), image_format);
}

}  // namespace vz::clipboard
