#pragma once
// The input path: the viewer builds an InputEvent from the user interface's fields, seals it and
// writes it on its input stream; the host's input receiver opens each frame and applies it
// through the session's injector, placing pointer positions on the shared display or window.
// When the receiver ends, the host releases every key and button the session holds down.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "base/async.hpp"
#include "core/errors.hpp"
#include "core/input_message.hpp"
#include "core/side_stop.hpp"
#include "core/stream_router.hpp"
#include "core/viewer_pipeline.hpp"
#include "crypto/transport.hpp"
#include "input/injector.hpp"

namespace vz::core {

// ---- viewer side

// The fields of send_input's argument, already decoded and checked by the command layer.
struct InputFields {
    std::string_view event_type;  // "key", "mouseMove", "mouseButton", "mouseScroll"
    int32_t x = 0;
    int32_t y = 0;
    int32_t button = 0;
    int32_t action = 0;
    uint32_t key_code = 0;
    std::optional<uint32_t> scan_code = std::nullopt;
    std::optional<uint32_t> modifiers = std::nullopt;
    int32_t delta_x = 0;
    int32_t delta_y = 0;
};

// Unix time in microseconds (0 before 1970).
uint64_t input_timestamp_now();

// The event for `fields`, values copied unchanged; an unknown event type (compared exactly) gives
// an event without a member.
InputEvent make_input_event(const InputFields& fields, uint64_t timestamp_us);

// Encodes, seals and writes one event while holding the input channel's lock, so the sealing
// counter reaches the stream in order. Failures: "crypto error: ..." or "session error: input
// send: ...".
async::Task<CoreResult<>> send_input_event(const InputSender& sender, const InputEvent& event);

// ---- host side

// Where the shared picture lies on the host's screen (virtual-desktop pixels).
struct InputArea {
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const InputArea&) const = default;
};
// Asked once per event, so a display switch moves the input with the picture. Empty: positions
// are used as they come.
using InputAreaSource = std::function<std::optional<InputArea>()>;

// Applies events through an injector, keeping track of what the session holds pressed.
class InputApplier {
  public:
    InputApplier(input::InputSimulator& injector, InputAreaSource area)
        : injector_(injector), area_(std::move(area)) {}

    // Key press/release, pointer move, button (1..5, after a move to its position) and wheel
    // steps; touch events and events without a member do nothing.
    input::InputResult apply(const InputEvent& event);
    // Releases every key and button pressed through this applier and not released since.
    // Returns how many releases were sent.
    size_t release_all();

    size_t held() const { return keys_.size() + buttons_.size(); }

  private:
    std::pair<int32_t, int32_t> place(int32_t x, int32_t y) const;

    input::InputSimulator& injector_;
    InputAreaSource area_;
    std::set<uint32_t> keys_;
    std::set<input::MouseButton> buttons_;
};

struct HostInputReceiverInputs {
    std::shared_ptr<StreamRouter> streams;
    std::unique_ptr<input::InputSimulator> injector;  // the no-op injector for a "viewonly" peer
    crypto::Decryptor decryptor;
    InputAreaSource area;
    SessionStopSignal stop;
    // A read error (a frame over the size limit, a broken stream): the viewer's input cannot
    // reach this host any more, and the session ends with this reason.
    std::function<void(std::string_view)> on_stream_failed;
};

// Accepts the viewer's input stream and applies every event until the stream, the connection or
// the session ends; then releases what the session still holds.
async::Task<> run_host_input_receiver(HostInputReceiverInputs in);

}  // namespace vz::core
