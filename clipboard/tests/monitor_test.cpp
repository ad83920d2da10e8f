// The monitor's change detection over an in-memory clipboard (the platform seam); the X11
// backend is exercised against a real X server in the integration tests.
#include "clipboard/monitor.hpp"

#include <gtest/gtest.h>

#include "clipboard/image.hpp"

namespace vz::clipboard {
namespace {

// Keeps text and picture as two separate optionals. Tests assign them directly to play another
// application changing the clipboard, which leaves the write counter alone; the monitor's own
// writes come through the write methods.
struct MemoryClipboard final : ClipboardAccess {
    std::optional<std::string> text;
    std::optional<RgbaImage> picture;
    // While set, both write methods return this error. Reads are not affected.
    std::optional<ClipboardAccessError> fail_writes;
    // Counts successful writes only, so a test can tell a refused write from one that went
    // through.
    int writes = 0;

    std::expected<std::optional<std::string>, ClipboardAccessError> read_text() override {
        return text;
    }
    std::expected<std::optional<RgbaImage>, ClipboardAccessError> read_image() override {
        return picture;
    }
    std::expected<void, ClipboardAccessError> write_text(const std::string& t) override {
        // Checked before anything changes, so a refused write leaves text, picture and counter as
        // they were.
        if (fail_writes) return std::unexpected(*fail_writes);
        ++writes;
        text = t;
        // A write replaces the whole content. Without this an earlier picture would stay beside
        // the new text.
        picture.reset();
        return {};
    }
    std::expected<void, ClipboardAccessError> write_image(const RgbaImage& img) override {
        if (fail_writes) return std::unexpected(*fail_writes);
        ++writes;
        // Needed for a picture to be seen at all: the monitor prefers text when both are present.
        text.reset();
        picture = img;
        return {};
    }
};

// The monitor owns the clipboard; clip is a plain pointer into it that stays usable as long as the
// fixture lives.
struct Fixture {
    MemoryClipboard* clip;
    ClipboardMonitor monitor;
    Fixture() : Fixture(std::make_unique<MemoryClipboard>()) {}
    // Members are initialised in declaration order, so c.get() runs before c is moved from. With
    // monitor declared first, clip could end up null.
    explicit Fixture(std::unique_ptr<MemoryClipboard> c) : clip(c.get()), monitor(std::move(c)) {}
};

// 2 x 2 pixels at 4 bytes each make 16 bytes, all equal to seed, so different seeds give different
// pictures.
RgbaImage picture(uint8_t seed) {
    return {2, 2, std::vector<uint8_t>(16, seed)};
}

TEST(ClipboardMonitor, ReportsEachChangeOnce) {
    Fixture f;
    // A poll answers in two layers: the outer expected is an error or success, the inner optional
    // is a change or nothing new. An empty clipboard is a success with nothing, and no digest is
    // stored.
    auto nothing = f.monitor.poll_clipboard_change();
    ASSERT_TRUE(nothing.has_value());
    EXPECT_FALSE(nothing->has_value());
    EXPECT_FALSE(f.monitor.last_hash().has_value());

    f.clip->text = "A";
    auto first = f.monitor.poll_clipboard_change();
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_EQ(std::get<TextContent>(**first).text, "A");
    // The first poll stored the digest of "A", so the same text is no longer a change.
    EXPECT_FALSE(f.monitor.poll_clipboard_change()->has_value());

    // Text A, a picture, text A again: all three are reported (one digest slot).
    f.clip->text.reset();
    f.clip->picture = picture(9);
    auto pic = f.monitor.poll_clipboard_change();
    ASSERT_TRUE(pic.has_value() && pic->has_value());
    const auto& img = std::get<ImageContent>(**pic);
    EXPECT_EQ(img.format, ClipboardImageFormat::Png);
    // Compared after decoding, because PNG is lossless in its pixels while its bytes depend on the
    // encoder.
    EXPECT_EQ(*image::decode_png(img.data), picture(9));
    EXPECT_FALSE(f.monitor.poll_clipboard_change()->has_value());
    f.clip->picture.reset();
    f.clip->text = "A";
    EXPECT_TRUE(f.monitor.poll_clipboard_change()->has_value());

    // An emptied clipboard leaves the digest, so the same text coming back is not reported.
    f.clip->text.reset();
    EXPECT_FALSE(f.monitor.poll_clipboard_change()->has_value());
    f.clip->text = "A";
    EXPECT_FALSE(f.monitor.poll_clipboard_change()->has_value());
}

TEST(ClipboardMonitor, TextWinsCutsAtZeroAndMustBeUtf8) {
    Fixture f;
    // The length 5 is needed: built from the bare literal, the string would end at the zero. The
    // poll must cut it to "ab" and pass over the picture set beside it.
    f.clip->text = std::string("ab\0cd", 5);
    f.clip->picture = picture(1);
    auto r = f.monitor.poll_clipboard_change();
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ(std::get<TextContent>(**r).text, "ab");

    f.clip->text = std::string("\0", 1);
    // The lone zero is cut to an empty text. That is still reported, as it differs from the "ab"
    // before it: an empty text is content, unlike an absent one.
    r = f.monitor.poll_clipboard_change();
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ(std::get<TextContent>(**r).text, "");

    auto before = f.monitor.last_hash();
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte. Such text makes the
    // poll fail instead of being repaired.
    f.clip->text = "\xC3\x28";
    auto bad = f.monitor.poll_clipboard_change();
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, ClipboardError::Kind::Access);
    // A failed poll must not move the digest, or later comparisons would be made against content
    // that was never reported.
    EXPECT_EQ(f.monitor.last_hash(), before);
}

TEST(ClipboardMonitor, RefusesPicturesSmallerThanTheirSize) {
    Fixture f;
    // 4 x 4 pixels need 64 bytes, so this buffer is one byte short.
    f.clip->picture = RgbaImage{4, 4, std::vector<uint8_t>(63)};
    auto r = f.monitor.poll_clipboard_change();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "image codec error: invalid RGBA buffer dimensions");
    // 2^31 x 2^31 x 4 is 2^64, which wraps to 0 in 64-bit arithmetic and would then match the
    // empty buffer. The size check has to refuse this picture too.
    f.clip->picture = RgbaImage{0x80000000u, 0x80000000u, {}};
    EXPECT_FALSE(f.monitor.poll_clipboard_change().has_value());
}

