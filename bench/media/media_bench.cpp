// The host and viewer media paths at 1920x1080, per frame: screen capture (Xvfb), BGRA -> I420
// (ours and libyuv's), H.264 encode at each preset, decode, I420 -> BGRA (ours and libyuv's), and
// the whole capture + convert + encode step on desktop-like content.
//
// Also the viewer's step from a decoded picture into the memory the window's page reads.
//
// Run: build/default/bench/media/vz_media_bench   (starts its own Xvfb for the capture cases)
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "capture/capture.hpp"
#include "codec/convert.hpp"
#include "codec/decoder.hpp"
#include "codec/encoder.hpp"
#include "codec/h264_encoder.hpp"
#include "codec/workers.hpp"
#include "desktop/frame_delivery.hpp"
#include "desktop/picture_board.hpp"
#include "tests/support/process.hpp"

// Last: X.h defines names (None, Bool, CursorShape) that clash with C++ code.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef CursorShape

namespace {

using namespace vz;
constexpr uint32_t kW = 1920, kH = 1080;

// Desktop-like content: flat panels, a title bar, lines of "text" (small dark strokes) and a
// picture; between frames only a document window of 1000x600 scrolls by two pixels, as when a
// user reads or scrolls.
std::vector<uint8_t> desktop_picture(int frame) {
    std::vector<uint8_t> px(static_cast<size_t>(kW) * kH * 4);
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            uint8_t* p = &px[(static_cast<size_t>(y) * kW + x) * 4];
            uint8_t b = 240, g = 240, r = 240;
            const bool in_doc = x >= 400 && x < 1400 && y >= 200 && y < 800;
            const uint32_t ty = in_doc ? y + static_cast<uint32_t>(frame) * 2 : y;
            if (y < 40) {
                b = 80;
                g = 60;
                r = 50;
            }  // title bar
            else if (x < 300) {
                b = 230;
                g = 220;
                r = 210;
            }  // side panel
            else if ((x * 7 + (ty / 18) * 13) % 11 < 4 && ty % 18 > 4 && ty % 18 < 14 && x < 1700 &&
                     (x / 40 + ty / 18) % 7 != 0) {
                b = g = r = 30;  // text strokes
            }
            if (x > 1500 && y > 700) {
                b = static_cast<uint8_t>(x);
                g = static_cast<uint8_t>(y);
                r = 128;
            }  // picture
            p[0] = b;
            p[1] = g;
            p[2] = r;
            p[3] = 255;
        }
    return px;
}

capture::CapturedFrame frame_of(const std::vector<uint8_t>& px) {
    return capture::bgra_frame_of(px, kW, kH);
}

// The session bench's motion: a page of small glyphs, over it a band of bars moving 8 pixels a
// picture and two marker squares whose colours change.
std::vector<uint8_t> motion_picture(int frame) {
    static const std::vector<uint32_t> page = [] {
        std::vector<uint32_t> p(static_cast<size_t>(kW) * kH, 0xffffff);
        uint32_t seed = 12345;
        auto next = [&seed](uint32_t n) {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 16) % n;
        };
        const uint32_t inks[] = {0x202020, 0x404040, 0x1a3a7a, 0x606060};
        for (uint32_t ink = 0; ink < 4; ++ink)
            for (uint32_t y = 8; y + 10 < kH; y += 16)
                for (uint32_t x = 8; x < kW - 16;) {
                    uint32_t word = 2 + next(8);
                    for (uint32_t g = 0; g < word && x < kW - 16; ++g) {
                        uint32_t w = 3 + next(5);
                        if (next(4) == ink) {
                            uint32_t top = y + next(3), rows = 7 + next(4);
                            for (uint32_t a = top; a < std::min(top + rows, kH); ++a)
                                for (uint32_t b = x; b < x + w; ++b) p[a * kW + b] = inks[ink];
                        }
                        x += w + 1;
                    }
                    x += 6;
                }
        return p;
    }();
    std::vector<uint32_t> p = page;
    auto fill = [&](uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t c) {
        for (uint32_t a = y; a < y + h; ++a)
            for (uint32_t b = x; b < x + w; ++b) p[a * kW + b] = c;
    };
    const uint32_t bars[] = {0x3050a0, 0xa05030, 0x30a050, 0xc0c0c0};
    fill(480, 200, 960, 360, 0x606060);
    const int shift = (frame * 8) % 96;
    int i = 0;
    for (int x = -96 + shift; x < 960; x += 48, ++i) {
        int left = std::max(x, 0), right = std::min(x + 24, 960);
        if (right > left)
            fill(480 + static_cast<uint32_t>(left), 200, static_cast<uint32_t>(right - left), 360,
                 bars[i % 4]);
    }
    const uint32_t marks[] = {0xe02020, 0x20e020, 0x2020e0, 0xe0e020,
                              0x20e0e0, 0xe020e0, 0xf0f0f0, 0x101010};
    fill(768 - 80, 810 - 80, 160, 160, marks[frame % 8]);
    fill(1152 - 80, 810 - 80, 160, 160, marks[(frame / 8) % 8]);
    std::vector<uint8_t> px(p.size() * 4);
    for (size_t k = 0; k < p.size(); ++k) {
        px[k * 4] = static_cast<uint8_t>(p[k]);
        px[k * 4 + 1] = static_cast<uint8_t>(p[k] >> 8);
        px[k * 4 + 2] = static_cast<uint8_t>(p[k] >> 16);
        px[k * 4 + 3] = 255;
    }
    return px;
}

