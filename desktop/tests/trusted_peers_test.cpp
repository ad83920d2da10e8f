/*
 * Checks how the trusted peers store is written to disk, read back, changed in memory and driven
 * through the command functions. The file tests put bytes or a store at a path in a temporary
 * directory, run load or save, then compare the result with golden text, an expected store and the
 * captured log records. The upsert test works purely in memory, while the command tests start from
 * a store holding one peer and look at the returned JSON, the store and the file together. Log
 * capture is part of the checks, so tests that count records clear it just before the call they
 * measure.
 */
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "desktop/commands/trusted_peers_commands.hpp"
#include "desktop/tests/settings_test_support.hpp"
#include "desktop/trusted_peers.hpp"
#include "tests/support/process.hpp"

namespace {
namespace fs = std::filesystem;
using vz::desktop::PeerRole;
using vz::desktop::TrustedPeer;
using vz::desktop::TrustedPeersStore;
using vz::json::Json;
using namespace vz::test_stores;
namespace cmd = vz::desktop::commands;

constexpr std::string_view kTrustedPeersTarget = "vuzeruduze_desktop::trusted_peers";

class TrustedPeersFile : public ::testing::Test {
  protected:
    // Must stay declared before path, whose initializer calls dir.path(); members are initialized
    // in declaration order.
    vz::testing::TempDir dir;
    fs::path path = fs::path(dir.path()) / "trusted_peers.json";
    LogCapture logs;

    // Loads the file and checks the count twice, in the log record and in the returned store.
    // Clearing the capture first keeps records from earlier loads or saves out of the single-line
    // check. EXPECT macros are used because the ASSERT ones return without a value and cannot
    // compile in a function that returns a store. They carry on after a failure, so lines[0] needs
    // the emptiness guard.
    TrustedPeersStore load_expecting_count(std::size_t count) {
        logs.clear();
        auto store = vz::desktop::load_trusted_peers(path);
        auto lines = logs.with_message("loaded trusted peers");
        EXPECT_EQ(lines.size(), 1u);
        if (!lines.empty()) {
            EXPECT_EQ(lines[0].level, vz::log::Level::Debug);
            EXPECT_EQ(lines[0].target, kTrustedPeersTarget);
            EXPECT_EQ(field(lines[0], "count"), std::to_string(count));
        }
        EXPECT_EQ(store.peers.size(), count);
        return store;
    }
};

TEST_F(TrustedPeersFile, EmptyAndOnePeerStoresAreWrittenByteForByte) {
    ASSERT_TRUE(vz::desktop::save_trusted_peers(TrustedPeersStore{}, path).has_value());
    EXPECT_EQ(read_file(path), golden("trusted_peers_empty.json"));
    auto saved = logs.with_message("saved trusted peers");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].level, vz::log::Level::Debug);
    EXPECT_EQ(field(saved[0], "count"), "0");

    // The name mixes a quote, a newline, a control byte and a non-ASCII letter, so the golden file
    // pins how each is written. UINT64_MAX as last_seen would not survive a trip through a double
    // or a signed 64-bit integer, which the reload at the end would reveal.
    TrustedPeersStore one;
    one.peers.emplace(kSampleFingerprint, TrustedPeer{"Desk \"B\"\n\x01 ü", 1765000000000,
                                                      UINT64_MAX, PeerRole::ViewOnly});
    ASSERT_TRUE(vz::desktop::save_trusted_peers(one, path).has_value());
    EXPECT_EQ(read_file(path), golden("trusted_peers_one.json"));
    EXPECT_EQ(load_expecting_count(1).peers, one.peers);
}

