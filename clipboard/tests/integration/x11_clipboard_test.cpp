// The X11 clipboard against a private Xvfb, cross-checked with xclip.
#include <gtest/gtest.h>
#include <spng.h>

#include <cstdlib>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "clipboard/image.hpp"
#include "clipboard/monitor.hpp"
#include "tests/support/clipboard_keeper.hpp"
#include "tests/support/process.hpp"

namespace vz::clipboard {
namespace {

using namespace std::chrono_literals;

void write_file(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

RgbaImage gradient(uint32_t w, uint32_t h) {
    RgbaImage img{w, h, std::vector<uint8_t>(size_t{w} * h * 4)};
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &img.pixels[(size_t{y} * w + x) * 4];
            p[0] = static_cast<uint8_t>(x);
            p[1] = static_cast<uint8_t>(y);
            p[2] = static_cast<uint8_t>(x ^ y);
            p[3] = static_cast<uint8_t>(255 - (x + y) % 64);
        }
    return img;
}

std::string random_text(size_t n) {
    std::mt19937 rng(7);
    std::string s(n, ' ');
    for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
}

// The same pixels as an RGB PNG (no alpha channel) at maximum compression: what another
// platform's encoder might send, nothing like our own bytes.
std::vector<uint8_t> foreign_png(const RgbaImage& img) {
    std::vector<uint8_t> rgb;
    for (size_t i = 0; i < img.pixels.size(); i += 4)
        rgb.insert(rgb.end(), {img.pixels[i], img.pixels[i + 1], img.pixels[i + 2]});
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, 9);
    spng_ihdr ihdr{img.width, img.height, 8, SPNG_COLOR_TYPE_TRUECOLOR, 0, 0, 0};
    spng_set_ihdr(ctx, &ihdr);
    spng_encode_image(ctx, rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    size_t size = 0;
    int err = 0;
    auto* buf = static_cast<uint8_t*>(spng_get_png_buffer(ctx, &size, &err));
    std::vector<uint8_t> out(buf, buf + size);
    std::free(buf);
    spng_ctx_free(ctx);
    return out;
}

class X11ClipboardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("DISPLAY", xvfb_.display().c_str(), 1);
        auto m = create_monitor();
        ASSERT_TRUE(m.has_value()) << m.error().text();
        monitor_ = std::move(*m);
    }

