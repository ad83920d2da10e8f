/*
 * Checks that listen_port_of takes the port from an address, or from a bare number, and falls back
 * to 4433 when it is missing, malformed or too large.
 */
#include <gtest/gtest.h>

#include "desktop/commands/rendezvous_commands.hpp"

namespace vz::desktop::commands {
namespace {

TEST(RendezvousCommands, ListeningPortComesFromTheStatusAddress) {
    const std::pair<std::string_view, uint32_t> cases[] = {
        {"0.0.0.0:5000", 5000}, {"0.0.0.0:+5000", 5000}, {"[::]:4500", 4500},
        {"0.0.0.0:", 4433},     {"0.0.0.0:50x", 4433},   {"0.0.0.0:99999999999", 4433},
        {"7000", 7000},         {"", 4433},
    };
    for (const auto& [addr, port] : cases) EXPECT_EQ(listen_port_of(addr), port) << addr;
}

}  // namespace
}  // namespace vz::desktop::commands
