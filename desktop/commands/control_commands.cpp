/*
 * Acts on the current session while it runs: input, pause, quality and display choice. Each
 * command takes the state lock to find the session, then input goes out through the viewer's
 * sender, while the other commands read or store values in the session's shared controls. Those
 * stores only record a request, so a successful answer does not mean that the session has acted on
 * it yet. Controls that a session does not offer are null and are answered with an error.
 */
#include "desktop/commands/control_commands.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/auto_quality.hpp"
#include "core/input_channel.hpp"
#include "core/viewer_session.hpp"
#include "desktop/commands/host_commands.hpp"
#include "desktop/log_target.hpp"

namespace vz::desktop::commands {

namespace {

using ipc::CommandResult;
using json::Json;

const std::string kNoSession = "No active session";

}  // namespace

async::Task<CommandResult> send_input(ipc::CommandContext& ctx, ipc::Args& args) {
    const auto& p = args.get_input();
    std::shared_ptr<core::ViewerSession> viewer;
    core::InputSender sender;
    {
        // The lock covers only fetching the sender; sending may suspend, and other commands should
        // not wait for it.
        auto state = co_await ctx.state->lock();
        viewer = std::dynamic_pointer_cast<core::ViewerSession>(state->session);
        if (viewer) sender = viewer->input();
    }
    // One test covers three cases: no session, a session that is not a viewer, and a viewer whose
    // input sender is empty.
    if (!sender) co_return std::unexpected(std::string("No active viewer session"));
    core::InputFields fields;
    fields.event_type = p.event_type;
    fields.x = p.x;
    fields.y = p.y;
    fields.button = p.button;
    fields.action = p.action;
    fields.key_code = p.key_code;
    fields.scan_code = p.scan_code;
    fields.modifiers = p.modifiers;
    fields.delta_x = p.delta_x;
    fields.delta_y = p.delta_y;
    auto event = core::make_input_event(fields, core::input_timestamp_now());
    auto send = core::send_input_event(sender, event);
    auto sent = co_await std::move(send);
    if (!sent) {
        // A sender was obtained, so `viewer` cannot be null here. The session is told which sender
        // failed, and the caller still gets the error.
        viewer->drop_input(sender);
        co_return std::unexpected(fmt::format("Input send failed: {}", sent.error().text()));
    }
    co_return Json(nullptr);
}

async::Task<CommandResult> pause_session(ipc::CommandContext& ctx, ipc::Args&) {
    auto state = co_await ctx.state->lock();
    // A missing session and a session without controls both end in the same "No active session"
    // answer.
    auto controls = state->session ? state->session->controls() : nullptr;
    if (!controls) co_return std::unexpected(kNoSession);
    controls->paused->store(true);
    log::info(kCommandsTarget, "session paused");
    co_return Json(nullptr);
}

async::Task<CommandResult> resume_session(ipc::CommandContext& ctx, ipc::Args&) {
    auto state = co_await ctx.state->lock();
    auto controls = state->session ? state->session->controls() : nullptr;
    if (!controls) co_return std::unexpected(kNoSession);
    controls->paused->store(false);
    log::info(kCommandsTarget, "session resumed");
    co_return Json(nullptr);
}

async::Task<CommandResult> set_quality(ipc::CommandContext& ctx, ipc::Args& args) {
    const std::string name = args.get_text("quality");
    // Parsed before the lock is taken, so an unknown name is refused with its own error even when
    // no session is running.
    auto choice = parse_quality_choice(name);
    if (!choice) co_return std::unexpected(choice.error());
    json::Json shown;
    {
        auto state = co_await ctx.state->lock();
        auto controls = state->session ? state->session->controls() : nullptr;
        if (!controls) co_return std::unexpected(kNoSession);
        if (!controls->quality)
            co_return std::unexpected(std::string("Quality control not available (viewer mode)"));
        // The choice first: automatic quality, reading it after the preset, never raises the
        // preset above a ceiling that is already there.
        if (controls->quality_choice) controls->quality_choice->store(*choice);
        // "auto" leaves the preset where it is and lets automatic quality take it from there.
        if (*choice != core::kQualityAuto) controls->quality->store(*choice);
        // Read back from the controls rather than taken from the request, so the event shows what
        // is stored. If the preset is 2 and the user picks "auto", the preset stays 2 and only the
        // choice changes. Without a choice field, the choice is reported as automatic.
        const uint8_t in_choice =
            controls->quality_choice ? controls->quality_choice->load() : core::kQualityAuto;
        shown = core::quality_state_json(controls->quality->load(), in_choice);
        log::info(kCommandsTarget, "quality preset changed", {{"quality", name}});
    }
    // Sent after the lock is released, so a slow event sink does not hold up other commands.
    if (ctx.events) ctx.events->emit(core::kQualityChangedEvent, shown);
    co_return Json(nullptr);
}

async::Task<CommandResult> get_quality(ipc::CommandContext& ctx, ipc::Args&) {
    auto state = co_await ctx.state->lock();
    auto controls = state->session ? state->session->controls() : nullptr;
    if (!controls) co_return std::unexpected(kNoSession);
    if (!controls->quality)
        co_return std::unexpected(std::string("Quality control not available (viewer mode)"));
    // Only the "quality" entry is returned, so the choice passed in is just a filler;
    // get_quality_state reports the real one.
    co_return core::quality_state_json(controls->quality->load(), core::kQualityAuto)["quality"];
}

async::Task<CommandResult> get_quality_state(ipc::CommandContext& ctx, ipc::Args&) {
    auto state = co_await ctx.state->lock();
    auto controls = state->session ? state->session->controls() : nullptr;
    if (!controls) co_return std::unexpected(kNoSession);
    if (!controls->quality)
        co_return std::unexpected(std::string("Quality control not available (viewer mode)"));
    // Controls without a separate choice count as automatic, the same fallback as in set_quality,
    // so the event and this answer agree.
    const uint8_t choice =
        controls->quality_choice ? controls->quality_choice->load() : core::kQualityAuto;
    co_return core::quality_state_json(controls->quality->load(), choice);
}

async::Task<CommandResult> switch_display(ipc::CommandContext& ctx, ipc::Args& args) {
    const auto index = static_cast<uint32_t>(args.get_int("displayIndex"));
    auto state = co_await ctx.state->lock();
    auto controls = state->session ? state->session->controls() : nullptr;
    if (!controls) co_return std::unexpected(kNoSession);
    if (!controls->display_index)
        co_return std::unexpected(std::string("Display switching not available"));
    // The index is stored without checking that such a display exists.
    controls->display_index->store(index);
    log::info(kCommandsTarget, "display switch requested", {{"display_index", index}});
    co_return Json(nullptr);
}

}  // namespace vz::desktop::commands
