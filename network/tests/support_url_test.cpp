// What may go into a support session's URL, and the URL built from it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "network/support_session.hpp"

namespace vz::network {
namespace {

// Each accepted text is parsed and the result turned straight back into a URL, so one table row
// checks both halves. An IPv6 host loses its brackets when parsed and gets them back in the URL.
TEST(SupportUrl, ServerAddresses) {
    struct Case {
        const char* text;
        const char* host;
        std::uint16_t port;
        const char* url;  // for the ID 123456789
    };
    // A text without a port parses as 443 and its URL shows no port, while "host:00443" also
    // parses as 443 but its URL says ":443". The parsed value therefore has to carry more than
    // host and port.
    const Case good[] = {
        {"support.example.com", "support.example.com", 443,
         "wss://support.example.com/ws/support?role=viewer&id=123456789"},
        {"localhost:8443", "localhost", 8443,
         "wss://localhost:8443/ws/support?role=viewer&id=123456789"},
        {"192.0.2.7:1", "192.0.2.7", 1, "wss://192.0.2.7:1/ws/support?role=viewer&id=123456789"},
        {"[2001:db8::1]", "2001:db8::1", 443,
         "wss://[2001:db8::1]/ws/support?role=viewer&id=123456789"},
        {"[::1]:65535", "::1", 65535, "wss://[::1]:65535/ws/support?role=viewer&id=123456789"},
        {"a-b.c9.example.", "a-b.c9.example.", 443,
         "wss://a-b.c9.example./ws/support?role=viewer&id=123456789"},
        {"host:00443", "host", 443, "wss://host:443/ws/support?role=viewer&id=123456789"},
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.text);
        auto s = parse_support_server(c.text);
        ASSERT_TRUE(s.has_value()) << s.error();
        EXPECT_EQ(s->host, c.host);
        EXPECT_EQ(s->port, c.port);
        EXPECT_EQ(support_url(*s, "123456789"), c.url);
    }
    // Covers ports outside 1 to 65535, wildcard addresses, dotted numbers that are no full IPv4
    // address, malformed labels, and characters such as '/', '?', '#' and '@' that would shift
    // where the host ends in the URL.
    for (const char* bad :
         {"",        ":443",    "host:",      "host:0",     "host:65536",  "host:123456",
          "host:-1", "host:1a", "[::1]x",     "[::]:443",   "[zz]",        "0.0.0.0",
          "1.2.3",   "a..b",    "-a.example", "a-.example", "a_b.example", "ex ample",
          "h/x",     "h?x",     "h#x",        "u@h",        "h\\x",        "h%2F",
          "wss://h", "h:443/x"}) {
        EXPECT_FALSE(parse_support_server(bad).has_value()) << bad;
    }
    // 64 characters is one more than a DNS label may have; substr(1) leaves 63, the longest
    // accepted.
    std::string long_label(64, 'a');
    EXPECT_FALSE(parse_support_server(long_label + ".example").has_value());
    EXPECT_TRUE(parse_support_server(long_label.substr(1) + ".example").has_value());
}

TEST(SupportUrl, SupportIdsAndEncoding) {
    EXPECT_TRUE(check_support_id("123456789").has_value());
    EXPECT_TRUE(check_support_id("000000000").has_value());
    // Several of these are nine characters long, such as "1234 6789" and "12345678\n", so a length
    // check alone would not pass the test.
    for (const char* bad :
         {"", "12345678", "1234567890", "1234 6789", "12345678\n", "+23456789", "x23456789"}) {
        auto r = check_support_id(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error(), "Invalid support ID: expected 9 digits");
    }
    EXPECT_EQ(percent_encode("azAZ09-._~"), "azAZ09-._~");
    // Escaping works on bytes: the two UTF-8 bytes of one accented letter become two escapes, and
    // '%' itself becomes %25.
    EXPECT_EQ(percent_encode("a b&c=d/e?f#g%h\xC3\xA9"), "a%20b%26c%3Dd%2Fe%3Ff%23g%25h%C3%A9");
    EXPECT_EQ(support_target("123456789"), "/ws/support?role=viewer&id=123456789");
}

TEST(SupportUrl, DefaultServerFollowsTheEnvironment) {
    const char* saved = std::getenv("VUZERUDUZE_SUPPORT");
    // Copied before the first change to the environment, because setenv and unsetenv may
    // invalidate the text getenv returned.
    std::string saved_value = saved ? saved : "";
    ::unsetenv("VUZERUDUZE_SUPPORT");
    const std::string built_in = default_support_server();
    EXPECT_FALSE(built_in.empty());
    EXPECT_TRUE(parse_support_server(built_in).has_value()) << built_in;
    ::setenv("VUZERUDUZE_SUPPORT", "", 1);
    // A variable that is set but empty counts as unset.
    EXPECT_EQ(default_support_server(), built_in);
    ::setenv("VUZERUDUZE_SUPPORT", "support.example.net:8443", 1);
    EXPECT_EQ(default_support_server(), "support.example.net:8443");
    // The null check keeps "was unset" apart from "was empty". The checks above are EXPECT, not
    // ASSERT, so a failing one still reaches this restore.
    if (saved)
        ::setenv("VUZERUDUZE_SUPPORT", saved_value.c_str(), 1);
    else
        ::unsetenv("VUZERUDUZE_SUPPORT");
}

}  // namespace
}  // namespace vz::network
