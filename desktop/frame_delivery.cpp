#include "desktop/frame_delivery.hpp"

#include <fmt/format.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "base/encoding.hpp"
#include "base/log.hpp"

namespace vz::desktop {

namespace {
constexpr const char* kTarget = "vuzeruduze_desktop::commands";
}

JpegEncoder::~JpegEncoder() {
    if (out_) tjFree(out_);
    if (tj_) tjDestroy(static_cast<tjhandle>(tj_));
}

std::optional<std::span<const uint8_t>> JpegEncoder::encode(const DeliveryFrame& f) {
    if (f.width == 0 || f.height == 0 || f.width > 65535 || f.height > 65535) return std::nullopt;
    uint64_t needed = uint64_t(f.width) * f.height * 4;
    if (f.data.size() < needed) return std::nullopt;
    if (!tj_) tj_ = tjInitCompress();
    if (!tj_) return std::nullopt;
    // The largest JPEG this picture can give, so the library writes into our buffer as it is.
    unsigned long bound = tjBufSize(static_cast<int>(f.width), static_cast<int>(f.height),
                                    TJSAMP_444);
    if (bound == static_cast<unsigned long>(-1) || bound > INT32_MAX) return std::nullopt;
    if (bound > capacity_) {
        if (out_) tjFree(out_);
        out_ = tjAlloc(static_cast<int>(bound));
        capacity_ = out_ ? bound : 0;
        if (!out_) return std::nullopt;
    }
    unsigned long size = capacity_;
    // Alpha is ignored (BGRX); full-resolution chroma; the standard tables scaled for quality 75;
    // the fast integer DCT, which changes no field of the format.
    int rc = tjCompress2(static_cast<tjhandle>(tj_), f.data.data(), static_cast<int>(f.width),
                         static_cast<int>(f.width) * 4, static_cast<int>(f.height), TJPF_BGRX,
                         &out_, &size, TJSAMP_444, 75, TJFLAG_FASTDCT | TJFLAG_NOREALLOC);
    if (rc != 0 || size <= 20) return std::nullopt;
    // JFIF APP0 right after SOI: FF D8 FF E0 len(2) "JFIF\0" major minor.
    if (out_[2] == 0xFF && out_[3] == 0xE0 && std::memcmp(&out_[6], "JFIF\0", 5) == 0)
        out_[12] = 0x02;
    return std::span<const uint8_t>(out_, size);
}

std::optional<std::vector<uint8_t>> encode_jpeg_bgra(const DeliveryFrame& frame) {
    JpegEncoder encoder;
    auto jpeg = encoder.encode(frame);
    if (!jpeg) return std::nullopt;
    return std::vector<uint8_t>(jpeg->begin(), jpeg->end());
}

namespace {

// Two converters, so the JPEG of one picture overlaps that of the next when pictures come faster
// than one converter manages; what they emit stays in picture order.
constexpr size_t kConverters = 2;

struct Delivery {
    std::shared_ptr<ipc::EventSink> events;
    std::shared_ptr<core::PipelineMetrics> metrics;

    std::mutex mutex;
    std::condition_variable changed;
    std::array<std::optional<DeliveryFrame>, kConverters> job;
    std::array<uint64_t, kConverters> job_number{};
    std::array<bool, kConverters> busy{};
    bool quit = false;    // the converters end once their job is done
    bool failed = false;  // ten emits in a row were refused