TEST_F(TrustedPeersFile, MissingFileStartsEmptyWithTheDebugLineAndBinaryOneAsCorrupt) {
    // The missing case has to run first, since the second pass creates the file and nothing
    // removes it.
    for (bool present : {false, true}) {
        SCOPED_TRACE(present ? "not UTF-8" : "missing");
        // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is a plain "(" and not a continuation
        // byte, so the text cannot be decoded even though its JSON structure is well formed.
        if (present) write_file(path, "{\"peers\":{\"\xC3\x28\":{}}}");
        logs.clear();
        EXPECT_TRUE(vz::desktop::load_trusted_peers(path).peers.empty());
        auto records = logs.ours();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].message,
                  present ? "corrupted trusted peers file, starting fresh: not UTF-8 text"
                          : "no trusted peers file, starting fresh");
        EXPECT_EQ(records[0].level, present ? vz::log::Level::Warn : vz::log::Level::Debug);
        // Loading neither creates a missing file nor deletes an unreadable one.
        EXPECT_EQ(fs::exists(path), present);
    }
}

// The loader's accepted forms.
TEST_F(TrustedPeersFile, RecordsWithoutRoleExtraKeysArraysAndRepeatedFingerprints) {
    write_file(path, R"( {"peers": {
        "a": {"name": "no role", "first_seen": 1, "last_seen": 2},
        "b": {"last_seen": 4, "role": "admin", "first_seen": 3, "name": "", "extra": {"k": [1]}},
        "c": ["array form", 5, 6],
        "d": ["array with role", 7, 8, "viewonly"],
        "e": {"name": "unit variant", "first_seen": 9, "last_seen": 10, "role": {"viewonly": null}},
        "a": {"name": "later record", "first_seen": 11, "last_seen": 12, "role": "viewonly"}
      }, "version": 7} )");
    // Six entries are in the file but "a" occurs twice, and the later record replaces the earlier
    // one whole, leaving five peers.
    auto store = load_expecting_count(5);
    EXPECT_EQ(store.peers.at("a"), (TrustedPeer{"later record", 11, 12, PeerRole::ViewOnly}));
    EXPECT_EQ(store.peers.at("b"), (TrustedPeer{"", 3, 4, PeerRole::Admin}));
    // Array records are read by position as name, first_seen, last_seen and an optional role. With
    // three elements the role falls back to Operator, as it does for an object without the key.
    EXPECT_EQ(store.peers.at("c"), (TrustedPeer{"array form", 5, 6, PeerRole::Operator}));
    EXPECT_EQ(store.peers.at("d"), (TrustedPeer{"array with role", 7, 8, PeerRole::ViewOnly}));
    EXPECT_EQ(store.peers.at("e").role, PeerRole::ViewOnly);

    // The next save writes "role" for every record and drops the unknown keys.
    ASSERT_TRUE(vz::desktop::save_trusted_peers(store, path).has_value());
    // Read before the reload so the checks below look at exactly what the save wrote.
    const std::string text = read_file(path);
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_EQ(text.find("version"), std::string::npos);
    auto reread = load_expecting_count(5);
    EXPECT_EQ(reread.peers, store.peers);
    // The record read from an array comes back as an object with its default role spelled out. The
    // line breaks and indentation inside the raw string are part of the expected bytes, so
    // reformatting this literal changes what the test demands.
    EXPECT_NE(text.find(R"("name": "array form",
      "first_seen": 5,
      "last_seen": 6,
      "role": "operator")"),
              std::string::npos);
}

