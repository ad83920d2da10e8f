#include "desktop/frame_delivery.hpp"

#include <turbojpeg.h>

#include <cstring>
#include <thread>

#include "base/encoding.hpp"
#include "base/log.hpp"

namespace vz::desktop {

namespace {
constexpr const char* kTarget = "vuzeruduze_desktop::commands";
}

std::optional<std::vector<uint8_t>> encode_jpeg_bgra(const DeliveryFrame& f) {
    if (!f.data || f.width == 0 || f.height == 0 || f.width > 65535 || f.height > 65535)
        return std::nullopt;
    uint64_t needed = uint64_t(f.width) * f.height * 4;
    if (f.data->size() < needed) return std::nullopt;
    tjhandle tj = tjInitCompress();
    if (!tj) return std::nullopt;
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // Alpha is ignored (BGRX); full-resolution chroma; the standard tables scaled for quality 75.
    int rc = tjCompress2(tj, f.data->data(), static_cast<int>(f.width),
                         static_cast<int>(f.width) * 4, static_cast<int>(f.height), TJPF_BGRX,
                         &jpeg, &size, TJSAMP_444, 75, TJFLAG_ACCURATEDCT);
    std::optional<std::vector<uint8_t>> out;
    if (rc == 0 && jpeg && size > 20) {
        out.emplace(jpeg, jpeg + size);
        // JFIF APP0 right after SOI: FF D8 FF E0 len(2) "JFIF\0" major minor.
        auto& b = *out;
        if (b[2] == 0xFF && b[3] == 0xE0 && std::memcmp(&b[6], "JFIF\0", 5) == 0) b[12] = 0x02;
    }
    if (jpeg) tjFree(jpeg);
    tjDestroy(tj);
    return out;
}

void run_jpeg_delivery_thread(FrameWatch::Reader reader, std::shared_ptr<ipc::EventSink> events,
                              std::shared_ptr<core::PipelineMetrics> metrics) {
    uint32_t consecutive = 0;
    for (;;) {
        std::optional<DeliveryFrame> frame;
        if (reader.wait(frame) == FrameWatch::Reader::Poll::Closed) break;
        auto jpeg = encode_jpeg_bgra(*frame);
        if (!jpeg) continue;
        json::Json payload = json::Json::object();
        payload["frame"] = encoding::base64_encode(*jpeg);
        payload["width"] = frame->width;
        payload["height"] = frame->height;
        if (events->emit("frame", payload)) {
            consecutive = 0;
            if (metrics) metrics->frames_delivered.fetch_add(1, std::memory_order_relaxed);
        } else {
            ++consecutive;
            log::warn(kTarget, "frame emit failed: event sink refused the frame",
                      {{"consecutive", consecutive}});
            if (consecutive >= 10) {
                log::error(kTarget,
                           "10 consecutive emit failures, frontend likely detached — stopping JPEG "
                           "thread");
                break;
            }
        }
    }
    log::debug(kTarget, "JPEG delivery thread exited");
}

void spawn_jpeg_delivery_thread(FrameWatch::Reader reader, std::shared_ptr<ipc::EventSink> events,
                                std::shared_ptr<core::PipelineMetrics> metrics) {
    std::thread(run_jpeg_delivery_thread, std::move(reader), std::move(events), std::move(metrics))
        .detach();
}

}  // namespace vz::desktop
