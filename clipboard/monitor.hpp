#pragma once
// Change detection and writing of the local clipboard. One monitor per session, used by the
// session's clipboard thread only (no lock of its own).
//
// Change detection is by content: the monitor keeps the BLAKE3 digest of the last content it
// saw or wrote. Text is hashed as its UTF-8 bytes; a picture as its decoded RGBA pixels (with
// its size), so a picture written from a peer is recognised when it is read back however the
// platform or the peer encoded it.
#include <expected>
#include <memory>
#include <optional>

#include "clipboard/clipboard.hpp"
#include "crypto/blake3.hpp"

namespace vz::clipboard {

class ClipboardMonitor {
  public:
    explicit ClipboardMonitor(std::unique_ptr<ClipboardAccess> access,
                              ClipboardImageFormat image_format = ClipboardImageFormat::Png);

    // Content whose digest differs from the last one seen or written (and becomes the new last
    // one); empty when nothing changed or the clipboard holds neither text nor a picture.
    // Text is taken up to its first zero character; a picture is looked at only when there is
    // no text, and is reported encoded in `image_format`.
    std::expected<std::optional<ClipboardContent>, ClipboardError> poll_clipboard_change();

    // Places content received from the peer on the clipboard (a picture is decoded first and
    // the clipboard is left alone when it does not decode); on success the content's digest
    // becomes the last one, so the next poll does not report it back.
    std::expected<void, ClipboardError> set_clipboard_content(const ClipboardContent& content);

    const std::optional<crypto::Blake3Digest>& last_hash() const { return last_hash_; }
    ClipboardImageFormat image_format() const { return image_format_; }

  private:
    // Where the clipboard keeps pictures as PNG: the digest of the last PNG bytes decoded or
    // written, and that of their pixels, so an unchanged picture is not decoded at every poll.
    struct KnownPng {
        crypto::Blake3Digest bytes;
        crypto::Blake3Digest pixels;
    };

    std::optional<crypto::Blake3Digest> last_hash_;
    std::optional<KnownPng> known_png_;
    ClipboardImageFormat image_format_;
    std::unique_ptr<ClipboardAccess> access_;
};

crypto::Blake3Digest text_digest(std::string_view text);
crypto::Blake3Digest image_digest(const RgbaImage& image);

// A monitor on the platform clipboard (no clipboard access happens at creation on Windows; on
// Linux this connects to the X display).
std::expected<std::unique_ptr<ClipboardMonitor>, ClipboardError> create_monitor(
    ClipboardImageFormat image_format = ClipboardImageFormat::Png);

}  // namespace vz::clipboard