TEST_F(TrustedPeersFile, RefusedFilesStartEmptyWithTheWarnLine) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string reason;
    };
    const std::string ok_record = R"({"name": "n", "first_seen": 1, "last_seen": 2})";
    // Each row pairs file contents with a fragment the warning must contain, not the full message.
    // The "time beyond u64" row uses 18446744073709551616, one more than the largest 64-bit
    // unsigned value, and is therefore reported as a floating point number instead of an integer.
    // A single bad record makes the whole load come back empty; there is no partial result.
    const std::vector<Case> cases = {
        {"no peers key", R"({"other": {}})", "missing field `peers`"},
        {"peers twice", R"({"peers": {}, "peers": {}})", "duplicate field `peers`"},
        {"key twice in a record",
         R"({"peers": {"a": {"name": "n", "name": "m", "first_seen": 1, "last_seen": 2}}})",
         "duplicate field `name`"},
        {"no last_seen", R"({"peers": {"a": {"name": "n", "first_seen": 1}}})",
         "missing field `last_seen`"},
        {"role in capitals",
         R"({"peers": {"a": {"name": "n", "first_seen": 1, "last_seen": 2, "role": "Admin"}}})",
         "unknown variant `Admin`"},
        {"unknown role",
         R"({"peers": {"a": {"name": "n", "first_seen": 1, "last_seen": 2, "role": "owner"}}})",
         "unknown variant `owner`"},
        {"null role",
         R"({"peers": {"a": {"name": "n", "first_seen": 1, "last_seen": 2, "role": null}}})",
         "invalid type: null"},
        {"negative time", R"({"peers": {"a": {"name": "n", "first_seen": -1, "last_seen": 2}}})",
         "invalid value: integer `-1`, expected u64"},
        {"time beyond u64",
         R"({"peers": {"a": {"name": "n", "first_seen": 18446744073709551616, "last_seen": 2}}})",
         "invalid type: floating point"},
        {"peers not a map", R"({"peers": []})", "invalid type: sequence, expected a map"},
        {"array record too short", R"({"peers": {"a": ["n", 1]}})",
         "invalid length 2, expected struct TrustedPeer with 4 elements"},
        {"top level not a record", R"("peers")", "expected struct TrustedPeersStore"},
        {"byte-order mark", "\xEF\xBB\xBF{\"peers\": {}}", "byte-order mark"},
        {"trailing text", R"({"peers": {}} {})", "parse error"},
        {"empty file", "", "parse error"},
        {"not JSON", "peers", "parse error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        write_file(path, c.bytes);
        EXPECT_TRUE(vz::desktop::load_trusted_peers(path).peers.empty());
        auto records = logs.ours();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, vz::log::Level::Warn);
        EXPECT_EQ(records[0].target, kTrustedPeersTarget);
        EXPECT_TRUE(
            records[0].message.starts_with("corrupted trusted peers file, starting fresh: "))
            << records[0].message;
        EXPECT_NE(records[0].message.find(c.reason), std::string::npos) << records[0].message;
        // A refused load leaves the file's bytes as they were, so its contents can still be
        // recovered afterwards.
        EXPECT_EQ(read_file(path), c.bytes);
    }
}

TEST_F(TrustedPeersFile, CorruptFileIsKeptAsideByTheFirstSave) {
    // The record lacks last_seen, so the load below is refused and returns an empty store while
    // this text stays on disk.
    const std::string broken = R"({"peers": {"a": {"name": "n", "first_seen": 1}}})";
    write_file(path, broken);
    auto store = vz::desktop::load_trusted_peers(path);
    vz::desktop::upsert_trusted_peer(store, std::string(kSampleFingerprint), "10.0.0.2:50000");
    ASSERT_TRUE(vz::desktop::save_trusted_peers(store, path).has_value());
    // The operator += appends to the file name without a separator, giving
    // trusted_peers.json.corrupt beside the original; /= would name a child of it. It acts on a
    // temporary copy, so path still refers to the live file for the reload.
    EXPECT_EQ(read_file(fs::path(path) += ".corrupt"), broken);
    EXPECT_TRUE(vz::desktop::load_trusted_peers(path).is_trusted(kSampleFingerprint));
}

