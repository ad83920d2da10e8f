#include "desktop/commands/control_commands.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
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
        auto state = co_await ctx.state->lock();
        viewer = std::dynamic_pointer_cast<core::ViewerSession>(state->session);
        if (viewer) sender = viewer->input();
    }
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
        viewer->drop_input(sender);
        co_return std::unexpected(fmt::format("Input send failed: {}", sent.error().text()));
    }
    co_return Json(nullptr);
}

async::Task<CommandResult> pause_session(ipc::CommandContext& ctx, ipc::Args&) {
    auto state = co_await ctx.state->lock();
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
    auto preset = parse_quality_preset(name);
    if (!preset) co_return std::unexpected(preset.error());
    auto state = co_await ctx.state->lock();
    auto controls = state->session ? state->session->controls() : nullptr;
    if (!controls) co_return std::unexpected(kNoSession);
    if (!controls->quality)
        co_return std::unexpected(std::string("Quality control not available (viewer mode)"));
    controls->quality->store(static_cast<uint8_t>(*preset));
    log::info(kCommandsTarget, "quality preset changed", {{"quality", name}});
    co_return Json(nullptr);
}

async::Task<CommandResult> get_quality(ipc::CommandContext& ctx, ipc::Args&) {
    auto state = co_await ctx.state->lock();
    auto controls = state->session ? state->session->controls() : nullptr;
    if (!controls) co_return std::unexpected(kNoSession);
    if (!controls->quality)
        co_return std::unexpected(std::string("Quality control not available (viewer mode)"));
    auto preset =
        static_cast<codec::QualityPreset>(std::min<uint8_t>(controls->quality->load(), 4));
    std::string name(codec::quality_preset_name(preset));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    co_return Json(name);
}

async::Task<CommandResult> switch_display(ipc::CommandContext& ctx, ipc::Args& args) {
    const auto index = static_cast<uint32_t>(args.get_int("displayIndex"));
    auto state = co_await ctx.state->lock();
    auto controls = state->session ? state->session->controls() : nullptr;
    if (!controls) co_return std::unexpected(kNoSession);
    if (!controls->display_index)
        co_return std::unexpected(std::string("Display switching not available"));
    controls->display_index->store(index);
    log::info(kCommandsTarget, "display switch requested", {{"display_index", index}});
    co_return Json(nullptr);
}

}  // namespace vz::desktop::commands
