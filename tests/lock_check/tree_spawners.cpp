// The project's own spawners are known by their declarations, not by their names: of two
// functions named alike, only the one that spawns may not be called under a lock.
#include "base/lock.hpp"
#include "core/host_session.hpp"
#include "network/tests/quic_test_support.hpp"
#include "desktop/ipc/dispatcher.hpp"
#include "rendezvous/server.hpp"

namespace vz::lockcheck {

vz::Mutex m;

// Namesakes that spawn nothing.
struct Clock {
    void start() {}
    int run() { return 0; }
    bool invoke(std::string_view) { return true; }
};

async::Task<int> answer() { co_return 42; }

void under_lock(rendezvous::RendezvousServer& server, desktop::ipc::Dispatcher& dispatcher,
                core::HostSession& host, network::quic::Connection connection,
                Clock& clock) {
    vz::Lock l(m);
    clock.start();
    clock.run();
    clock.invoke("start_host");
    (void)server.start();  // expected-error {{call of 'vz::rendezvous::RendezvousServer::start' with lock 'l' held}}
    dispatcher.invoke("start_host", {}, [](desktop::ipc::CommandResult) {});  // expected-error {{call of 'vz::desktop::ipc::Dispatcher::invoke' with lock 'l' held}}
    host.offer(std::move(connection));  // expected-error {{call of 'vz::core::HostSession::offer' with lock 'l' held}}
}

struct LoopbackCase : network::testing::Loopback {
    void under_lock(Clock& clock) {
        vz::Lock l(m);
        clock.run();
        run(answer());  // expected-error {{call of 'vz::network::testing::Loopback::run' with lock 'l' held}}
    }
};

}  // namespace vz::lockcheck
