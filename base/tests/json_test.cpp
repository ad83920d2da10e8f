/*
 * Pins down which JSON texts are refused, what survives parsing, and how a wrong field becomes an
 * error text. Texts are parsed into a Json value, which is either dumped again to compare order
 * and layout or handed to ObjectReader for access by field name. Parser refusals are matched by a
 * fragment of the message, while the reader's messages are compared whole, so rewording those
 * breaks the tests.
 */
#include <gtest/gtest.h>

#include "base/json.hpp"

using vz::json::Json;
using vz::json::ObjectReader;
using vz::json::parse_strict;

TEST(StrictJson, Refusals) {
    struct Case {
        std::string text;
        std::string error_contains;
    };
    // A repeated field is refused at inner levels as well as at the top, and a second value after
    // a complete one is as much an error as a text that stops early.
    const Case cases[] = {
        {"\xEF\xBB\xBF{}", "byte-order mark"},
        {R"({"a":1,"a":2})", "duplicate field `a`"},
        {R"({"outer":{"k":1,"k":1}})", "duplicate field `k`"},
        {R"({"a":1} x)", "parse error"},
        {R"({"a":1}{})", "parse error"},
        {"", "parse error"},
        {"{", "parse error"},
        {"nul", "parse error"},
        {std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded"},
        {[] {
             // 64 arrays around 65 objects make 129 levels, as many as the plain brackets above,
             // so arrays and objects must count towards one common limit.
             std::string t(64, '[');
             for (int i = 0; i < 65; ++i) t += R"({"k":)";
             return t + "1" + std::string(65, '}') + std::string(64, ']');
         }(),
         "recursion limit exceeded"},
        // Far deeper than any stack could take by recursion, and never closed.
        {R"({"id":)" + std::string(120000, '['), "recursion limit exceeded"},
    };
    for (const auto& c : cases) {
        auto r = parse_strict(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_NE(r.error().message.find(c.error_contains), std::string::npos)
            << c.text << " -> " << r.error().message;
    }
}

TEST(StrictJson, AcceptsAndKeepsOrderAndKinds) {
    // The keys are deliberately out of alphabetical order, so a parser that sorted them would fail
    // the comparison. The blanks around the value are not kept.
    auto r = parse_strict(R"(  {"z":1,"a":[1,-2,3.5,"x",null,true],"m":{"b":{},"a":[]}} )");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(vz::json::dump_compact(*r),
              R"({"z":1,"a":[1,-2,3.5,"x",null,true],"m":{"b":{},"a":[]}})");
    // The dump prints 1 the same way whether it is stored as signed or unsigned, so the number
    // kinds need checks of their own.
    EXPECT_TRUE((*r)["a"][0].is_number_unsigned());
    EXPECT_TRUE((*r)["a"][1].is_number_integer());
    // Same key in sibling objects is fine.
    EXPECT_TRUE(parse_strict(R"([{"a":1},{"a":2}])").has_value());
}

TEST(StrictJson, NestingUpToTheLimitIsRead) {
    auto r = parse_strict(std::string(vz::json::kMaxNesting, '[') +
                          std::string(vz::json::kMaxNesting, ']'));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // Each level adds one opening and one closing bracket and the compact form has no blanks,
    // hence twice the limit.
    EXPECT_EQ(vz::json::dump_compact(*r).size(), 2u * vz::json::kMaxNesting);
}

TEST(StrictJson, NotingDuplicatesReportsTheFirstRepeatsPath) {
    struct Case {
        std::string text;
        std::vector<std::string> path;
    };
    // The path leads to the repeat that comes first in the text: in the third case `c` repeats
    // inside `b` before `a` repeats in `args`. An array element adds an empty step, as in the last
    // case.
    const Case cases[] = {
        {R"({"id":1,"args":{"a":1}})", {}},
        {R"({"id":1,"id":2})", {"id"}},
        {R"({"id":1,"args":{"a":1,"b":{"c":1,"c":2},"a":3}})", {"args", "b", "c"}},
        {R"({"args":{"list":[{"k":1,"k":2}]}})", {"args", "list", "", "k"}},
    };
    for (const auto& c : cases) {
        // Starting with an old entry shows that the call clears the path even when it finds no
        // repeat.
        std::vector<std::string> path{"stale"};
        auto r = vz::json::parse_noting_duplicates(c.text, path);
        ASSERT_TRUE(r.has_value()) << c.text;
        EXPECT_EQ(path, c.path) << c.text;
    }
    std::vector<std::string> path;
    // Repeats are tolerated here but broken syntax is not: this text lacks its closing brace.
    EXPECT_FALSE(vz::json::parse_noting_duplicates(R"({"a":1,"a":2)", path).has_value());
}

TEST(StrictJson, PrettyFormIsTwoSpaceOrdered) {
    // Fields are expected in the order of insertion, and an empty object stays on one line.
    Json j;
    j["b"] = 1;
    j["a"] = Json::array({1, 2});
    j["c"] = Json::object();
    EXPECT_EQ(vz::json::dump_pretty(j), "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2\n  ],\n  \"c\": {}\n}");
}

// A reader holds on to its first error, so each block starts with a new one over the same object.
TEST(ObjectReader, MissingWrongTypeAndRange) {
    auto j = *parse_strict(R"({"port":70000,"name":5,"flag":true,"neg":-1})");
    {
        ObjectReader r(j);
        r.string("absent");
        EXPECT_EQ(r.error().message, "missing field `absent`");
    }
    {
        ObjectReader r(j);
        r.string("name");
        EXPECT_EQ(r.error().message, "invalid type: integer `5`, expected a string");
    }
    {
        ObjectReader r(j);
        // 70000 lies above the upper bound of 65535. The last argument supplies the type name
        // shown in the message.
        r.integer("port", 0, 65535, "u16");
        EXPECT_EQ(r.error().message, "invalid value: integer `70000`, expected u16");
    }
    {
        ObjectReader r(j);
        // This call takes no lower bound, yet -1 is refused as out of range and not as a wrong
        // type.
        r.unsigned_integer("neg", 0xFFFFFFFF, "u32");
        EXPECT_EQ(r.error().message, "invalid value: integer `-1`, expected u32");
    }
    {
        ObjectReader r(j);
        EXPECT_EQ(r.boolean("flag"), true);
        // An absent field with a default is not an error, so the reader is still ok after these
        // two calls.
        EXPECT_EQ(r.string_or("absent", "dflt"), "dflt");
        EXPECT_EQ(r.integer_or("absent", 7, 0, 10, "u8"), 7);
        EXPECT_TRUE(r.ok());
        r.string("name");
        r.string("absent");  // first refusal is kept
        EXPECT_EQ(r.error().message, "invalid type: integer `5`, expected a string");
    }
    {
        // A value that is not an object is refused on construction, before any field is asked for.
        Json arr = Json::array();
        ObjectReader r(arr);
        EXPECT_EQ(r.error().message, "invalid type: sequence, expected a map");
    }
}
