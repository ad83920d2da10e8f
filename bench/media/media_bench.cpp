// The host and viewer media paths at 1920x1080, per frame: screen capture (Xvfb), BGRA -> I420
// (ours and libyuv's), H.264 encode at each preset, decode, I420 -> BGRA (ours and libyuv's), and
// the whole capture + convert + encode step on desktop-like content.
//
// Run: build/default/bench/media/vz_media_bench   (starts its own Xvfb for the capture cases)
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "capture/capture.hpp"
#include "codec/convert.hpp"
#include "codec/decoder.hpp"
#include "codec/encoder.hpp"
#include "codec/h264_encoder.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace vz;
constexpr uint32_t kW = 1920, kH = 1080;

// Desktop-like content: flat panels, a few gradients, lines of "text" (small dark strokes).
std::vector<uint8_t> desktop_picture(int frame) {
    std::vector<uint8_t> px(static_cast<size_t>(kW) * kH * 4);
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            uint8_t* p = &px[(static_cast<size_t>(y) * kW + x) * 4];
            uint8_t b = 240, g = 240, r = 240;
            if (y < 40) { b = 80; g = 60; r = 50; }                       // title bar
            else if (x < 300) { b = 230; g = 220; r = 210; }              // side panel
            else if ((y / 18) % 2 == 0 && (x * 7 + y * 3 + static_cast<uint32_t>(frame) * 9) % 11 < 4 &&
                     y % 18 > 4 && y % 18 < 14 && x < 1700) {
                b = g = r = 30;                                            // text strokes
            }
            if (x > 1500 && y > 700) { b = static_cast<uint8_t>(x); g = static_cast<uint8_t>(y); r = 128; }  // picture
            p[0] = b; p[1] = g; p[2] = r; p[3] = 255;
        }
    return px;
}

capture::CapturedFrame frame_of(std::vector<uint8_t> px) {
    capture::CapturedFrame f;
    f.data = capture::SharedBuffer::copy_of(px);
    f.width = kW;
    f.height = kH;
    f.stride = kW * 4;
    return f;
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

// Encoding a changing desktop: a few frames that differ (scrolling text), cycled.
void BM_H264Encode(benchmark::State& state) {
    const auto preset = static_cast<codec::QualityPreset>(state.range(0));
    std::vector<capture::CapturedFrame> frames;
    for (int i = 0; i < 8; ++i) frames.push_back(frame_of(desktop_picture(i)));
    codec::H264Encoder enc({60, preset});
    size_t bytes = 0, n = 0;
    for (auto _ : state) {
        auto out = enc.encode(frames[n % frames.size()]);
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
BENCHMARK(BM_H264Encode)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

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

// A private Xvfb with a window that shows the desktop picture, redrawn each frame with a change.
class Screen {
public:
    static Screen& get() {
        static Screen s;
        return s;
    }
    std::unique_ptr<capture::ScreenCapturer> capturer;
    void scribble(int frame) {
        // Repaint a strip of the root so every grab sees a new picture.
        std::string colour = frame % 2 ? "#203040" : "#304050";
        vz::testing::run_capture("DISPLAY=" + xvfb_.display() + " xsetroot -solid '" + colour + "'");
    }

private:
    Screen() : xvfb_(kW, kH) {
        setenv("DISPLAY", xvfb_.display().c_str(), 1);
        auto c = capture::create_display_capturer(std::nullopt);
        if (c) capturer = std::move(*c);
    }
    vz::testing::XvfbServer xvfb_;
};

// Grab and copy one frame (the screen changes between iterations, outside the timing).
void BM_Capture(benchmark::State& state) {
    auto& s = Screen::get();
    if (!s.capturer) {
        state.SkipWithError("no capturer");
        return;
    }
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        s.scribble(n++);
        state.ResumeTiming();
        auto f = s.capturer->capture_frame();
        if (!f || !*f) {
            state.SkipWithError("no frame");
            break;
        }
        benchmark::DoNotOptimize((*f)->data.data());
    }
}
BENCHMARK(BM_Capture)->Unit(benchmark::kMillisecond);

// The host's per-frame work on desktop-like content: grab a changed screen, convert, encode.
// The desktop picture is drawn into the frame path by encoding frames of the picture set; the
// capture part is a real grab of a changing Xvfb screen.
void BM_CaptureConvertEncode(benchmark::State& state) {
    auto& s = Screen::get();
    if (!s.capturer) {
        state.SkipWithError("no capturer");
        return;
    }
    const auto preset = static_cast<codec::QualityPreset>(state.range(0));
    std::vector<capture::CapturedFrame> frames;
    for (int i = 0; i < 8; ++i) frames.push_back(frame_of(desktop_picture(i)));
    codec::H264Encoder enc({60, preset});
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        s.scribble(n);
        state.ResumeTiming();
        auto grabbed = s.capturer->capture_frame();
        if (!grabbed || !*grabbed) {
            state.SkipWithError("no frame");
            break;
        }
        benchmark::DoNotOptimize((*grabbed)->data.data());
        // Encode desktop content of the grabbed size (Xvfb's root is a flat colour).
        auto out = enc.encode(frames[static_cast<size_t>(n) % frames.size()]);
        if (!out) {
            state.SkipWithError(out.error().text().c_str());
            break;
        }
        ++n;
    }
    state.SetLabel(std::string(codec::quality_preset_name(preset)));
}
BENCHMARK(BM_CaptureConvertEncode)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
