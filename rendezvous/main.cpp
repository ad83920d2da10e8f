// vuzeruduze-rendezvous: the rendezvous service (TCP) and the UDP relay in one process.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "rendezvous/options.hpp"
#include "rendezvous/server.hpp"

// Parses the command line, starts the server and runs its event loop on this one thread until a
// signal ends it. The exit status is 0 after help or a signalled shutdown, 2 for bad arguments and
// 1 when the server cannot start.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto options = vz::rendezvous::parse_options(args);
    if (!options) {
        if (options.error().help) {
            std::fputs(options.error().message.c_str(), stdout);
            return 0;
        }
        std::fprintf(stderr, "vuzeruduze-rendezvous: %s\n%s", options.error().message.c_str(),
                     vz::rendezvous::usage_text().c_str());
        return 2;
    }
    vz::log::install(vz::log::Filter::from_env());
    constexpr std::string_view kTarget = "vuzeruduze_rendezvous::server";

    boost::asio::io_context io(1);
    // Declared after `io`, so it is destroyed before the io_context it works on.
    vz::rendezvous::RendezvousServer server(io, *options);
    if (auto started = server.start(); !started) {
        vz::log::error(kTarget, "cannot start", {{"error", started.error()}});
        return 1;
    }
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int signal_number) {
        if (ec) return;
        vz::log::info(kTarget, "shutting down", {{"signal", signal_number}});
        // The server closes down first; `io.stop()` then makes `run()` return without waiting for
        // handlers still pending.
        server.stop();
        io.stop();
    });
    io.run();
    vz::log::info(kTarget, "rendezvous server stopped");
    return 0;
}
