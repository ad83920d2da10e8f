#include <gtest/gtest.h>

#include "tests/support/process.hpp"

using namespace vz::testing;

TEST(Support, XvfbAndPulseStart) {
    XvfbServer x(640, 480);
    int status = -1;
    auto out = run_capture("DISPLAY=" + x.display() + " xdpyinfo | grep dimensions", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("640x480"), std::string::npos) << out;

    PulseServer pulse;
    out = run_capture("PULSE_SERVER=" + pulse.server() + " pactl get-default-sink", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("vz_null"), std::string::npos) << out;
}

TEST(Support, ProcessPipes) {
    Process::Options o;
    o.args = {"sh", "-c", "read x; echo got:$x; echo $VZ_T"};
    o.env = {{"VZ_T", "env-ok"}};
    o.pipe_stdin = o.pipe_stdout = true;
    Process p(std::move(o));
    p.write_stdin("hello\n");
    EXPECT_EQ(p.read_line(std::chrono::seconds(5)), "got:hello");
    EXPECT_EQ(p.read_line(std::chrono::seconds(5)), "env-ok");
    EXPECT_EQ(p.wait(std::chrono::seconds(5)), 0);
}