    // xclip takes the selection and stays in the background until someone else takes it.
    void xclip_in(const std::string& file, const std::string& type = "") {
        int status = -1;
        testing::run_capture("xclip -selection clipboard -i " +
                                 (type.empty() ? "" : "-t " + type + " ") + file +
                                 " >/dev/null 2>&1",
                             &status);
        ASSERT_EQ(status, 0);
    }
    std::string xclip_out(const std::string& type = "") {
        int status = -1;
        std::string out =
            testing::run_capture("timeout 10 xclip -selection clipboard -o " +
                                     (type.empty() ? "" : "-t " + type) + " 2>/dev/null",
                                 &status);
        EXPECT_EQ(status, 0);
        return out;
    }
    // The next reported change, polling as the session's clipboard thread does.
    std::optional<ClipboardContent> next_change() {
        for (int i = 0; i < 40; ++i) {
            auto r = monitor_->poll_clipboard_change();
            EXPECT_TRUE(r.has_value()) << r.error().text();
            if (r && *r) return **r;
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }
    bool no_change() {
        auto r = monitor_->poll_clipboard_change();
        return r.has_value() && !r->has_value();
    }

    testing::XvfbServer xvfb_{320, 240};
    testing::TempDir dir_;
    std::unique_ptr<ClipboardMonitor> monitor_;
};

TEST_F(X11ClipboardTest, TextBothWays) {
    const std::string text = "Grüße 中文 ✓";
    ASSERT_TRUE(monitor_->set_clipboard_content(TextContent{text}).has_value());
    EXPECT_EQ(xclip_out(), text);
    std::string targets = xclip_out("TARGETS");
    EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
    EXPECT_NE(targets.find("text/plain;charset=utf-8"), std::string::npos) << targets;
    EXPECT_TRUE(no_change());

    write_file(dir_.path() + "/t.txt", "from xclip ✓");
    xclip_in(dir_.path() + "/t.txt");
    auto change = next_change();
    ASSERT_TRUE(change.has_value());
    EXPECT_EQ(std::get<TextContent>(*change).text, "from xclip ✓");
    EXPECT_TRUE(no_change());

    // An empty text is placed and not reported back.
    ASSERT_TRUE(monitor_->set_clipboard_content(TextContent{""}).has_value());
    EXPECT_EQ(xclip_out(), "");
    EXPECT_TRUE(no_change());

    // A text with a zero character is placed whole; the poll reads it up to that character.
    const std::string with_zero("ab\0cd", 5);
    ASSERT_TRUE(monitor_->set_clipboard_content(TextContent{with_zero}).has_value());
    EXPECT_EQ(xclip_out(), with_zero);
    auto shortened = next_change();
    ASSERT_TRUE(shortened.has_value());
    EXPECT_EQ(std::get<TextContent>(*shortened).text, "ab");
}

TEST_F(X11ClipboardTest, ImagesBothWays) {
    RgbaImage img = gradient(40, 30);
    auto png = image::encode_png(img);
    ASSERT_TRUE(png.has_value());
    ASSERT_TRUE(
        monitor_->set_clipboard_content(ImageContent{*png, ClipboardImageFormat::Png}).has_value());
    std::string out = xclip_out("image/png");
    auto read_back =
        image::decode_png(std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
    ASSERT_TRUE(read_back.has_value()) << read_back.error();
    EXPECT_EQ(*read_back, img);
    EXPECT_TRUE(no_change());

    // A picture from another program, PNG-encoded its own way (a BMP re-encoded by us is
    // different bytes; what matters is the pixels).
    RgbaImage other = gradient(17, 9);
    auto other_png = image::encode_png(other);
    ASSERT_TRUE(other_png.has_value());
    write_file(dir_.path() + "/i.png", std::string(other_png->begin(), other_png->end()));
    xclip_in(dir_.path() + "/i.png", "image/png");
    auto change = next_change();
    ASSERT_TRUE(change.has_value());
    auto decoded = image::decode_png(std::get<ImageContent>(*change).data);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, other);
    EXPECT_TRUE(no_change());

    // A peer whose encoder differs: compared by pixels, the write is still not reported back.
    RgbaImage opaque = gradient(23, 11);
    for (size_t i = 3; i < opaque.pixels.size(); i += 4) opaque.pixels[i] = 255;
    auto foreign = foreign_png(opaque);
    ASSERT_NE(foreign, *image::encode_png(opaque));
    ASSERT_TRUE(monitor_->set_clipboard_content(ImageContent{foreign, ClipboardImageFormat::Png})
                    .has_value());
    EXPECT_TRUE(no_change());
}

TEST_F(X11ClipboardTest, LargeTransfersUseIncrBothWays) {
    const std::string big = random_text(3 * 1024 * 1024 + 123);
    ASSERT_TRUE(monitor_->set_clipboard_content(TextContent{big}).has_value());
    std::string out = xclip_out();
    EXPECT_EQ(out.size(), big.size());
    EXPECT_TRUE(out == big);
    EXPECT_TRUE(no_change());  // our own reader goes through INCR too

    const std::string other = random_text(5 * 1024 * 1024 + 7).replace(0, 5, "xclip");
    write_file(dir_.path() + "/big.txt", other);
    xclip_in(dir_.path() + "/big.txt");
    auto change = next_change();
    ASSERT_TRUE(change.has_value());
    const std::string& got = std::get<TextContent>(*change).text;
    EXPECT_EQ(got.size(), other.size());
    EXPECT_TRUE(got == other);
}

TEST_F(X11ClipboardTest, OversizedPngIsRefusedFromPeersAndFromTheClipboard) {
    // A valid PNG header announcing 100000 x 100000 pixels (40 GB of RGBA), and nothing else.
    RgbaImage tiny = gradient(1, 1);
    auto png = *image::encode_png(tiny);
    auto set_be = [&](size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i) png[off + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    };
    set_be(16, 100'000);
    set_be(20, 100'000);
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 12; i < 29; ++i) {
        c ^= png[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    set_be(29, ~c);

    ASSERT_TRUE(monitor_->set_clipboard_content(TextContent{"before"}).has_value());
    auto before = monitor_->last_hash();
    auto refused = monitor_->set_clipboard_content(ImageContent{png, ClipboardImageFormat::Png});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ClipboardError::Kind::ImageCodec);
    EXPECT_NE(refused.error().text().find("pixel limit"), std::string::npos)
        << refused.error().text();
    EXPECT_EQ(monitor_->last_hash(), before);
    EXPECT_EQ(xclip_out(), "before");  // the clipboard was left alone

    write_file(dir_.path() + "/huge.png", std::string(png.begin(), png.end()));
    xclip_in(dir_.path() + "/huge.png", "image/png");
    std::this_thread::sleep_for(100ms);
    auto polled = monitor_->poll_clipboard_change();
    ASSERT_FALSE(polled.has_value());
    EXPECT_EQ(polled.error().kind, ClipboardError::Kind::Access);
    EXPECT_EQ(monitor_->last_hash(), before);
}

TEST_F(X11ClipboardTest, OwnershipPassesBetweenUsAndOthers) {
    // We own, xclip takes over, we take it back: every reader sees the current owner's content.
    ASSERT_TRUE(monitor_->set_clipboard_content(TextContent{"one"}).has_value());
    write_file(dir_.path() + "/two.txt", "two");
    xclip_in(dir_.path() + "/two.txt");
    EXPECT_EQ(xclip_out(), "two");
    auto change = next_change();
    ASSERT_TRUE(change.has_value());
    EXPECT_EQ(std::get<TextContent>(*change).text, "two");
    ASSERT_TRUE(monitor_->set_clipboard_content(TextContent{"three"}).has_value());
    EXPECT_EQ(xclip_out(), "three");
    EXPECT_TRUE(no_change());

    // A second monitor (another session) sees what the first one wrote.
    auto second = create_monitor();
    ASSERT_TRUE(second.has_value());
    auto seen = (*second)->poll_clipboard_change();
    ASSERT_TRUE(seen.has_value() && seen->has_value());
    EXPECT_EQ(std::get<TextContent>(**seen).text, "three");
}

// What a session placed on the clipboard stays there once the session's monitor is gone: handed
// to the desktop's clipboard manager where one runs, else served by us until somebody copies.
TEST_F(X11ClipboardTest, ContentOutlivesItsMonitor) {
    const RgbaImage picture = gradient(24, 16);
    for (const bool keeper_runs : {false, true}) {
        for (const bool image : {false, true}) {
            SCOPED_TRACE(std::string(keeper_runs ? "with" : "without") + " a clipboard manager, " +
                         (image ? "picture" : "text"));
            std::optional<testing::ClipboardKeeper> keeper;
            if (keeper_runs) {
                keeper.emplace(xvfb_.display());
                ASSERT_TRUE(keeper->ok());
            }
            auto m = create_monitor();
            ASSERT_TRUE(m.has_value());
            if (image) {
                auto png = image::encode_png(picture);
                ASSERT_TRUE(png.has_value());
                ASSERT_TRUE((*m)->set_clipboard_content(ImageContent{*png}).has_value());
            } else {
                ASSERT_TRUE((*m)->set_clipboard_content(TextContent{"bleibt da"}).has_value());
            }
            m->reset();  // the session ends
            if (keeper_runs) {
                for (int i = 0; i < 200 && keeper->saves() == 0; ++i)
                    std::this_thread::sleep_for(20ms);
                EXPECT_EQ(keeper->saves(), 1);
                if (!image) {
                    EXPECT_EQ(keeper->kept_text(), "bleibt da");
                }
            }
            if (image) {
                const std::string bytes = xclip_out("image/png");
                auto back = image::decode_png(std::vector<uint8_t>(bytes.begin(), bytes.end()));
                ASSERT_TRUE(back.has_value());
                EXPECT_EQ(*back, picture);
            } else {
                EXPECT_EQ(xclip_out(), "bleibt da");
            }
            // Once another program copies, it is that program's content that is read.
            write_file(dir_.path() + "/other.txt", "someone else");
            xclip_in(dir_.path() + "/other.txt");
            EXPECT_EQ(xclip_out(), "someone else");
            keeper.reset();
        }
    }
}

}  // namespace
}  // namespace vz::clipboard