TEST(TrustedPeers, UpsertNamesANewPeerAndAKnownOneKeepsItsNameRoleAndFirstSeen) {
    TrustedPeersStore store;
    // A first admission stores the given text as the name, sets both times to 1000 and assigns
    // Operator. Later calls for the same fingerprint move last_seen alone, even when the passed
    // name differs or is empty.
    vz::desktop::upsert_trusted_peer_at(store, "fp", "10.0.0.2:5000", 1000);
    EXPECT_EQ(store.peers.at("fp"), (TrustedPeer{"10.0.0.2:5000", 1000, 1000, PeerRole::Operator}));
    store.peers.at("fp").name = "office laptop";
    store.peers.at("fp").role = PeerRole::Admin;
    // Admitted again, from another address and with no name at all.
    vz::desktop::upsert_trusted_peer_at(store, "fp", "10.0.0.3:6000", 2000);
    EXPECT_EQ(store.peers.at("fp"), (TrustedPeer{"office laptop", 1000, 2000, PeerRole::Admin}));
    vz::desktop::upsert_trusted_peer_at(store, "fp", "", 3000);
    EXPECT_EQ(store.peers.at("fp"), (TrustedPeer{"office laptop", 1000, 3000, PeerRole::Admin}));

    EXPECT_TRUE(store.is_trusted("fp"));
    EXPECT_FALSE(store.is_trusted("FP"));  // exact bytes
    EXPECT_EQ(store.name_of("fp"), "office laptop");
    EXPECT_EQ(store.name_of("other"), std::nullopt);
    EXPECT_EQ(store.role_of("fp"), PeerRole::Admin);

    // This overload takes no time argument and reads the clock itself, so the test brackets the
    // call and accepts a first_seen anywhere from before to after, both ends included.
    const uint64_t before = static_cast<uint64_t>(vz::clock::unix_millis());
    vz::desktop::upsert_trusted_peer(store, "new", "n");
    const uint64_t after = static_cast<uint64_t>(vz::clock::unix_millis());
    EXPECT_GE(store.peers.at("new").first_seen, before);
    EXPECT_LE(store.peers.at("new").first_seen, after);
}

// --- commands ---

class TrustedPeersCommands : public ::testing::Test {
  protected:
    vz::testing::TempDir dir;
    fs::path path = fs::path(dir.path()) / "trusted_peers.json";
    TrustedPeersStore store;
    LogCapture logs;

    // Seeds the store in memory without saving it, so path does not exist when a test begins.
    // Tests rely on that to tell whether a command wrote anything.
    void SetUp() override {
        store.peers.emplace(kSampleFingerprint,
                            TrustedPeer{"10.0.0.2:5000", 10, 20, PeerRole::Operator});
    }
};

TEST_F(TrustedPeersCommands, GetTrustedPeersListsEveryPeerWithItsRoleText) {
    EXPECT_EQ(vz::json::dump_compact(cmd::get_trusted_peers(TrustedPeersStore{})), "[]");
    store.peers.emplace("x", TrustedPeer{"y", 1, 2, PeerRole::ViewOnly});
    Json list = cmd::get_trusted_peers(store);
    ASSERT_EQ(list.size(), 2u);
    // Entries are matched by fingerprint because the test makes no promise about list order.
    // Comparing the compact dump for "x" does fix the order of the fields within an entry.
    for (const auto& item : list) {
        if (item["fingerprint"] == "x") {
            EXPECT_EQ(
                vz::json::dump_compact(item),
                R"({"fingerprint":"x","name":"y","first_seen":1,"last_seen":2,"role":"viewonly"})");
        } else {
            EXPECT_EQ(item["fingerprint"], kSampleFingerprint);
            EXPECT_EQ(item["role"], "operator");
        }
    }
}

TEST_F(TrustedPeersCommands, RemoveAnswersWhetherAPeerWentAndWritesOnlyThen) {
    EXPECT_EQ(cmd::remove_trusted_peer(store, path, "unknown"), Json(false));
    // Removing an unknown fingerprint changes nothing, so no save takes place and the file is
    // still absent.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(cmd::remove_trusted_peer(store, path, kSampleFingerprint), Json(true));
    EXPECT_TRUE(store.peers.empty());
    // Removing the last peer still writes the file, now holding an empty store.
    EXPECT_EQ(read_file(path), golden("trusted_peers_empty.json"));
    EXPECT_EQ(cmd::remove_trusted_peer(store, path, kSampleFingerprint), Json(false));
}

