/*
 * Checks the record for unattended access through its whole life: written to disk, loaded back,
 * refused when damaged, and changed by setting or clearing a password. The file tests each work on
 * a path in a temporary folder and compare either raw bytes or whole records, so a change in
 * format or defaults shows up. Loading never reports failure to the caller: it falls back to the
 * default record and logs a warning, which one test observes through the log. The remaining tests
 * need no file and cover password hashing and the decision to accept automatically.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/file.hpp"
#include "base/log.hpp"
#include "core/unattended.hpp"
#include "tests/support/process.hpp"

namespace {
namespace fs = std::filesystem;
using vz::core::UnattendedConfig;

// A failed read gives a marker text instead of ending the test, so the comparison at the caller
// fails and prints it.
std::string read_file(const fs::path& p) {
    auto r = vz::file::read_all(p);
    return r ? *r : std::string("<unreadable>");
}

// Binary mode keeps the bytes exactly as given, which matters for the byte-order mark and the
// invalid UTF-8 written below.
void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// An empty string passes too, so callers check the length first.
bool is_lower_hex(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

class UnattendedFile : public ::testing::Test {
protected:
    // Has to stay above `path`, whose initialiser reads it; members are initialised in the order
    // they are declared.
    vz::testing::TempDir dir;
    fs::path path = fs::path(dir.path()) / "unattended.json";
};

TEST_F(UnattendedFile, DisabledRecordIsWrittenByteForByteWithOwnerOnlyMode) {
    UnattendedConfig c;
    // A password is set first so that disable() has something to clear. The result must then match
    // the same stored file as a record that never had one.
    ASSERT_TRUE(c.set_password("secret-pass").has_value());
    c.disable();
    ASSERT_TRUE(vz::core::save_unattended_config(c, path).has_value());
    EXPECT_EQ(read_file(path), read_file(fs::path(VZ_SOURCE_DIR) / "core/tests/golden/unattended_disabled.json"));
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permissions: read and write for the
    // owner, nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The default record has the same six lines.
    ASSERT_TRUE(vz::core::save_unattended_config(UnattendedConfig{}, path).has_value());
    EXPECT_EQ(read_file(path), read_file(fs::path(VZ_SOURCE_DIR) / "core/tests/golden/unattended_disabled.json"));
}

TEST_F(UnattendedFile, MissingFileGivesTheDefaultAndWritesNothing) {
    EXPECT_EQ(vz::core::load_unattended_config(path), UnattendedConfig{});
    EXPECT_TRUE(UnattendedConfig{}.auto_accept_trusted);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(UnattendedFile, AcceptedFormsLoadAsWritten) {
    // The expected records list enabled, password hash, salt and the auto-accept switch, in that
    // order. An object may give its keys in any order and carry unknown ones such as "x"; an array
    // has to follow the record's own order. The hash is taken as plain text, so "not hex" loads
    // unchanged.
    const std::vector<std::pair<std::string, UnattendedConfig>> cases = {
        {R"({"auto_accept_trusted": false, "salt": "s", "password_hash": "not hex", "enabled": true, "x": [{}]})",
         {true, "not hex", "s", false}},
        {R"( [true, "h", "", true] )", {true, "h", "", true}},
        {R"({"enabled": false, "password_hash": "", "salt": "", "auto_accept_trusted": false})", {false, "", "", false}},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        write_file(path, text);
        EXPECT_EQ(vz::core::load_unattended_config(path), expected);
    }
}

TEST_F(UnattendedFile, RefusedFilesGiveTheWholeDefaultWithTheWarnLine) {
    // Each text pairs with a part of the reason it is refused for. Most are valid JSON of the
    // wrong shape: a missing, repeated or wrongly typed field, or an array of the wrong length.
    // One bad field discards the whole record, so the good values beside it are not kept.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{}", "missing field `enabled`"},
        {R"({"enabled": true, "password_hash": "h", "salt": "s"})", "missing field `auto_accept_trusted`"},
        {R"({"enabled": true, "enabled": true, "password_hash": "h", "salt": "s", "auto_accept_trusted": false})",
         "duplicate field `enabled`"},
        {R"({"enabled": "true", "password_hash": "h", "salt": "s", "auto_accept_trusted": false})",
         "invalid type: string \"true\", expected a boolean"},
        {R"({"enabled": true, "password_hash": null, "salt": "s", "auto_accept_trusted": false})",
         "invalid type: null, expected a string"},
        {R"([true, "h", "s"])", "invalid length 3, expected struct UnattendedConfig with 4 elements"},
        {R"([true, "h", "s", false, 1])", "invalid length 5"},
        {"true", "expected struct UnattendedConfig"},
        {"\xEF\xBB\xBF{\"enabled\": true, \"password_hash\": \"h\", \"salt\": \"s\", \"auto_accept_trusted\": false}",
         "byte-order mark"},
        {R"({"enabled": true, "password_hash": "h", "salt": "s", "auto_accept_trusted": false} x)", "parse error"},
        {"", "parse error"},
    };
    std::vector<vz::log::Record> seen;
    // The most verbose filter lets every record through, so an unexpected extra line at any level
    // breaks the count of one.
    vz::log::set_filter(*vz::log::Filter::parse("trace"));
    // The observer holds a reference to `seen`, a local variable, so it has to be removed before
    // this test returns.
    int token = vz::log::add_observer([&](const vz::log::Record& r) { seen.push_back(r); });
    auto expect_one_warn = [&](const std::string& reason) {
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].level, vz::log::Level::Warn);
        EXPECT_EQ(seen[0].target, vz::core::kUnattendedTarget);
        EXPECT_EQ(seen[0].message, "corrupted unattended access file, using defaults: " + reason);
        // Emptied after every check, so the next case again expects exactly one record.
        seen.clear();
    };
    for (const auto& [text, reason] : cases) {
        SCOPED_TRACE(text);
        // Parsing directly supplies the full reason, which the warning from the load must then
        // repeat word for word. The parser itself logs nothing, or the count would be two.
        auto parsed = vz::core::parse_unattended_text(text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_NE(parsed.error().message.find(reason), std::string::npos) << parsed.error().message;
        write_file(path, text);
        EXPECT_EQ(vz::core::load_unattended_config(path), UnattendedConfig{});
        // Loading only reads: the refused file keeps its content.
        EXPECT_EQ(read_file(path), text);
        expect_one_warn(parsed.error().message);
    }
    // The byte 0xFF cannot occur in UTF-8. This case stands apart from the table because its
    // expected reason is written out here and not taken from the parser.
    write_file(path, "{\"enabled\": true, \"password_hash\": \"\xFF\", \"salt\": \"\", \"auto_accept_trusted\": true}");
    EXPECT_EQ(vz::core::load_unattended_config(path), UnattendedConfig{});
    expect_one_warn("not UTF-8 text");
    fs::remove(path);
    EXPECT_EQ(vz::core::load_unattended_config(path), UnattendedConfig{});
    vz::log::remove_observer(token);
    // The filter applies beyond this test, so the default is put back for those that run later.
    vz::log::set_filter(*vz::log::Filter::parse(vz::log::Filter::kDefault));
    EXPECT_TRUE(seen.empty()) << "no file is not worth a line";
}

TEST_F(UnattendedFile, CorruptFileIsKeptAsideBeforeTheNextSave) {
    write_file(path, "{\"enabled\": tru");
    auto c = vz::core::load_unattended_config(path);
    // Differs from the default, so the reload at the end can only match if it reads the newly
    // saved file and does not fall back again.
    c.auto_accept_trusted = false;
    ASSERT_TRUE(vz::core::save_unattended_config(c, path).has_value());
    // The suffix goes onto a temporary copy, giving "unattended.json.corrupt" beside the original,
    // and `path` itself stays as it is.
    EXPECT_EQ(read_file(fs::path(path) += ".corrupt"), "{\"enabled\": tru");
    EXPECT_EQ(vz::core::load_unattended_config(path), c);
}

TEST_F(UnattendedFile, SaveCreatesFoldersAndReportsTheSystemError) {
    const fs::path deep = fs::path(dir.path()) / "x" / "y" / "unattended.json";
    ASSERT_TRUE(vz::core::save_unattended_config(UnattendedConfig{}, deep).has_value());
    // A folder in the place of the file makes the save fail whatever rights the test runs with,
    // which a permission bit would not do for root.
    fs::create_directory(path);
    auto r = vz::core::save_unattended_config(UnattendedConfig{}, path);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().message.empty());
}

TEST(Unattended, SetPasswordStoresFreshSaltAndArgon2idHash) {
    UnattendedConfig c;
    c.auto_accept_trusted = false;
    ASSERT_TRUE(c.set_password("correct horse").has_value());
    EXPECT_TRUE(c.enabled);
    EXPECT_FALSE(c.auto_accept_trusted);  // only its own command changes it
    // Two hex digits per byte: 16 salt bytes give 32 characters and a 32-byte hash gives 64.
    ASSERT_EQ(c.salt.size(), 32u);
    ASSERT_EQ(c.password_hash.size(), 64u);
    EXPECT_TRUE(is_lower_hex(c.salt));
    EXPECT_TRUE(is_lower_hex(c.password_hash));

    // The stored hash is the Argon2id digest of exactly these salt bytes and password bytes.
    std::array<uint8_t, 16> salt{};
    // Turns the hex text back into bytes, two characters at a time: i = 1 reads characters 2 and
    // 3. The hash takes the raw salt bytes, not their text.
    for (std::size_t i = 0; i < 16; ++i) salt[i] = static_cast<uint8_t>(std::stoi(c.salt.substr(2 * i, 2), nullptr, 16));
    auto digest = vz::core::hash_unattended_password(salt, "correct horse");
    ASSERT_TRUE(digest.has_value());
    std::string hex;
    for (uint8_t b : *digest) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(hex, c.password_hash);
    auto other = vz::core::hash_unattended_password(salt, "correct horse ");
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(*other, *digest);  // no trimming

    // Same password again: new salt, new hash.
    UnattendedConfig again = c;
    ASSERT_TRUE(again.set_password("correct horse").has_value());
    EXPECT_NE(again.salt, c.salt);
    EXPECT_NE(again.password_hash, c.password_hash);
}

TEST(Unattended, HashDependsOnExactlySaltAndPassword) {
    std::array<uint8_t, 16> salt = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    auto a = vz::core::hash_unattended_password(salt, "pässwörd");
    auto b = vz::core::hash_unattended_password(salt, "pässwörd");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);  // the same in every run
    // Changes a single bit, 15 to 14, in the last byte, which shows that the salt counts up to its
    // end.
    salt[15] ^= 1;
    auto c = vz::core::hash_unattended_password(salt, "pässwörd");
    ASSERT_TRUE(c.has_value());
    EXPECT_NE(*a, *c);
}

TEST(Unattended, DisableForgetsThePasswordAndKeepsTheSwitch) {
    // The switch starts as false because the default is true; a disable() that reset the whole
    // record would be caught.
    UnattendedConfig c{true, std::string(64, 'a'), std::string(32, 'b'), false};
    c.disable();
    EXPECT_EQ(c, (UnattendedConfig{false, "", "", false}));
}

TEST(Unattended, AutoAcceptNeedsEveryCondition) {
    // All conditions hold here, and each refusal below takes away just one: the second argument,
    // enabled, the password hash or the switch.
    const UnattendedConfig armed{true, "h", "s", true};
    EXPECT_TRUE(vz::core::auto_accepts(armed, true));
    EXPECT_FALSE(vz::core::auto_accepts(armed, false));
    EXPECT_FALSE(vz::core::auto_accepts({false, "h", "s", true}, true));
    EXPECT_FALSE(vz::core::auto_accepts({true, "", "s", true}, true));
    EXPECT_FALSE(vz::core::auto_accepts({true, "h", "s", false}, true));
}

}  // namespace
