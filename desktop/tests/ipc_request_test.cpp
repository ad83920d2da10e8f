/*
 * Checks the two steps that turn input into a command request. read_request_line takes one line at
 * a time from a stream under a byte limit, and parse_request splits such a line into id, command
 * and arguments, or an error text. The steps are tested apart, so the parser cases are not bound
 * by the small limit used for reading.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "desktop/ipc/request.hpp"

using vz::desktop::ipc::LineRead;
using vz::desktop::ipc::parse_request;
using vz::desktop::ipc::read_request_line;
using vz::json::Json;

TEST(IpcRequest, LinesLongerThanTheLimitAreSkippedUnkept) {
    // With a limit of 8, nine x are one too many and eight y just fit, so the line feed is not
    // counted.
    std::istringstream in("first\n" + std::string(9, 'x') + "\n" + std::string(8, 'y') +
                          "\n\nlast without line feed");
    std::string line;
    EXPECT_EQ(read_request_line(in, line, 8), LineRead::Line);
    EXPECT_EQ(line, "first");
    EXPECT_EQ(read_request_line(in, line, 8), LineRead::TooLong);
    // The rest of the long line is consumed too, otherwise the next read would return leftover x
    // instead of the y line.
    EXPECT_EQ(line, "");
    EXPECT_EQ(read_request_line(in, line, 8), LineRead::Line);
    EXPECT_EQ(line, std::string(8, 'y'));
    EXPECT_EQ(read_request_line(in, line, 8), LineRead::Line);
    EXPECT_EQ(line, "");
    // The 22-character tail has no line feed, yet it counts as a line that is too long; End comes
    // only on the call after it.
    EXPECT_EQ(read_request_line(in, line, 8), LineRead::TooLong);
    EXPECT_EQ(read_request_line(in, line, 8), LineRead::End);
}

TEST(IpcRequest, RefusalsCarryTheIdWheneverItCanBeRead) {
    struct Case {
        std::string line;
        Json id;
        std::string error;  // empty: handed to the dispatcher
    };
    // 200 unclosed brackets pass the 128 limit before the input runs out, so the nesting error is
    // the one expected.
    const std::string deep(200, '[');
    const Case cases[] = {
        {R"({"id":7,"cmd":"remove_trusted_peer","args":{"fingerprint":"a","fingerprint":"b"}})", 7,
         "invalid args `fingerprint` for command `remove_trusted_peer`: duplicate field "
         "`fingerprint`"},
        {R"({"id":"s","cmd":"update_settings","args":{"settings":{"theme":"a","theme":"b"}}})", "s",
         "invalid args `settings` for command `update_settings`: duplicate field `theme`"},
        {R"({"id":7,"cmd":"get_settings","cmd":"get_settings"})", 7,
         "invalid request: duplicate field `cmd`"},
        {R"({"id":7,"cmd":"get_settings","args":{},"args":{}})", 7,
         "invalid request: duplicate field `args`"},
        {R"({"id":1,"id":2,"cmd":"get_settings"})", nullptr,
         "invalid request: duplicate field `id`"},
        // An unknown command is answered as such by the dispatcher.
        {R"({"id":7,"cmd":"nope","args":{"a":1,"a":2}})", 7, ""},
        {R"({"id":7,"cmd":"get_settings","args":)" + deep, nullptr,
         "invalid request: recursion limit exceeded: more than 128 nested arrays and objects"},
        {R"({"id":)" + deep, nullptr,
         "invalid request: recursion limit exceeded: more than 128 nested arrays and objects"},
        {"[1]", nullptr, "invalid request: expected a JSON object"},
        {R"({"id":3,"args":{}})", 3, "invalid request: missing \"cmd\""},
    };
    // Decides whether repeated argument fields are refused: for "nope" they pass without an error.
    auto known = [](std::string_view name) { return name != "nope"; };
    for (const auto& c : cases) {
        auto r = parse_request(c.line, known);
        EXPECT_EQ(r.id, c.id) << c.line.substr(0, 80);
        EXPECT_EQ(r.error.value_or(""), c.error) << c.line.substr(0, 80);
    }
    auto fine = parse_request(R"({"id":9,"cmd":"get_settings","args":{"a":[{"b":1}]}})", known);
    EXPECT_FALSE(fine.error);
    EXPECT_EQ(fine.cmd, "get_settings");
    EXPECT_EQ(fine.args.dump(), R"({"a":[{"b":1}]})");
}