TEST(ClipboardMonitor, WritesAreNotReportedBack) {
    Fixture f;
    ASSERT_TRUE(f.monitor.set_clipboard_content(TextContent{"from peer"}).has_value());
    // The write stored the digest of its own text, so the poll takes what it finds as already
    // known. Without that, a peer's text would be sent straight back.
    EXPECT_FALSE(f.monitor.poll_clipboard_change()->has_value());
    ASSERT_TRUE(f.monitor.set_clipboard_content(TextContent{"from peer"}).has_value());
    // The second write carries the same text and still reaches the clipboard; an equal digest does
    // not make the monitor skip a write.
    EXPECT_EQ(f.clip->writes, 2);
    EXPECT_FALSE(f.monitor.poll_clipboard_change()->has_value());

    // An empty text is written and not reported back either.
    ASSERT_TRUE(f.monitor.set_clipboard_content(TextContent{""}).has_value());
    EXPECT_FALSE(f.monitor.poll_clipboard_change()->has_value());

    // A text with a zero character is written whole; the poll reads the shortened text.
    ASSERT_TRUE(f.monitor.set_clipboard_content(TextContent{std::string("x\0y", 3)}).has_value());
    // The poll reads "x", which does not match the digest left by writing the three characters, so
    // this one counts as a change.
    auto shortened = f.monitor.poll_clipboard_change();
    ASSERT_TRUE(shortened->has_value());
    EXPECT_EQ(std::get<TextContent>(**shortened).text, "x");
}

TEST(ClipboardMonitor, PictureEchoIsSuppressedWhateverThePeersEncoder) {
    // The peer sent a BMP: its bytes are nothing like this side's PNG of the same pixels.
    RgbaImage expected{1, 2, {0x12, 0x34, 0x56, 255, 0xAB, 0xCD, 0xEF, 255}};
    auto bmp = image::encode(expected, ClipboardImageFormat::Bmp);
    ASSERT_TRUE(bmp.has_value());
    Fixture f;
    ASSERT_TRUE(
        f.monitor.set_clipboard_content(ImageContent{*bmp, ClipboardImageFormat::Bmp}).has_value());
    // The BMP was decoded on the way in, so the clipboard holds plain pixels equal to the source,
    // alpha included.
    EXPECT_EQ(f.clip->picture, expected);
    EXPECT_FALSE(f.monitor.poll_clipboard_change()->has_value());
}

// A clipboard that keeps pictures as PNG bytes, like X11 selections do.
struct PngClipboard final : ClipboardAccess {
    // Empty stands for no picture.
    std::vector<uint8_t> png;
    // Counts calls of write_image, the one write path here that makes a new PNG.
    int encodes = 0;
    bool raw = true;  // hands the bytes out undecoded too

    bool keeps_png() const override { return raw; }
    // Hands the bytes out as they are; a broken PNG would not be noticed here.
    std::expected<std::optional<std::vector<uint8_t>>, ClipboardAccessError> read_png() override {
        if (png.empty()) return std::nullopt;
        return png;
    }