// PSNR of the decoded BGRA picture against its source, over B, G and R.
double psnr_bgra(const uint8_t* a, const uint8_t* b, size_t pixels) {
    double se = 0;
    for (size_t i = 0; i < pixels * 4; ++i) {
        if (i % 4 == 3) continue;
        const double d = static_cast<double>(a[i]) - b[i];
        se += d * d;
    }
    const double mse = se / (static_cast<double>(pixels) * 3.0);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

const std::vector<uint8_t>& picture() {
    static const auto p = desktop_picture(0);
    return p;
}

void BM_BgraToI420_Ours(benchmark::State& state) {
    const auto& px = picture();
    std::vector<uint8_t> out(codec::i420_size(kW, kH));
    for (auto _ : state) {
        codec::bgra_to_i420_into(px.data(), kW, kH, kW * 4, out.data());
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_BgraToI420_Ours)->Unit(benchmark::kMillisecond);

void BM_BgraToI420_OursAllocating(benchmark::State& state) {
    const auto& px = picture();
    for (auto _ : state) {
        auto out = codec::bgra_to_i420(px, kW, kH, kW * 4);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_BgraToI420_OursAllocating)->Unit(benchmark::kMillisecond);

void BM_BgraToI420_Libyuv(benchmark::State& state) {
    const auto& px = picture();
    std::vector<uint8_t> out(codec::i420_size(kW, kH));
    uint8_t* y = out.data();
    uint8_t* u = y + kW * kH;
    uint8_t* v = u + (kW / 2) * (kH / 2);
    for (auto _ : state) {
        libyuv::ARGBToI420(px.data(), kW * 4, y, kW, u, kW / 2, v, kW / 2, kW, kH);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_BgraToI420_Libyuv)->Unit(benchmark::kMillisecond);

void BM_I420ToBgra_Ours(benchmark::State& state) {
    auto yuv = codec::bgra_to_i420(picture(), kW, kH, kW * 4);
    std::vector<uint8_t> out(static_cast<size_t>(kW) * kH * 4);
    for (auto _ : state) {
        codec::i420_to_bgra_into(yuv.data(), kW, kH, out.data());
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_I420ToBgra_Ours)->Unit(benchmark::kMillisecond);

void BM_I420ToBgra_Libyuv(benchmark::State& state) {
    auto yuv = codec::bgra_to_i420(picture(), kW, kH, kW * 4);
    std::vector<uint8_t> out(static_cast<size_t>(kW) * kH * 4);
    const uint8_t* y = yuv.data();
    const uint8_t* u = y + kW * kH;
    const uint8_t* v = u + (kW / 2) * (kH / 2);
    for (auto _ : state) {
        libyuv::I420ToARGB(y, kW, u, kW / 2, v, kW / 2, out.data(), kW * 4, kW, kH);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_I420ToBgra_Libyuv)->Unit(benchmark::kMillisecond);

// The viewer's step from a decoded picture to the memory the window's page reads, per picture:
// before, I420 -> BGRA (what the decoder handed out) and then BGRA -> RGBA into the memory; now,
// the decoder's planes packed, compared with the picture before and converted straight into the
// memory as RGBA. Argument 0: desktop pictures of which only a scrolling window changes; 1: the
// session bench's motion (moving bars over a page); 2: the desk change (a square of the desktop
// picture changes colour). The conversion in parts as the viewer sizes them.
std::vector<std::vector<uint8_t>> square_pictures();
std::vector<codec::SharedBuffer> viewer_i420(int kind) {
    std::vector<codec::SharedBuffer> out;
    if (kind == 2) {
        for (const auto& p : square_pictures())
            out.push_back(codec::bgra_to_i420(p, kW, kH, kW * 4));
        return out;
    }
    for (int i = 0; i < 8; ++i)
        out.push_back(codec::bgra_to_i420(kind == 1 ? motion_picture(i) : desktop_picture(i), kW,
                                          kH, kW * 4));
    return out;
}

void BM_ViewerPictureToMemory_BgraThenRgba(benchmark::State& state) {
    auto memory = desktop::PictureMemory::create();
    if (!memory) return state.SkipWithError("no picture memory");
    desktop::PictureWriter writer(memory->bytes());
    const auto pictures = viewer_i420(static_cast<int>(state.range(0)));
    codec::PictureWorkers workers;
    std::vector<uint8_t> bgra(size_t(kW) * kH * 4);
    size_t n = 0;
    for (auto _ : state) {
        const uint8_t* y = pictures[n++ % pictures.size()].data();
        const uint8_t* u = y + size_t(kW) * kH;
        codec::i420_planes_to_bgra_into(y, kW, u, u + size_t(kW / 2) * (kH / 2), kW / 2, kW, kH,
                                        bgra.data(), workers.get(kW, kH));
        benchmark::DoNotOptimize(writer.publish(bgra, kW, kH));
    }
}
BENCHMARK(BM_ViewerPictureToMemory_BgraThenRgba)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_ViewerPictureToMemory_I420ToRgba(benchmark::State& state) {
    auto board = desktop::PictureBoard::create();
    if (!board) return state.SkipWithError("no picture memory");
    const auto pictures = viewer_i420(static_cast<int>(state.range(0)));
    codec::PictureWorkers workers;
    // The decoder packs its planes into buffers of its pool; the delivery compares them with the
    // picture before and converts the bands that changed into the memory.
    capture::BufferPool pool;
    desktop::LastPicture last;
    size_t n = 0;
    for (auto _ : state) {
        const auto& picture = pictures[n++ % pictures.size()];
        auto packed = pool.take(picture.size());
        std::memcpy(packed.data(), picture.data(), picture.size());
        const desktop::DeliveryFrame frame{std::move(packed).freeze(), kW, kH,
                                           capture::PixelFormat::I420};
        benchmark::DoNotOptimize(
            desktop::publish_picture(*board, frame, workers.get(kW, kH), &last));
    }
}
BENCHMARK(BM_ViewerPictureToMemory_I420ToRgba)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// Encodes `frames` in turn (time stamps 1/60 s apart); besides the time, the bytes of a picture
// and its PSNR once decoded (the decoding outside the timing), the key frame not counted.
void encode_cycle(benchmark::State& state, codec::QualityPreset preset,
                  const std::vector<std::vector<uint8_t>>& pictures) {
    std::vector<capture::CapturedFrame> frames;
    for (const auto& px : pictures) frames.push_back(frame_of(px));
    codec::H264Encoder enc({600, preset});
    auto dec = codec::create_decoder(codec::CodecKind::H264);
    size_t bytes = 0, n = 0, coded = 0;
    double psnr = 0;
    for (auto _ : state) {
        auto& frame = frames[n % frames.size()];
        frame.timestamp_us = n * 1'000'000 / 60;
        auto out = enc.encode(frame);
        if (!out) {
            state.SkipWithError(out.error().text().c_str());
            break;
        }
        state.PauseTiming();
        if (*out && dec) {
            auto d = (*dec)->decode(**out);
            if (d && n > 0) {
                bytes += (*out)->data.size();
                psnr += psnr_bgra(pictures[n % pictures.size()].data(), d->data.data(),
                                  static_cast<size_t>(kW) * kH);
                ++coded;
            }
        }
        state.ResumeTiming();
        ++n;
    }
    state.SetLabel(std::string(codec::quality_preset_name(preset)));
    state.counters["kB_per_frame"] = coded ? static_cast<double>(bytes) / coded / 1000.0 : 0;
    state.counters["psnr_db"] = coded ? psnr / static_cast<double>(coded) : 0;
}

// Encoding a changing desktop: a few frames that differ (scrolling text), cycled.
void BM_H264Encode(benchmark::State& state) {
    std::vector<std::vector<uint8_t>> pictures;
    for (int i = 0; i < 8; ++i) pictures.push_back(desktop_picture(i));
    encode_cycle(state, static_cast<codec::QualityPreset>(state.range(0)), pictures);
}
BENCHMARK(BM_H264Encode)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// Encoding the session bench's motion (moving bars and markers over a page of text).
void BM_H264EncodeMotion(benchmark::State& state) {
    std::vector<std::vector<uint8_t>> pictures;
    for (int i = 0; i < 16; ++i) pictures.push_back(motion_picture(i));
    encode_cycle(state, static_cast<codec::QualityPreset>(state.range(0)), pictures);
}
BENCHMARK(BM_H264EncodeMotion)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Encoding whole-screen colour changes, one solid colour after another (the session bench's
// single change).
void BM_H264EncodeColourChange(benchmark::State& state) {
    const uint32_t palette[] = {0xe02020, 0x20e020, 0x2020e0, 0xe0e020, 0x20e0e0, 0xe020e0};
    std::vector<capture::CapturedFrame> frames;
    for (uint32_t rgb : palette) {
        std::vector<uint8_t> px(static_cast<size_t>(kW) * kH * 4);
        for (size_t i = 0; i < px.size(); i += 4) {
            px[i] = static_cast<uint8_t>(rgb);
            px[i + 1] = static_cast<uint8_t>(rgb >> 8);
            px[i + 2] = static_cast<uint8_t>(rgb >> 16);
            px[i + 3] = 255;
        }
        frames.push_back(frame_of(std::move(px)));
    }
    codec::H264Encoder enc({60, codec::QualityPreset::High});
    size_t n = 0;
    for (auto _ : state) {
        auto out = enc.encode(frames[n++ % frames.size()]);
        if (!out) {
            state.SkipWithError(out.error().text().c_str());
            break;
        }
    }
}
BENCHMARK(BM_H264EncodeColourChange)->Unit(benchmark::kMillisecond);

// The session bench's desk change: a 256x256 square in the middle of the desktop picture takes
// one colour after another; the rest of the screen stays as it was.
std::vector<std::vector<uint8_t>> square_pictures() {
    const uint32_t palette[] = {0xe02020, 0x20e020, 0x2020e0, 0xe0e020, 0x20e0e0, 0xe020e0};
    std::vector<std::vector<uint8_t>> pictures;
    for (uint32_t rgb : palette) {
        std::vector<uint8_t> px = picture();
        for (uint32_t y = kH / 2 - 128; y < kH / 2 + 128; ++y)
            for (uint32_t x = kW / 2 - 128; x < kW / 2 + 128; ++x) {
                uint8_t* p = &px[(static_cast<size_t>(y) * kW + x) * 4];
                p[0] = static_cast<uint8_t>(rgb);
                p[1] = static_cast<uint8_t>(rgb >> 8);
                p[2] = static_cast<uint8_t>(rgb >> 16);
            }
        pictures.push_back(std::move(px));
    }
    return pictures;
}

void BM_H264EncodeSquare(benchmark::State& state) {
    encode_cycle(state, static_cast<codec::QualityPreset>(state.range(0)), square_pictures());
}
BENCHMARK(BM_H264EncodeSquare)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_H264Decode(benchmark::State& state) {
    codec::H264Encoder enc({60, codec::QualityPreset::High});
    std::vector<codec::EncodedFrame> stream;
    for (int i = 0; i < 60; ++i) {
        auto out = enc.encode(frame_of(desktop_picture(i % 8)));
        if (out && *out) stream.push_back(**out);
    }
    std::unique_ptr<codec::VideoDecoder> dec;
    size_t n = 0;
    for (auto _ : state) {
        if (n % stream.size() == 0) {
            state.PauseTiming();
            dec = std::move(*codec::create_decoder(codec::CodecKind::H264));
            state.ResumeTiming();
        }
        auto d = dec->decode(stream[n % stream.size()]);
        if (!d) {
            state.SkipWithError(d.error().text().c_str());
            break;
        }
        benchmark::DoNotOptimize(d->data.data());
        ++n;
    }
}
BENCHMARK(BM_H264Decode)->Unit(benchmark::kMillisecond);

// The viewer's step from a picture's bitstream to the memory the window's page reads, per
// picture: the decode into packed I420 and its conversion into the memory as RGBA, as the window
// does them. Argument 0: the desk change (a square of the desktop picture changes colour); 1:
// desktop pictures of which only a scrolling window changes; 2: the session bench's motion.
void BM_ViewerDecodeToMemory(benchmark::State& state) {
    auto board = desktop::PictureBoard::create();
    if (!board) return state.SkipWithError("no picture memory");
    std::vector<std::vector<uint8_t>> pictures;
    if (state.range(0) == 0) pictures = square_pictures();
    for (int i = 0; state.range(0) != 0 && i < 8; ++i)
        pictures.push_back(state.range(0) == 1 ? desktop_picture(i) : motion_picture(i));
    codec::H264Encoder enc({0, codec::QualityPreset::High});
    std::vector<codec::EncodedFrame> stream;
    for (int i = 0; i < 61; ++i) {
        auto frame = frame_of(pictures[i % pictures.size()]);
        frame.timestamp_us = static_cast<uint64_t>(i) * 1'000'000 / 60;
        auto out = enc.encode(frame);
        if (!out || !*out) return state.SkipWithError("no bitstream");
        stream.push_back(**out);
    }
    codec::PictureWorkers workers;
    desktop::LastPicture last;
    auto publish = [&](codec::DecodedFrame d) {
        desktop::DeliveryFrame frame{std::move(d.data), d.width, d.height, d.format};
        frame.changes = std::move(d.changes);
        return desktop::publish_picture(*board, frame, workers.get(frame.width, frame.height),
                                        &last);
    };
    // Each pass over the stream with a decoder of its own, its key frame outside the timing.
    std::unique_ptr<codec::VideoDecoder> dec;
    size_t n = 0;
    for (auto _ : state) {
        if (n % stream.size() == 0) {
            state.PauseTiming();
            dec = std::move(
                *codec::create_decoder(codec::CodecKind::H264, capture::PixelFormat::I420));
            auto key = dec->decode(stream[0]);
            if (!key) return state.SkipWithError(key.error().text().c_str());
            publish(std::move(*key));
            ++n;
            state.ResumeTiming();
        }
        auto d = dec->decode(stream[n++ % stream.size()]);
        if (!d) return state.SkipWithError(d.error().text().c_str());
        benchmark::DoNotOptimize(publish(std::move(*d)));
    }
}
BENCHMARK(BM_ViewerDecodeToMemory)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// A private Xvfb whose screen shows the pictures the benchmarks put there.
class Screen {
  public:
    static Screen& get() {
        static Screen s;
        return s;
    }
    std::unique_ptr<capture::ScreenCapturer> capturer;

    // Puts a BGRA picture of the benchmark size on the screen (waits until the server has it).
    void show(std::vector<uint8_t>& px) {
        if (!dpy_) return;
        XImage* img =
            XCreateImage(dpy_, DefaultVisual(dpy_, 0), 24, ZPixmap, 0,
                         reinterpret_cast<char*>(px.data()), kW, kH, 32, static_cast<int>(kW * 4));
        if (!img) return;
        XPutImage(dpy_, DefaultRootWindow(dpy_), DefaultGC(dpy_, 0), img, 0, 0, 0, 0, kW, kH);
        XSync(dpy_, False);
        img->data = nullptr;  // ours
        XDestroyImage(img);
    }
    // A changed screen for the next grab.
    void scribble() {
        std::string colour = ++paints_ % 2 ? "#203040" : "#304050";
        vz::testing::run_capture("DISPLAY=" + xvfb_.display() + " xsetroot -solid '" + colour +
                                 "'");
    }

    // A 256x256 square in the middle of the screen in the other of two colours.
    void square() {
        if (!dpy_) return;
        GC gc = DefaultGC(dpy_, 0);
        XSetForeground(dpy_, gc, ++paints_ % 2 ? 0xe02020 : 0x2020e0);
        XFillRectangle(dpy_, DefaultRootWindow(dpy_), gc, kW / 2 - 128, kH / 2 - 128, 256, 256);
        XSync(dpy_, False);
    }

  private:
    Screen() : xvfb_(kW, kH) {
        setenv("DISPLAY", xvfb_.display().c_str(), 1);
        auto c = capture::create_display_capturer(std::nullopt);
        if (c) capturer = std::move(*c);
        dpy_ = XOpenDisplay(xvfb_.display().c_str());
    }
    vz::testing::XvfbServer xvfb_;
    Display* dpy_ = nullptr;
    int paints_ = 0;
};

// Grab and copy one frame (the screen changes between iterations, outside the timing).
void BM_Capture(benchmark::State& state) {
    auto& s = Screen::get();
    if (!s.capturer) {
        state.SkipWithError("no capturer");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        s.scribble();
        state.ResumeTiming();
        auto f = s.capturer->capture_frame();
        if (!f || !*f) {
            state.SkipWithError(f ? "no frame" : f.error().text().c_str());
            break;
        }
        benchmark::DoNotOptimize((*f)->data.data());
    }
}
BENCHMARK(BM_Capture)->Unit(benchmark::kMillisecond);

// Grab and copy one frame after a change of a 256x256 square (the session bench's desk change).
void BM_CaptureSquare(benchmark::State& state) {
    auto& s = Screen::get();
    if (!s.capturer) {
        state.SkipWithError("no capturer");
        return;
    }
    std::vector<capture::CapturedFrame> kept;  // the encoder keeps the frame before
    for (auto _ : state) {
        state.PauseTiming();
        s.square();
        state.ResumeTiming();
        auto f = s.capturer->capture_frame();
        if (!f || !*f) {
            state.SkipWithError(f ? "no frame" : f.error().text().c_str());
            break;
        }
        kept.push_back(std::move(**f));
        if (kept.size() > 1) kept.erase(kept.begin());
    }
}
BENCHMARK(BM_CaptureSquare)->Unit(benchmark::kMillisecond);

// The host's per-frame work on desktop-like content: grab the screen, convert, encode. The
// screen shows the desktop picture, with its document window scrolled a little before each grab
// (outside the timing).
void BM_CaptureConvertEncode(benchmark::State& state) {
    auto& s = Screen::get();
    if (!s.capturer) {
        state.SkipWithError("no capturer");
        return;
    }
    const auto preset = static_cast<codec::QualityPreset>(state.range(0));
    std::vector<std::vector<uint8_t>> pictures;
    for (int i = 0; i < 8; ++i) pictures.push_back(desktop_picture(i));
    codec::H264Encoder enc({60, preset});
    size_t n = 0, bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        static size_t shown = 0;  // across runs, so each grab sees a different picture
        s.show(pictures[shown++ % pictures.size()]);
        state.ResumeTiming();
        auto grabbed = s.capturer->capture_frame();
        if (!grabbed || !*grabbed) {
            state.SkipWithError(grabbed ? "no frame" : grabbed.error().text().c_str());
            break;
        }
        auto out = enc.encode(**grabbed);
        if (!out) {
            state.SkipWithError(out.error().text().c_str());
            break;
        }
        if (*out) bytes += (*out)->data.size();
        ++n;
    }
    state.SetLabel(std::string(codec::quality_preset_name(preset)));
    state.counters["kB_per_frame"] = n ? static_cast<double>(bytes) / n / 1000.0 : 0;
}
BENCHMARK(BM_CaptureConvertEncode)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