TEST_F(TrustedPeersCommands, RemoveStillSucceedsWhenTheFileCannotBeWritten) {
    // A directory occupying the file's path makes the save fail. The command still answers true
    // and the peer is gone from memory, so its answer reports the removal and not the write.
    fs::create_directory(path);
    EXPECT_EQ(cmd::remove_trusted_peer(store, path, kSampleFingerprint), Json(true));
    EXPECT_TRUE(store.peers.empty());
}

TEST_F(TrustedPeersCommands, SetPeerRoleAcceptsTheRoleWordsInAnyCase) {
    // Letter case is ignored, and view-only may be written joined, with an underscore or with a
    // hyphen. The store carries over between rows, so a row starts from the role its predecessor
    // set.
    const std::vector<std::pair<std::string, PeerRole>> words = {
        {"admin", PeerRole::Admin},        {"ADMIN", PeerRole::Admin},
        {"Operator", PeerRole::Operator},  {"viewonly", PeerRole::ViewOnly},
        {"View_Only", PeerRole::ViewOnly}, {"VIEW-ONLY", PeerRole::ViewOnly},
        {"operator", PeerRole::Operator},
    };
    for (const auto& [word, role] : words) {
        SCOPED_TRACE(word);
        logs.clear();
        auto r = cmd::set_peer_role(store, path, kSampleFingerprint, std::string_view(word));
        ASSERT_TRUE(r.has_value()) << r.error().message;
        // Success carries a JSON null as its value; failures travel in the error side of the
        // result.
        EXPECT_TRUE(r->is_null());
        EXPECT_EQ(store.peers.at(std::string(kSampleFingerprint)).role, role);
        EXPECT_EQ(store.peers.at(std::string(kSampleFingerprint)).last_seen,
                  20u);  // only the role changes
        EXPECT_EQ(vz::desktop::load_trusted_peers(path).role_of(kSampleFingerprint),
                  role);  // survives a restart
        auto lines = logs.with_message("peer role updated");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].target, "vuzeruduze_desktop::commands");
        EXPECT_EQ(lines[0].level, vz::log::Level::Info);
        EXPECT_EQ(field(lines[0], "fingerprint"), kSampleFingerprint);
        // The log holds the text of the parsed role and not the word as typed, so "VIEW-ONLY" and
        // "viewonly" are logged alike.
        EXPECT_EQ(field(lines[0], "role"), vz::desktop::role_text(role));
    }
}

TEST_F(TrustedPeersCommands, SetPeerRoleRefusals) {
    struct Case {
        std::string fingerprint;
        std::string role;
        std::string error;
    };
    // The error repeats the input unchanged: " admin" is not trimmed, which is why its message has
    // two spaces after the colon. The bytes C4 B0 encode a dotted capital I, which must not be
    // folded to a plain "i" and accepted as "admin". A space is not a separator either, unlike the
    // underscore and hyphen forms.
    const std::vector<Case> cases = {
        {std::string(kSampleFingerprint), " admin", "unknown role:  admin"},
        {std::string(kSampleFingerprint), "Owner", "unknown role: Owner"},
        {std::string(kSampleFingerprint), "", "unknown role: "},
        {std::string(kSampleFingerprint), "view only", "unknown role: view only"},
        {std::string(kSampleFingerprint), "adm\xC4\xB0n", "unknown role: adm\xC4\xB0n"},
        {"nobody", "admin", "peer not found: nobody"},
        {"nobody", "root", "unknown role: root"},  // the role is checked first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.role);
        auto r = cmd::set_peer_role(store, path, c.fingerprint, std::string_view(c.role));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.error);
    }
    // After the whole run of refusals there is still no file, no role change from the seeded
    // Operator and no update record.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(store.peers.at(std::string(kSampleFingerprint)).role, PeerRole::Operator);
    EXPECT_TRUE(logs.with_message("peer role updated").empty());
}

}  // namespace
