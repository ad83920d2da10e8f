#include "core/cursor_channel.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "capture/capture.hpp"
#include "core/session.hpp"
#include "network/streams.hpp"

namespace vz::core {

namespace {
void put_be32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint32_t get_be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
}  // namespace

std::array<uint8_t, kCursorFrameSize> encode_cursor_frame(const capture::CursorSample& s) {
    std::array<uint8_t, kCursorFrameSize> f{};
    put_be32(&f[0], static_cast<uint32_t>(s.x));
    put_be32(&f[4], static_cast<uint32_t>(s.y));
    f[8] = static_cast<uint8_t>(s.shape);
    f[9] = s.visible ? 1 : 0;
    return f;
}

std::string_view cursor_shape_text(uint8_t shape) {
    static constexpr std::string_view kTexts[] = {
        "default",     "pointer",   "text",      "wait",        "crosshair",  "move",
        "not-allowed", "ns-resize", "ew-resize", "nesw-resize", "nwse-resize"};
    if (shape < 1 || shape > 11) return "default";
    return kTexts[shape - 1];
}

std::optional<CursorUpdate> decode_cursor_frame(std::span<const uint8_t> plain) {
    if (plain.size() < kCursorFrameSize) return std::nullopt;
    CursorUpdate u;
    u.x = static_cast<int32_t>(get_be32(&plain[0]));
    u.y = static_cast<int32_t>(get_be32(&plain[4]));
    u.shape = cursor_shape_text(plain[8]);
    u.visible = plain[9] != 0;
    return u;
}

json::Json cursor_update_json(const CursorUpdate& u) {
    json::Json j = json::Json::object();
    j["x"] = u.x;
    j["y"] = u.y;
    j["shape"] = std::string(u.shape);
    j["visible"] = u.visible;
    return j;
}

namespace {
// A still pointer is looked at this often anyway: a warp moves it without an event, and the stop
// is seen.
constexpr auto kStillSample = std::chrono::milliseconds(250);
}  // namespace

void run_cursor_capture_thread(CursorCaptureInputs in) {
    if (!in.sample) {
        in.sample = [] { return capture::sample_cursor(); };
        if (!in.wait_change) in.wait_change = capture::wait_cursor_change;
    }
    if (!in.wait_change) in.wait_change = [](std::chrono::milliseconds) { return true; };
    std::optional<capture::CursorSample> previous;
    bool first = true;
    while (!in.stop.stopped()) {
        if (!first) {
            // At most one sample a period; after that, the next one waits for a sign of change.
            if (in.stop.sleep_for(in.period)) break;
            (void)in.wait_change(kStillSample);
            if (in.stop.stopped()) break;
        }
        first = false;
        auto sample = in.sample();
        if (!sample) {
            log::warn(kSessionTarget,
                      fmt::format("cursor capture failed: {}", sample.error().text()));
            if (in.stop.sleep_for(std::chrono::milliseconds(100))) break;
            continue;
        }
        if (previous && *previous == *sample) continue;
        auto frame = encode_cursor_frame(*sample);
        auto sealed = in.encryptor.encrypt(frame);
        if (!sealed) {
            log::error(kSessionTarget,
                       fmt::format("cursor encrypt failed: {}", sealed.error().text()));
            break;
        }
        if (!in.out.send_blocking(std::move(*sealed))) {
            log::debug(kSessionTarget, "cursor send channel closed");
            break;
        }
        previous = *sample;
    }
    log::debug(kSessionTarget, "cursor capture thread exited");
}

async::Task<> run_cursor_sender(std::shared_ptr<StreamRouter> streams,
                                async::Receiver<std::vector<uint8_t>> frames,
                                SessionStopSignal stop) {
    auto open = network::open_uni(streams->connection(), network::StreamType::Cursor);
    auto opened = co_await unless_stopped(std::move(open), stop);
    if (!opened) co_return;
    if (!*opened) {
        log::debug(kSessionTarget,
                   fmt::format("cursor stream open failed: {}", opened->error().text()));
        co_return;
    }
    auto send = std::move(**opened);
    log::info(kSessionTarget, "cursor stream opened");
    for (;;) {
        auto next = frames.recv();
        auto frame = co_await unless_stopped(std::move(next), stop);
        if (!frame || !*frame) break;
        auto written = co_await network::write_frame(send, **frame);
        if (!written) {
            log::debug(kSessionTarget,
                       fmt::format("cursor send failed: {}", written.error().text()));
            break;
        }
    }
    log::debug(kSessionTarget, "cursor send task exited");
    frames.close();  // a capture thread waiting for room wakes up and ends
    (void)send.finish();
}

async::Task<> run_cursor_receiver(std::shared_ptr<StreamRouter> streams,
                                  crypto::Decryptor decryptor, EventEmitter emit,
                                  SessionStopSignal stop) {
    auto accept = streams->accept_uni(network::StreamType::Cursor);
    auto accepted = co_await unless_stopped(std::move(accept), stop);
    if (!accepted) co_return;
    if (!*accepted) {
        log::debug(kSessionTarget,
                   fmt::format("cursor stream accept failed: {}", accepted->error().text()));
        co_return;
    }
    if ((*accepted)->type != network::StreamType::Cursor) {
        log::warn(kSessionTarget, fmt::format("expected Cursor stream, got {}",
                                              network::to_string((*accepted)->type)));
        co_return;
    }
    auto recv = std::move((*accepted)->recv);
    log::info(kSessionTarget, "cursor stream accepted");
    for (;;) {
        auto read = network::read_frame(recv);
        auto frame = co_await unless_stopped(std::move(read), stop);
        if (!frame) break;
        if (!*frame) {
            log::debug(kSessionTarget, fmt::format("cursor recv ended: {}", frame->error().text()));
            break;
        }
        if (!**frame) {
            log::debug(kSessionTarget, "cursor stream ended");
            break;
        }
        auto plain = decryptor.decrypt(****frame);
        if (!plain) {
            log::warn(kSessionTarget,
                      fmt::format("cursor decrypt failed: {}", plain.error().text()));
            continue;
        }
        auto update = decode_cursor_frame(*plain);
        if (!update) {
            log::warn(kSessionTarget,
                      fmt::format("cursor frame too small: {} bytes", plain->size()));
            continue;
        }
        if (emit) emit("cursor-update", cursor_update_json(*update));
    }
    log::debug(kSessionTarget, "cursor receive task exited");
    recv.stop(0);
}

}  // namespace vz::core
