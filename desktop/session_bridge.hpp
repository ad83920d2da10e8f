#pragma once
// The program's side of a session: the core session reports through it (status into AppState,
// prompts and joins as IPC events, pictures to the frame delivery thread) and asks the stores
// through it (trusted peers, unattended access, a running recording).
#include <memory>
#include "base/lock.hpp"

#include "core/session.hpp"
#include "desktop/frame_delivery.hpp"
#include "desktop/ipc/dispatcher.hpp"
#include "desktop/state.hpp"

namespace vz::desktop {

class SessionBridge final : public core::SessionEvents, public core::PeerBook {
  public:
    SessionBridge(AppStateHandle state, std::shared_ptr<ipc::EventSink> events,
                  core::SessionRole role);

    // The session this bridge serves; what it reports counts only while AppState keeps it.
    void bind(const std::shared_ptr<core::Session>& session);

    async::Task<> status(ConnectionStatus status) override;
    async::Task<> prompt(HostFingerprintInfo info) override;
    async::Task<> joined(std::string remote) override;
    async::Task<> left(std::string remote, core::SessionEnd end) override;
    async::Task<> warning(std::string remote, std::string message) override;
    bool frame(const codec::DecodedFrame& frame) override;
    // I420: the frame delivery converts each picture once, straight into where it goes.
    codec::PixelFormat picture_format() const override { return codec::PixelFormat::I420; }
    void emit(std::string_view name, const json::Json& payload) override;

    async::Task<core::PeerStanding> standing(std::string fingerprint) override;
    async::Task<bool> remember(std::string fingerprint, std::string remote) override;
    async::Task<std::optional<core::H264Recorder>> running_recording() override;

  private:
    bool is_current(const AppState& s) const { return s.session && s.session.get() == session_; }

    AppStateHandle state_;
    std::shared_ptr<ipc::EventSink> events_;
    core::SessionRole role_;
    const core::Session* session_ = nullptr;
    std::weak_ptr<core::Session> weak_session_;

    vz::Mutex frames_mutex_;
    FrameWatch::Writer frame_writer_;
    bool frames_open_ = true;
    std::optional<FrameWatch::Reader> frame_reader_;  // until the delivery thread takes it
};

}  // namespace vz::desktop
