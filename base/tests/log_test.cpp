/*
 * Checks how directives choose a level for a target, how the environment variable gives way to the
 * default, and how records reach observers and become lines of text. Many tests query a Filter
 * directly, but the environment variable, the active filter and the installed logger belong to the
 * whole process. Tests that change the variable or the active filter therefore set them back
 * before they end.
 */
#include <gtest/gtest.h>

#include "base/log.hpp"

using vz::log::Filter;
using vz::log::Level;

namespace {
// A directive that does not parse is reported through EXPECT, since ASSERT cannot be used in a
// function that returns a value; Off is then merely something to return.
Level level(const char* directives, const char* target) {
    auto f = Filter::parse(directives);
    EXPECT_TRUE(f.has_value()) << directives;
    return f ? f->max_level_for(target) : Level::Off;
}
}  // namespace

TEST(LogFilter, DefaultDirective) {
    auto f = *Filter::parse(Filter::kDefault);
    EXPECT_EQ(f.max_level_for("vuzeruduze_core::session"), Level::Info);
    EXPECT_EQ(f.max_level_for("vuzeruduze"), Level::Info);
    EXPECT_EQ(f.max_level_for("ngtcp2"), Level::Warn);
}

// The name in a directive matches as a plain prefix, so `vuzeruduze` also covers
// `vuzeruduze_desktop`. The longest match wins whatever the order, as the two cases with swapped
// directives show. A bare level covers targets that nothing else matches, and without one they are
// off.
TEST(LogFilter, PrefixAndMostSpecificMatching) {
    struct Case {
        const char* directives;
        const char* target;
        Level expected;
    };
    const Case cases[] = {
        {"vuzeruduze_core=debug", "vuzeruduze_core::session", Level::Debug},
        {"vuzeruduze_core=debug", "vuzeruduze_desktop", Level::Off},
        {"vuzeruduze=warn,vuzeruduze_core::session=trace", "vuzeruduze_core::session", Level::Trace},
        {"vuzeruduze=warn,vuzeruduze_core::session=trace", "vuzeruduze_core::audio", Level::Warn},
        {"vuzeruduze_core::session=trace,vuzeruduze=warn", "vuzeruduze_core::session", Level::Trace},
        {"error,vuzeruduze_network=debug", "other::thing", Level::Error},
        {"debug", "anything", Level::Debug},
        {"vuzeruduze=off", "vuzeruduze_desktop", Level::Off},
        {"  vuzeruduze = INFO ", "vuzeruduze_desktop", Level::Info},
    };
    for (const auto& c : cases)
        EXPECT_EQ(level(c.directives, c.target), c.expected) << c.directives << " / " << c.target;
}

TEST(LogFilter, BadDirectiveMeansDefault) {
    // One bad part refuses the whole value. Had `vuzeruduze=info` been kept from the third text,
    // `gnutls` would be off; Warn shows that the complete default took over.
    for (const char* bad : {"vuzeruduze=loud", "=info", "vuzeruduze=info,what ever", "", "a=b=c"}) {
        EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
        setenv("VUZERUDUZE_LOG", bad, 1);
        auto f = Filter::from_env();
        EXPECT_EQ(f.max_level_for("vuzeruduze_desktop"), Level::Info) << bad;
        EXPECT_EQ(f.max_level_for("gnutls"), Level::Warn) << bad;
    }
    unsetenv("VUZERUDUZE_LOG");
    EXPECT_EQ(Filter::from_env().max_level_for("vuzeruduze_x"), Level::Info);
}

TEST(LogFilter, ValidValueReplacesDefaultCompletely) {
    setenv("VUZERUDUZE_LOG", "vuzeruduze_network=trace", 1);
    auto f = Filter::from_env();
    // The filter is already built, so the variable can go before the checks and does not reach
    // later tests.
    unsetenv("VUZERUDUZE_LOG");
    EXPECT_EQ(f.max_level_for("vuzeruduze_network::quic"), Level::Trace);
    // Nothing of the default survives: other targets are off.
    EXPECT_EQ(f.max_level_for("vuzeruduze_desktop"), Level::Off);
    EXPECT_EQ(f.max_level_for("other"), Level::Off);
}

TEST(Log, ObserversSeeFilteredRecordsWithFields) {
    vz::log::set_filter(*Filter::parse("vuzeruduze=info"));
    std::vector<vz::log::Record> seen;
    // The observer copies each record because the checks run after the logging calls have
    // returned.
    int token = vz::log::add_observer([&](const vz::log::Record& r) { seen.push_back(r); });
    vz::log::info("vuzeruduze_desktop", "device identity ready", {{"fingerprint", "ab:cd"}, {"n", 3}});
    vz::log::debug("vuzeruduze_desktop", "hidden");
    vz::log::warn("other", "hidden too");
    // The observer refers to the local vector, so it must be removed before the test can return.
    // The first ASSERT, which may return early, therefore comes after this call and after the
    // filter is restored.
    vz::log::remove_observer(token);
    vz::log::set_filter(*Filter::parse(Filter::kDefault));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, "device identity ready");
    EXPECT_EQ(seen[0].target, "vuzeruduze_desktop");
    ASSERT_EQ(seen[0].fields.size(), 2u);
    EXPECT_EQ(seen[0].fields[0].key, "fingerprint");
    EXPECT_EQ(seen[0].fields[0].value, "ab:cd");
    // Field values are kept as text, so the number 3 arrives as "3".
    EXPECT_EQ(seen[0].fields[1].value, "3");
}

// The first call must succeed, so nothing may install a logger earlier in the same process.
TEST(Log, SecondInstallFails) {
    EXPECT_TRUE(vz::log::install(*Filter::parse(Filter::kDefault)));
    EXPECT_FALSE(vz::log::install(*Filter::parse(Filter::kDefault)));
}

TEST(Log, LinesShowControlCharactersAsEscapes) {
    struct Case {
        const char* text;
        const char* shown;
    };
    // A raw line break would let a text pass for a second log line, as in the forged case. Bytes
    // C2 85 are the single control U+0085 and give one escape, not two, while a backslash stays
    // single.
    const Case cases[] = {
        {"plain text, ünïcode and a \\ stay", "plain text, ünïcode and a \\ stay"},
        {"pc\n2026-12-17T08:00:00Z  INFO forged", "pc\\n2026-12-17T08:00:00Z  INFO forged"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {"\x1b[31mred\x7f\x01", "\\x1b[31mred\\x7f\\x01"},
        {"next\xC2\x85line", "next\\u{85}line"},
    };
    for (const auto& c : cases) {
        // The same text serves as target, message, field key and field value, so one comparison
        // covers the escaping in all four places.
        const vz::log::Record r{Level::Info, c.text, c.text, {{c.text, c.text}}};
        EXPECT_EQ(vz::log::render_line(r),
                  fmt::format("{0}: {0} {0}={0}", std::string_view(c.shown)))
            << c.text;
    }
}
