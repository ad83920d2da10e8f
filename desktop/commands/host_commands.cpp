/*
 * Checks a hosting request, starts the core host session and publishes it in the application
 * state. The state lock is held from the Disconnected check until the status says listening, so of
 * two overlapping starts the second finds the first one's status and is refused. Accepting viewers
 * begins only after the lock is released, as a detached task, and the command answers with the
 * local address without waiting for a viewer.
 */
#include "desktop/commands/host_commands.hpp"

#include <fmt/format.h>

#include <cctype>

#include "audit/chain.hpp"
#include "core/auto_quality.hpp"
#include "core/host_session.hpp"
#include "desktop/session_bridge.hpp"

namespace vz::desktop::commands {

using ipc::CommandResult;
using json::Json;

std::expected<codec::QualityPreset, std::string> parse_quality_preset(const std::string& name) {
    std::string lower;
    // The loop variable is unsigned because std::tolower is undefined for negative values other
    // than EOF, which a plain char can hold for non-ASCII bytes.
    for (unsigned char c : name) lower.push_back(static_cast<char>(std::tolower(c)));
    if (lower == "ultra") return codec::QualityPreset::Ultra;
    if (lower == "high") return codec::QualityPreset::High;
    if (lower == "medium") return codec::QualityPreset::Medium;
    if (lower == "low") return codec::QualityPreset::Low;
    if (lower == "emergency") return codec::QualityPreset::Emergency;
    return std::unexpected(fmt::format("Unknown quality preset: {}", name));
}

std::expected<uint8_t, std::string> parse_quality_choice(const std::string& name) {
    std::string lower;
    for (unsigned char c : name) lower.push_back(static_cast<char>(std::tolower(c)));
    // "auto" is no preset, so it has to be caught before parse_quality_preset would refuse it.
    // "LOW" goes on to that function and comes back as 3. It gets the original name, not the
    // lowered one, so that an error quotes what was typed.
    if (lower == "auto") return core::kQualityAuto;
    auto preset = parse_quality_preset(name);
    if (!preset) return std::unexpected(preset.error());
    return static_cast<uint8_t>(*preset);
}

async::Task<CommandResult> start_host(ipc::CommandContext& ctx, ipc::Args& args) {
    const std::string quality = args.get_text("quality");
    const auto port = static_cast<uint16_t>(args.get_int("port"));
    std::optional<uint32_t> display_index;
    if (auto d = args.get_opt_int("displayIndex")) display_index = static_cast<uint32_t>(*d);
    std::optional<int64_t> window_handle = args.get_opt_int("windowHandle");

    // Outlives the locked block below, since listen() and the answer need the host after the lock
    // is gone.
    std::shared_ptr<core::HostSession> host;
    {
        auto s = co_await ctx.state->lock();
        if (!s->connection_status.is(ConnectionStatus::Kind::Disconnected))
            co_return std::unexpected(std::string("Already in a session. Disconnect first."));
        // An unknown quality is refused here, before anything has been started or stored.
        auto choice = parse_quality_choice(quality);
        if (!choice) co_return std::unexpected(choice.error());

        core::HostSessionOptions options;
        options.config.identity_path = s->data_dir / "identity.json";
        // Only the file name is taken from the audit module's path; the folder is always "audit"
        // under this application's data directory.
        options.config.audit_log_path =
            s->data_dir / "audit" / audit::audit_session_log_path().filename();
        // Listens on every IPv4 interface, not just the local one.
        options.config.network.bind_addr =
            network::quic::UdpAddress(boost::asio::ip::address_v4::any(), port);
        // "auto" starts at High and may go all the way up; a preset chosen by hand is the
        // ceiling of automatic quality.
        options.config.quality_by_hand = *choice != core::kQualityAuto;
        options.config.quality = options.config.quality_by_hand
                                     ? static_cast<codec::QualityPreset>(*choice)
                                     : codec::QualityPreset::High;
        options.identity = s->identity;
        options.display_index = display_index;
        options.window_handle = window_handle;
        options.clipboard_sync_flag = s->clipboard_sync_flag;
        options.audio_flag = s->audio_flag;
        auto bridge =
            std::make_shared<SessionBridge>(ctx.state, ctx.events, core::SessionRole::Host);
        auto start = core::HostSession::start(std::move(options), bridge, bridge);
        auto started = co_await std::move(start);
        // A failed start returns before the session and the status are touched, so the state still
        // says Disconnected and the command can be tried again.
        if (!started) co_return std::unexpected(started.error());
        host = std::move(*started);
        // The host needs its bridge at start and the bridge needs the host, so the second half of
        // the link is made here, once the host exists.
        bridge->bind(host);
        // Nothing of an earlier session may outlive this one (its server would stay bound).
        if (auto old = std::exchange(s->session, host)) old->close();
        // The address comes from the started host, not from the requested port.
        // register_with_server later reads its port out of this status text.
        s->connection_status = ConnectionStatus::listening(host->local_addr());
    }
    async::spawn_detached(ctx.executor, host->listen());
    co_return Json(host->local_addr());
}

}  // namespace vz::desktop::commands
