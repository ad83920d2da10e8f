/*
 * Carries user input from viewer fields to injected host events. make_input_event fills the event
 * that send_input_event seals and writes; on the host, run_host_input_receiver reads one frame at
 * a time, decodes it and hands it to an InputApplier. The applier's sets of held keys and buttons
 * are carried between events, so release_all has to come after the last apply.
 */
#include "core/input_channel.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/session.hpp"
#include "network/streams.hpp"

namespace vz::core {

uint64_t input_timestamp_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    return us < 0 ? 0 : static_cast<uint64_t>(us);
}

InputEvent make_input_event(const InputFields& f, uint64_t timestamp_us) {
    // An absent scan_code or modifiers becomes 0, which the encoder leaves out, so the host cannot
    // tell absent from zero.
    InputEvent e;
    e.timestamp_us = timestamp_us;
    if (f.event_type == "key")
        e.event = KeyEvent{f.key_code, f.scan_code.value_or(0), f.action, f.modifiers.value_or(0)};
    else if (f.event_type == "mouseMove")
        e.event = MouseMoveEvent{f.x, f.y};
    else if (f.event_type == "mouseButton")
        e.event = MouseButtonEvent{f.button, f.action, f.x, f.y};
    else if (f.event_type == "mouseScroll")
        e.event = MouseScrollEvent{f.delta_x, f.delta_y, f.x, f.y};
    return e;
}

async::Task<CoreResult<>> send_input_event(const InputSender& sender, const InputEvent& event) {
    auto plain = encode_input_event(event);
    // The guard lives until the coroutine returns, also while the write is suspended; giving it up
    // after encrypt would let a later frame overtake this one.
    auto channel = co_await sender->lock();
    auto sealed = channel->encryptor.encrypt(plain);
    if (!sealed) co_return std::unexpected(CoreError::crypto(sealed.error().text()));
    auto written = co_await network::write_frame(channel->stream, *sealed);
    if (!written)
        co_return std::unexpected(
            CoreError::session(fmt::format("input send: {}", written.error().text())));
    co_return CoreResult<>{};
}

std::pair<int32_t, int32_t> InputApplier::place(int32_t x, int32_t y) const {
    std::optional<InputArea> a;
    if (area_) a = area_();
    // A zero width would give clamp an upper bound of -1, below its lower bound of 0, so an empty
    // area leaves the position unchanged.
    if (!a || a->width == 0 || a->height == 0) return {x, y};
    // A position in the shared picture lands inside the shared rectangle, never beside it.
    int64_t cx = std::clamp<int64_t>(x, 0, int64_t{a->width} - 1);
    int64_t cy = std::clamp<int64_t>(y, 0, int64_t{a->height} - 1);
    auto clamp32 = [](int64_t v) {
        return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
    };
    // With an area at x = 1920 and width 1280, a position of 2000 is clamped to 1279 and lands at
    // 3199. The sum is 64-bit, so an extreme origin is cut to the int32 range instead of
    // overflowing.
    return {clamp32(a->x + cx), clamp32(a->y + cy)};
}

input::InputResult InputApplier::apply(const InputEvent& event) {
    if (!event.event) return {};
    const auto& kind = *event.event;
    if (auto* k = std::get_if<KeyEvent>(&kind)) {
        // Held keys are tracked by their low 16 bits: 0x10041 and 0x41 share one entry, though
        // key_down and key_up here get the full code.
        uint32_t code = k->key_code & 0xFFFFu;
        if (k->action == kActionPress) {
            auto r = injector_.key_down(k->key_code);
            if (r) keys_.insert(code);
            return r;
        }
        if (k->action == kActionRelease) {
            keys_.erase(code);
            return injector_.key_up(k->key_code);
        }
        return {};
    }
    if (auto* m = std::get_if<MouseMoveEvent>(&kind)) {
        auto [x, y] = place(m->x, m->y);
        return injector_.mouse_move(x, y);
    }
    if (auto* b = std::get_if<MouseButtonEvent>(&kind)) {
        // Keeps button - 1 within 0 to 4 for the cast below; other numbers do not even move the
        // pointer.
        if (b->button < 1 || b->button > 5) return {};
        auto [x, y] = place(b->x, b->y);
        // A failed move returns before the button is touched. If the event was a release, the
        // button stays in buttons_ for release_all.
        if (auto moved = injector_.mouse_move(x, y); !moved) return moved;
        auto button = static_cast<input::MouseButton>(b->button - 1);
        if (b->action == kActionPress) {
            auto r = injector_.mouse_down(button);
            if (r) buttons_.insert(button);
            return r;
        }
        if (b->action == kActionRelease) {
            buttons_.erase(button);
            return injector_.mouse_up(button);
        }
        return {};
    }
    if (auto* s = std::get_if<MouseScrollEvent>(&kind)) {
        // Positive delta_y scrolls down on the viewer; the injector's positive value is a
        // forward (upward) wheel movement.
        int32_t dy = s->delta_y == INT32_MIN ? INT32_MAX : -s->delta_y;
        return injector_.mouse_scroll(s->delta_x, dy);
    }
    return {};  // touch
}

size_t InputApplier::release_all() {
    // Injector results are ignored, so one failure does not stop the rest and still counts. A
    // second call finds both sets empty and returns 0.
    size_t released = 0;
    for (uint32_t code : keys_) {
        (void)injector_.key_up(code);
        ++released;
    }
    for (auto button : buttons_) {
        (void)injector_.mouse_up(button);
        ++released;
    }
    keys_.clear();
    buttons_.clear();
    return released;
}

async::Task<> run_host_input_receiver(HostInputReceiverInputs in) {
    auto accept = in.streams->accept_uni(network::StreamType::Input);
    // An empty result means the stop signal came first. Neither early return below has anything to
    // release, since no event was applied yet.
    auto accepted = co_await unless_stopped(std::move(accept), in.stop);
    if (!accepted) co_return;
    if (!*accepted) {
        log::warn(kSessionTarget,
                  fmt::format("input stream accept failed (viewer may not send input): {}",
                              accepted->error().text()));
        co_return;
    }
    auto recv = std::move((*accepted)->recv);
    InputApplier applier(*in.injector, std::move(in.area));
    for (;;) {
        auto read = network::read_frame(recv);
        auto frame = co_await unless_stopped(std::move(read), in.stop);
        // Results are checked from the outside in: stop signal, read error, end of stream. Only
        // the read error is reported through on_stream_failed.
        if (!frame) {
            log::debug(kSessionTarget, "input recv ended: session stopped");
            break;
        }
        if (!*frame) {
            auto failed = fmt::format("input recv ended: {}", frame->error().text());
            log::debug(kSessionTarget, failed);
            if (in.on_stream_failed) in.on_stream_failed(failed);
            break;
        }
        if (!**frame) {
            log::debug(kSessionTarget, "input stream ended");
            break;
        }
        auto plain = in.decryptor.decrypt(****frame);
        if (!plain) {
            log::warn(kSessionTarget,
                      fmt::format("input decrypt failed: {}", plain.error().text()));
            // The frame is dropped but the stream and the held keys are kept.
            continue;
        }
        auto event = decode_input_event(*plain);
        if (!event) {
            log::warn(kSessionTarget, fmt::format("input decode failed: {}", event.error()));
            continue;
        }
        if (auto applied = applier.apply(*event); !applied)
            log::warn(kSessionTarget,
                      fmt::format("input apply failed: {}", applied.error().text()));
    }
    if (size_t released = applier.release_all(); released > 0)
        log::info(kSessionTarget, "released input held by the session", {{"count", released}});
}

}  // namespace vz::core
