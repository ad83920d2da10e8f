/*
 * Runs two launches against one folder: the first to acquire it becomes Primary and listens, and a
 * later one passes its links over a socket and ends as HandedOver. A socket file that nobody
 * listens on must not block a new Primary. The last test covers the filter that picks links out of
 * the arguments.
 */
#include "desktop/shell/single_instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "tests/support/process.hpp"

namespace vz::shell {
namespace {

TEST(SingleInstance, SecondLaunchHandsItsLinksToTheFirst) {
    vz::testing::TempDir dir;
    SingleInstance first(dir.path() + "/run");
    std::string error;
    ASSERT_EQ(first.acquire({}, error), SingleInstance::Role::Primary) << error;

    std::vector<std::string> received;
    // The first instance answers on its own thread while this one runs the second acquire. The
    // poll gives up after 10 seconds, so a hand-over that never comes fails the comparison below
    // instead of hanging the join.
    std::thread server([&] {
        pollfd p{first.listen_fd(), POLLIN, 0};
        if (::poll(&p, 1, 10000) == 1) received = first.accept_one();
    });
    SingleInstance second(dir.path() + "/run");
    EXPECT_EQ(second.acquire({"vuzeruduze://connect/123456789"}, error),
              SingleInstance::Role::HandedOver)
        << error;
    server.join();
    EXPECT_EQ(received, std::vector<std::string>{"vuzeruduze://connect/123456789"});
}

TEST(SingleInstance, LeftoverSocketOfAnEndedInstanceIsTakenOver) {
    vz::testing::TempDir dir;
    std::string folder = dir.path() + "/run";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = folder + "/instance.sock";
    std::strcpy(addr.sun_path, path.c_str());
    // Binding creates the socket's file, and closing the descriptor leaves it on disk.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // bound, never listened: like a crashed instance

    SingleInstance instance(folder);
    std::string error;
    EXPECT_EQ(instance.acquire({}, error), SingleInstance::Role::Primary) << error;
}

TEST(SingleInstance, OnlyBoundedLinksOfTheSchemeAreTakenFromArguments) {
    // 5021 characters with the right scheme, so only its length can rule it out.
    std::string long_link = "vuzeruduze://connect/" + std::string(5000, '1');
    const char* args[] = {
        "vuzeruduze",          "--verbose",       "vuzeruduze://connect/123456789",
        "https://example.org", long_link.c_str(), "vuzeruduze:x"};
    auto links = deep_links_from_args(6, const_cast<char**>(args));
    EXPECT_EQ(links, (std::vector<std::string>{"vuzeruduze://connect/123456789", "vuzeruduze:x"}));
}

}  // namespace
}  // namespace vz::shell
