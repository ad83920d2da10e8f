#pragma once
// Hosting: start_host and the accept loop that admits one viewer at a time, runs its session and
// goes back to listening when the viewer leaves.
#include <optional>
#include <string>

#include "desktop/ipc/dispatcher.hpp"
#include "network/quic/engine.hpp"

namespace vz::desktop::commands {

// The host's listening QUIC server as AppState keeps it.
class QuicHostServer final : public HostServerHandle {
  public:
    QuicHostServer(network::quic::Endpoint endpoint, std::string addr)
        : endpoint_(std::move(endpoint)), addr_(std::move(addr)) {}
    std::string local_addr() const override { return addr_; }
    void close() override;
    const network::quic::Endpoint& endpoint() const { return endpoint_; }

  private:
    network::quic::Endpoint endpoint_;
    std::string addr_;
};

async::Task<ipc::CommandResult> start_host(ipc::CommandContext& ctx, ipc::Args& args);

// Accepts viewers on the endpoint until it is closed. A viewer that arrives while another is
// being admitted, asked about or served is refused at once.
async::Task<> run_host_accept_loop(AppStateHandle state, std::shared_ptr<ipc::EventSink> events,
                                   network::quic::Endpoint endpoint,
                                   std::optional<uint32_t> display_index,
                                   std::optional<int64_t> window_handle);

}  // namespace vz::desktop::commands