    std::expected<std::optional<std::string>, ClipboardAccessError> read_text() override {
        return std::nullopt;
    }
    std::expected<std::optional<RgbaImage>, ClipboardAccessError> read_image() override {
        auto p = read_picture();
        if (!p || !*p) return std::nullopt;
        return (*p)->image;
    }
    std::expected<std::optional<ClipboardPicture>, ClipboardAccessError> read_picture() override {
        if (png.empty()) return std::nullopt;
        auto img = image::decode_png(png);
        if (!img) return std::unexpected(ClipboardAccessError::conversion_failure());
        // Returns the pixels together with the bytes they were decoded from, so a caller can
        // compare pixels and still pass on the original PNG.
        return ClipboardPicture{std::move(*img), png};
    }
    std::expected<void, ClipboardAccessError> write_text(const std::string&) override { return {}; }
    std::expected<void, ClipboardAccessError> write_image(const RgbaImage& img) override {
        ++encodes;
        png = *image::encode_png(img);
        return {};
    }
    // Ignores the pixels and keeps the given bytes, so encodes does not rise.
    std::expected<void, ClipboardAccessError> write_png(const RgbaImage&,
                                                        std::vector<uint8_t> bytes) override {
        png = std::move(bytes);
        return {};
    }
};

TEST(ClipboardMonitor, PngBytesPassThroughBothWays) {
    for (bool raw_png : {true, false}) {
        SCOPED_TRACE(raw_png);
        // Bytes after the end of the picture survive only if nobody encodes the picture again.
        auto png = *image::encode_png(picture(7));
        for (uint8_t b : {0xDE, 0xAD, 0xBE, 0xEF}) png.push_back(b);
        auto clip = std::make_unique<PngClipboard>();
        clip->raw = raw_png;
        // Taken before the move, since clip is null afterwards and the monitor owns the object.
        auto* raw = clip.get();
        ClipboardMonitor monitor(std::move(clip));

        raw->png = png;
        auto change = monitor.poll_clipboard_change();
        ASSERT_TRUE(change.has_value() && change->has_value());
        const auto& sent = std::get<ImageContent>(**change);
        EXPECT_EQ(sent.format, ClipboardImageFormat::Png);
        // Equality includes the four appended bytes, so a PNG encoded afresh from the same pixels
        // would fail here.
        EXPECT_EQ(sent.data, png);

        // From the peer: the received PNG is checked by decoding, then placed as it came.
        auto other = *image::encode_png(picture(9));
        other.push_back(0x42);
        ASSERT_TRUE(monitor.set_clipboard_content(ImageContent{other, ClipboardImageFormat::Png})
                        .has_value());
        EXPECT_EQ(raw->png, other);
        // Zero shows that the picture went through write_png and not write_image.
        EXPECT_EQ(raw->encodes, 0);
        EXPECT_FALSE(monitor.poll_clipboard_change()->has_value());  // the digest is on pixels

        // Another format asked for: the picture is encoded in it.
        auto bmp_clip = std::make_unique<PngClipboard>();
        bmp_clip->png = png;
        bmp_clip->raw = raw_png;
        // The second argument picks the format in which pictures are reported.
        ClipboardMonitor to_bmp(std::move(bmp_clip), ClipboardImageFormat::Bmp);
        auto bmp = to_bmp.poll_clipboard_change();
        ASSERT_TRUE(bmp.has_value() && bmp->has_value());
        EXPECT_EQ(std::get<ImageContent>(**bmp).data,
                  image::encode_bmp_file(*image::decode_png(png)));

        // Read again unchanged: nothing to report.
        EXPECT_FALSE(to_bmp.poll_clipboard_change()->has_value());
    }
}

TEST(ClipboardMonitor, FailedWritesKeepTheDigestAndTouchNothing) {
    Fixture f;
    f.clip->text = "seen";
    // Puts the digest of "seen" in place, the state that both failing writes below must leave
    // alone.
    ASSERT_TRUE(f.monitor.poll_clipboard_change()->has_value());
    auto before = f.monitor.last_hash();

    f.clip->fail_writes = ClipboardAccessError::occupied();
    auto busy = f.monitor.set_clipboard_content(TextContent{"other"});
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().text(),
              "clipboard access failed: The native clipboard is not accessible due to being held "
              "by another party.");
    EXPECT_EQ(f.monitor.last_hash(), before);
    // "seen" is still on the clipboard and its digest still stands, so there is nothing to report.
    EXPECT_FALSE(f.monitor.poll_clipboard_change()->has_value());

    f.clip->fail_writes.reset();
    // The start of a JPEG, labelled as PNG below. The monitor has to find the mismatch by decoding
    // before it writes.
    const std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1};
    auto not_png = f.monitor.set_clipboard_content(ImageContent{jpeg, ClipboardImageFormat::Png});
    ASSERT_FALSE(not_png.has_value());
    EXPECT_EQ(not_png.error().kind, ClipboardError::Kind::ImageCodec);
    // Neither the refused text nor the undecodable picture was counted as a write.
    EXPECT_EQ(f.clip->writes, 0);
    EXPECT_EQ(f.monitor.last_hash(), before);
}

}  // namespace
}  // namespace vz::clipboard