    std::mutex emit_mutex;  // one emit at a time, in picture order
    uint64_t last_emitted = 0;
    uint32_t consecutive = 0;
};

// Emits the picture numbered `number` unless a newer one is out already. The payload
// {"frame":"<Base64>","width":W,"height":H} is written as text straight into `text`, kept from one
// picture to the next: Base64 needs no escaping, and a value holding the string would only be
// copied and dumped again.
void emit_frame(Delivery& d, uint64_t number, std::span<const uint8_t> jpeg, uint32_t width,
                uint32_t height, std::string& text) {
    text.assign(R"({"frame":")");
    text.reserve(text.size() + (jpeg.size() + 2) / 3 * 4 + 48);
    encoding::base64_append(jpeg, text);
    text += fmt::format(R"(","width":{},"height":{}}})", width, height);
    std::lock_guard emit_lock(d.emit_mutex);
    if (number < d.last_emitted || d.consecutive >= 10) return;
    d.last_emitted = number;
    if (d.events->emit_text("frame", text)) {
        d.consecutive = 0;
        if (d.metrics) d.metrics->frames_delivered.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    ++d.consecutive;
    log::warn(kTarget, "frame emit failed: event sink refused the frame",
              {{"consecutive", d.consecutive}});
    if (d.consecutive >= 10) {
        log::error(kTarget,
                   "10 consecutive emit failures, frontend likely detached — stopping JPEG thread");
        std::lock_guard lock(d.mutex);
        d.failed = true;
        d.changed.notify_all();
    }
}

void run_converter(Delivery& d, size_t slot) {
    JpegEncoder encoder;
    std::string text;
    for (;;) {
        std::optional<DeliveryFrame> frame;
        uint64_t number = 0;
        {
            std::unique_lock lock(d.mutex);
            d.changed.wait(lock, [&] { return d.job[slot] || d.quit; });
            if (!d.job[slot]) return;
            frame = std::move(d.job[slot]);
            d.job[slot].reset();
            number = d.job_number[slot];
        }
        auto jpeg = encoder.encode(*frame);
        const uint32_t width = frame->width, height = frame->height;
        // The decoder's buffer goes back to it as soon as the JPEG is made.
        frame.reset();
        if (jpeg) emit_frame(d, number, *jpeg, width, height, text);
        std::lock_guard lock(d.mutex);
        d.busy[slot] = false;
        d.changed.notify_all();
    }
}

}  // namespace

void run_jpeg_delivery_thread(FrameWatch::Reader reader, std::shared_ptr<ipc::EventSink> events,
                              std::shared_ptr<core::PipelineMetrics> metrics) {
    Delivery d;
    d.events = std::move(events);
    d.metrics = std::move(metrics);
    std::array<std::thread, kConverters> converters;
    for (size_t i = 0; i < kConverters; ++i) converters[i] = std::thread(run_converter, std::ref(d), i);
    uint64_t number = 0;
    for (;;) {
        // A picture is taken only when a converter is free, so while all are busy the newest
        // picture waits in the watch, replacing older ones.
        size_t slot = kConverters;
        {
            std::unique_lock lock(d.mutex);
            d.changed.wait(lock, [&] {
                return d.failed || std::find(d.busy.begin(), d.busy.end(), false) != d.busy.end();
            });
            if (d.failed) break;
            slot = static_cast<size_t>(std::find(d.busy.begin(), d.busy.end(), false) - d.busy.begin());
        }
        std::optional<DeliveryFrame> frame;
        // Bounded, so that ten refused emits end the thread without another picture coming.
        auto got = reader.wait_take_for(frame, std::chrono::milliseconds(100));
        if (got == FrameWatch::Reader::Poll::Closed) break;
        if (got == FrameWatch::Reader::Poll::Nothing) continue;
        std::lock_guard lock(d.mutex);
        d.job[slot] = std::move(frame);
        d.job_number[slot] = ++number;
        d.busy[slot] = true;
        d.changed.notify_all();
    }
    {
        std::lock_guard lock(d.mutex);
        d.quit = true;
        d.changed.notify_all();
    }
    for (auto& t : converters) t.join();
    log::debug(kTarget, "JPEG delivery thread exited");
}

void spawn_jpeg_delivery_thread(FrameWatch::Reader reader, std::shared_ptr<ipc::EventSink> events,
                                std::shared_ptr<core::PipelineMetrics> metrics) {
    std::thread(run_jpeg_delivery_thread, std::move(reader), std::move(events), std::move(metrics))
        .detach();
}

}  // namespace vz::desktop
