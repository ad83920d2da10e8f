#pragma once
// The cursor channel: the host samples its pointer every 16 ms and sends every change (position,
// shape, visibility) sealed on its Cursor stream; the viewer turns each frame into a
// "cursor-update" event for the user interface. The frame: core/cursor_frame.hpp.
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/async.hpp"
#include "base/json.hpp"
#include "capture/types.hpp"
#include "core/cursor_frame.hpp"
#include "core/side_stop.hpp"
#include "core/stream_router.hpp"
#include "crypto/transport.hpp"

namespace vz::core {

inline constexpr size_t kCursorQueue = 16;

// Receives a web-view event (name, payload).
using EventEmitter = std::function<void(std::string_view event, const json::Json& payload)>;
using CursorSampleFn = std::function<capture::CaptureResult<capture::CursorSample>()>;
// Waits at most the given time for a sign that the pointer changed; true when one came.
using CursorWaitFn = std::function<bool(std::chrono::milliseconds)>;

struct CursorCaptureInputs {
    CursorSampleFn sample;  // a sampler of the thread's own when empty
    crypto::Encryptor encryptor;
    async::Sender<std::vector<uint8_t>> out;
    SessionStopSignal stop;
    std::chrono::milliseconds period{16};  // at most one sample a period
    // That sampler's wait when `sample` is empty too; otherwise, when empty, a sample is taken
    // every period.
    CursorWaitFn wait_change{};
};
// Body of the host's cursor thread.
void run_cursor_capture_thread(CursorCaptureInputs in);

// Opens the Cursor stream and writes the sealed frames of the cursor queue.
async::Task<> run_cursor_sender(std::shared_ptr<StreamRouter> streams,
                                async::Receiver<std::vector<uint8_t>> frames,
                                SessionStopSignal stop);

// Viewer: accepts the Cursor stream and emits "cursor-update" for every frame.
async::Task<> run_cursor_receiver(std::shared_ptr<StreamRouter> streams,
                                  crypto::Decryptor decryptor, EventEmitter emit,
                                  SessionStopSignal stop);

}  // namespace vz::core
