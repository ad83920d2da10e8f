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

// A fault report of a sanitizer build on a child's piped stderr is passed on to the test's own
// stderr (where ctest fails the test on it), whether the test reads the pipe or not.
TEST(Support, ProcessPassesOnSanitizerReports) {
    const std::string report = "engine.cpp:12:7: runtime error: signed integer overflow";
    for (bool read_by_test : {true, false}) {
        ::testing::internal::CaptureStderr();
        {
            Process::Options o;
            o.args = {"sh", "-c", "echo 'ordinary log line' >&2; echo \"$0\" >&2", report};
            o.pipe_stderr = true;
            Process p(std::move(o));
            EXPECT_EQ(p.wait(std::chrono::seconds(10)), 0);
            if (read_by_test) EXPECT_NE(p.drain_stderr().find(report), std::string::npos);
        }
        const std::string passed = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(passed.find(report), std::string::npos) << "read by the test: " << read_by_test;
    }

    ::testing::internal::CaptureStderr();
    {
        Process::Options o;
        o.args = {"sh", "-c", "echo 'ordinary log line' >&2"};
        o.pipe_stderr = true;
        Process p(std::move(o));
        EXPECT_EQ(p.wait(std::chrono::seconds(10)), 0);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}
