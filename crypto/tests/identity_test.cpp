/*
 * Tests the device identity file from first creation to reload, along with the fingerprint format.
 * Each fixture test points HOME and XDG_CONFIG_HOME into a temporary folder, so the per-user key
 * and the identity file are separate and can be broken one at a time. The tests then call
 * load_or_create_identity and compare the returned keys, the exact file text, the permissions and
 * the captured log records. Moving XDG_CONFIG_HOME in mid-test plays the part of another user or a
 * lost key. Damaged files must be refused without being changed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "crypto/identity.hpp"
#include "crypto/noise.hpp"
#include "crypto/protect.hpp"
#include "tests/support/process.hpp"

using namespace vz::crypto;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as empty text.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// 32 distinct, predictable bytes in steps of 3, wrapping at 256: seq(1) runs 1, 4, 7 up to 94, and
// seq(200) passes 255 and ends at 37. Different starts make it obvious if the secret and public
// keys get swapped.
std::vector<uint8_t> seq(uint8_t start) {
    std::vector<uint8_t> v(32);
    for (size_t i = 0; i < 32; ++i) v[i] = static_cast<uint8_t>(start + i * 3);
    return v;
}

// The pretty-printed array lines of 32 bytes, as the file lays them out.
std::string array_lines(const std::vector<uint8_t>& b) {
    std::string s = "[\n";
    for (size_t i = 0; i < b.size(); ++i)
        s += "    " + std::to_string(b[i]) + (i + 1 < b.size() ? ",\n" : "\n");
    return s + "  ]";
}

// The unprotected form, with the secret as a number array. There is no newline at the end, which
// matters to the tests that compare whole files.
std::string plain_document(const std::vector<uint8_t>& secret, const std::vector<uint8_t>& pub) {
    return "{\n  \"secret_key\": " + array_lines(secret) +
           ",\n  \"public_key\": " + array_lines(pub) + "\n}";
}

// Takes int and not uint8_t so that the damaged-file tests can write values outside a byte, such
// as 256 and -1.
std::string json_array(const std::vector<int>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
    return s + "]";
}

// Each test gets its own data folder and its own per-user configuration folder.
class Identity : public ::testing::Test {
  protected:
    // The real environment is saved before it is changed, so TearDown can put it back for the
    // tests that follow in this process. HOME is redirected as well, because the key folder falls
    // back to it.
    void SetUp() override {
        saved_home_ = getenv_opt("HOME");
        saved_xdg_ = getenv_opt("XDG_CONFIG_HOME");
        use_config(fs::path(tmp_.path()) / "config");
        ::setenv("HOME", (fs::path(tmp_.path()) / "home").c_str(), 1);
        // The parent folders do not exist yet, so a first use has to create them.
        path_ = fs::path(tmp_.path()) / "data" / "VuzeRuduze" / "identity.json";
        // Keeps only records from the identity code, so log lines from elsewhere cannot upset the
        // exact message comparisons.
        token_ = vz::log::add_observer([this](const vz::log::Record& r) {
            if (r.target == "vuzeruduze_crypto::identity") events_.push_back(r);
        });
        // The creation and load messages are logged at debug level, so that level has to be let
        // through for them to be captured.
        vz::log::set_filter(*vz::log::Filter::parse("vuzeruduze_crypto=debug,warn"));
    }
    void TearDown() override {
        // The observer holds a pointer to this fixture, so it must be gone before the fixture is
        // destroyed.
        vz::log::remove_observer(token_);
        restore("HOME", saved_home_);
        restore("XDG_CONFIG_HOME", saved_xdg_);
    }
    // Keeps an unset variable apart from an empty one, so that restore can unset it again.
    static std::optional<std::string> getenv_opt(const char* name) {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    static void restore(const char* name, const std::optional<std::string>& v) {
        if (v)
            ::setenv(name, v->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // Selects which per-user key is in force from now on, as the key folder is looked up again on
    // each protect or unprotect call.
    void use_config(const fs::path& p) { ::setenv("XDG_CONFIG_HOME", p.c_str(), 1); }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (auto& r : events_) out.push_back(r.message);
        return out;
    }
    // Puts a prepared file in place before the code under test has run, so it must make the folder
    // itself.
    void write_identity(std::string_view text) {
        fs::create_directories(path_.parent_path());
        write_file(path_, text);
    }

    vz::testing::TempDir tmp_;
    fs::path path_;
    std::vector<vz::log::Record> events_;
    int token_ = 0;
    std::optional<std::string> saved_home_, saved_xdg_;
};

}  // namespace

TEST(Fingerprint, KnownValueAndShape) {
    // A fixed expected value pins the algorithm, so fingerprints people have already compared do
    // not change unnoticed.
    EXPECT_EQ(compute_fingerprint(std::vector<uint8_t>(32, 0)),
              "2ada:83c1:819a:5372:dae1:238f:c1de:d123");
    const std::vector<uint8_t> inputs[] = {
        {}, {1}, seq(3), seq(200), std::vector<uint8_t>(1000, 0x5a)};
    for (const auto& input : inputs) {
        std::string f = compute_fingerprint(input);
        // Eight groups of four hex digits and seven colons make 39 characters.
        ASSERT_EQ(f.size(), 39u);
        for (size_t i = 0; i < f.size(); ++i) {
            // Colons fall on indexes 4, 9, 14 and so on up to 34; the last index, 38, is a digit.
            if ((i + 1) % 5 == 0)
                EXPECT_EQ(f[i], ':') << f;
            else
                EXPECT_TRUE((f[i] >= '0' && f[i] <= '9') || (f[i] >= 'a' && f[i] <= 'f')) << f;
        }
    }
}

TEST_F(Identity, CreatedOnFirstUseThenLoadedUnchanged) {
    auto created = load_or_create_identity(path_);
    ASSERT_TRUE(created) << created.error().text();
    ASSERT_EQ(created->secret_key.size(), 32u);
    // Derives the public key again from the secret, to show that the new pair belongs together.
    auto pub = x25519_public_key(created->secret_key);
    ASSERT_TRUE(pub);
    EXPECT_EQ(created->public_key, std::vector<uint8_t>(pub->begin(), pub->end()));
    // Compares the whole list, so the order matters and an extra message would fail too.
    EXPECT_EQ(messages(), (std::vector<std::string>{"generated new device identity",
                                                    "saved device identity to " + path_.string()}));
    for (auto& r : events_) {
        EXPECT_EQ(r.level, vz::log::Level::Debug);
        EXPECT_TRUE(r.fields.empty());
    }

    // The file: byte for byte the protected layout, owner-only, the secret nowhere in the clear.
    std::string text = read_file(path_);
    // The searched text is 15 characters long, so the sum points at the first base64 character
    // after the opening quote.
    auto b64_start = text.find("\"secret_key\": \"") + 15;
    auto b64_end = text.find('"', b64_start);
    std::string b64 = text.substr(b64_start, b64_end - b64_start);
    // Rebuilds the whole document around the extracted base64, so any change in spacing, key order
    // or ending fails.
    EXPECT_EQ(text, "{\n  \"secret_key\": \"" + b64 +
                        "\",\n  \"public_key\": " + array_lines(created->public_key) + "\n}");
    auto blob = vz::encoding::base64_decode(b64);
    ASSERT_TRUE(blob);
    // Looks for the raw secret in the decoded blob; a search of the base64 text would not reveal
    // it.
    EXPECT_EQ(std::search(blob->begin(), blob->end(), created->secret_key.begin(),
                          created->secret_key.end()),
              blob->end())
        << "the secret is not stored in the clear";
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The per-user key lives outside the data folder, owner-only.
    fs::path key_file = fs::path(tmp_.path()) / "config" / "VuzeRuduze" / "secret-protection.key";
    ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);

    // Earlier events are dropped so that the next comparison sees the second load alone.
    events_.clear();
    auto again = load_or_create_identity(path_);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->secret_key, created->secret_key);
    EXPECT_EQ(again->public_key, created->public_key);
    // A single "loaded" message and unchanged text show that a protected file is not written
    // again.
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"loaded device identity from " + path_.string()}));
    EXPECT_EQ(read_file(path_), text);
}

TEST_F(Identity, PlainFormIsLoadedAndRewrittenProtected) {
    // The two sequences are not a real key pair, which lets the test tell a stored public key from
    // a derived one.
    auto secret = seq(1), pub = seq(100);
    write_identity(plain_document(secret, pub));
    auto loaded = load_or_create_identity(path_);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->secret_key, secret);
    EXPECT_EQ(loaded->public_key, pub) << "a stored public key is taken as stored";

    std::string text = read_file(path_);
    // A quote after the key name, where the plain form has a bracket, shows that the secret is now
    // a string. Its contents differ on each run because the nonce is random.
    ASSERT_TRUE(text.starts_with("{\n  \"secret_key\": \"")) << text;
    EXPECT_TRUE(text.ends_with("\",\n  \"public_key\": " + array_lines(pub) + "\n}")) << text;
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The rewrite must leave nothing but the identity file in its folder, as a leftover copy could
    // hold key material.
    for (const auto& entry : fs::directory_iterator(path_.parent_path()))
        EXPECT_EQ(entry.path().filename(), "identity.json") << "no temporary file left behind";

    // Loads the rewritten file, to prove that the protected secret opens to the same bytes.
    auto reread = load_or_create_identity(path_);
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->secret_key, secret);
    EXPECT_EQ(compute_fingerprint(reread->public_key), compute_fingerprint(pub));
}

TEST_F(Identity, PlainFormThatCannotBeRewrittenStillLoads) {
    // No per-user key can be made (its folder would sit under a regular file).
    write_file(fs::path(tmp_.path()) / "blocker", "x");
    // A path below a regular file gives ENOTDIR and not ENOENT, so the key counts as unreadable,
    // not missing, and protect_secret fails.
    use_config(fs::path(tmp_.path()) / "blocker" / "config");
    std::string doc = plain_document(seq(2), seq(50));
    write_identity(doc);
    auto loaded = load_or_create_identity(path_);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->secret_key, seq(2));
    // The plain file must survive untouched, since it is still the only copy of the secret.
    EXPECT_EQ(read_file(path_), doc);
    ASSERT_FALSE(events_.empty());
    // Failing to protect the secret is not fatal, but it has to be logged as a warning.
    EXPECT_EQ(events_.back().level, vz::log::Level::Warn);
}

TEST_F(Identity, AcceptedLayouts) {
    auto s = seq(7), p = seq(70);
    std::string sa = json_array({s.begin(), s.end()}), pa = json_array({p.begin(), p.end()});
    // In turn: keys in reverse order, unknown extra members, a bare array of secret then public
    // key, and loose whitespace around and inside the document.
    const std::string docs[] = {
        "{\"public_key\":" + pa + ",\"secret_key\":" + sa + "}",
        "{\"comment\":\"x\",\"secret_key\":" + sa + ",\"extra\":[1,2],\"public_key\":" + pa + "}",
        "[" + sa + "," + pa + "]",
        "\t\r\n {\r\n\t\"secret_key\" :\t" + sa + " ,\n \"public_key\": " + pa + "}\r\n\t ",
    };
    for (const auto& doc : docs) {
        write_identity(doc);
        auto loaded = load_or_create_identity(path_);
        // Stops at the first refused layout, because reading the keys of a failed result would be
        // invalid.
        ASSERT_TRUE(loaded) << doc;
        EXPECT_EQ(loaded->secret_key, s);
        EXPECT_EQ(loaded->public_key, p);
    }
}

TEST_F(Identity, DamagedFilesAreRefusedAndKept) {
    auto s = seq(9), p = seq(90);
    std::string sa = json_array({s.begin(), s.end()}), pa = json_array({p.begin(), p.end()});
    // Varies the secret alone beside a valid public key, so a refusal can be put down to the
    // secret.
    auto with_secret = [&](const std::string& secret_json) {
        return "{\"secret_key\":" + secret_json + ",\"public_key\":" + pa + "}";
    };
    // Lengths one below and one above 32, and values just outside a byte. Plain narrowing would
    // turn 256 into 0 and -1 into 255, so these catch a missing range check.
    std::vector<int> n31(31, 1), n33(33, 1), big(32, 1), neg(32, 1);
    big[5] = 256;
    neg[5] = -1;
    std::string frac = sa;
    // Changes the first number from 9 to 9.5, which must be refused and not rounded.
    frac.replace(frac.find(','), 1, ".5,");
    // Covers text that is not one clean JSON document, wrong lengths and values, a repeated or
    // missing member, wrong types and bad base64. The 64-byte blob has the size of a sealed
    // 32-byte secret but does not start with the blob marker.
    const std::string docs[] = {
        "",
        "not json",
        "\xEF\xBB\xBF" + with_secret(sa),
        with_secret(sa) + " x",
        with_secret(sa) + "{}",
        with_secret(json_array(n31)),
        with_secret(json_array(n33)),
        with_secret(json_array(big)),
        with_secret(json_array(neg)),
        with_secret(frac),
        "{\"secret_key\":" + sa + ",\"secret_key\":" + sa + ",\"public_key\":" + pa + "}",
        "{\"secret_key\":" + sa + ",\"public_key\":\"AAAA\"}",
        "{\"secret_key\":" + sa + "}",
        "{\"secret_key\":null,\"public_key\":" + pa + "}",
        "[" + sa + "]",
        "[" + sa + "," + pa + "," + pa + "]",
        "42",
        with_secret("\"not base64!\""),
        with_secret("\"" + vz::encoding::base64_encode(std::vector<uint8_t>(64, 7)) + "\""),
        "{\"secret_key\":" + sa + ",\"public_key\":" + json_array(n31) + "}",
    };
    for (const auto& doc : docs) {
        write_identity(doc);
        auto r = load_or_create_identity(path_);
        ASSERT_FALSE(r) << doc;
        // Every kind of damage gives the same text, so the error does not tell which check failed.
        EXPECT_EQ(r.error().text(), "invalid key material") << doc;
        EXPECT_EQ(read_file(path_), doc) << "a damaged file is left as it was";
    }
}

TEST_F(Identity, ProtectedFormIsUselessElsewhere) {
    auto created = load_or_create_identity(path_);
    ASSERT_TRUE(created);
    std::string text = read_file(path_);

    // Another user (another per-user key), and the same user after losing the key.
    use_config(fs::path(tmp_.path()) / "other-user");
    // Without this call the folder would hold no key, and the test would cover a missing key and
    // not a wrong one.
    ASSERT_TRUE(detail::protect_secret(std::vector<uint8_t>(32, 1)));  // gives that user a key
    auto elsewhere = load_or_create_identity(path_);
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().text(), "invalid key material");
    // No key exists here, so opening fails at the lookup, before any decryption.
    use_config(fs::path(tmp_.path()) / "nobody");
    EXPECT_FALSE(load_or_create_identity(path_));
    EXPECT_FALSE(fs::exists(fs::path(tmp_.path()) / "nobody")) << "reading never creates a key";
    EXPECT_EQ(read_file(path_), text);

    // A protected secret of the wrong length.
    use_config(fs::path(tmp_.path()) / "config");
    // This blob opens correctly under the current key, so the refusal below has to come from the
    // check on the secret's length.
    auto blob = detail::protect_secret(std::vector<uint8_t>(31, 1));
    ASSERT_TRUE(blob);
    write_identity("{\"secret_key\":\"" + vz::encoding::base64_encode(*blob) +
                   "\",\"public_key\":" +
                   json_array({created->public_key.begin(), created->public_key.end()}) + "}");
    EXPECT_FALSE(load_or_create_identity(path_));
}

// These failures come from the surroundings and not from the file's contents, so each has its own
// error prefix and must not be reported as invalid key material.
TEST_F(Identity, FailuresThatAreNotTheFilesFault) {
    // A folder where the file should be cannot be read.
    fs::create_directories(path_);
    auto unreadable = load_or_create_identity(path_);
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(
        unreadable.error().text().starts_with("handshake failed: failed to read identity: "))
        << unreadable.error().text();

    // The folder cannot be made.
    write_file(fs::path(tmp_.path()) / "plainfile", "x");
    // A regular file stands where a parent folder is needed.
    auto no_folder =
        load_or_create_identity(fs::path(tmp_.path()) / "plainfile" / "sub" / "identity.json");
    ASSERT_FALSE(no_folder);
    EXPECT_TRUE(
        no_folder.error().text().starts_with("handshake failed: failed to create directory: "))
        << no_folder.error().text();

    // The secret cannot be protected: nothing is written.
    use_config(fs::path(tmp_.path()) / "plainfile" / "config");
    fs::path fresh = fs::path(tmp_.path()) / "fresh" / "identity.json";
    auto unprotected = load_or_create_identity(fresh);
    ASSERT_FALSE(unprotected);
    EXPECT_TRUE(
        unprotected.error().text().starts_with("handshake failed: failed to protect secret key: "))
        << unprotected.error().text();
    // A new identity must not fall back to the plain form when its secret cannot be protected.
    EXPECT_FALSE(fs::exists(fresh));
}

TEST_F(Identity, PerUserKeyReadableByOthersIsNotTrusted) {
    ASSERT_TRUE(load_or_create_identity(path_));
    fs::path key_file = fs::path(tmp_.path()) / "config" / "VuzeRuduze" / "secret-protection.key";
    // Mode 0644 leaves 044 under the 077 mask, so the key file is refused although its contents
    // are still right.
    ASSERT_EQ(::chmod(key_file.c_str(), 0644), 0);
    auto r = load_or_create_identity(path_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid key material");
    // Sealing must fail as well: the key file exists, so it is not replaced by a new one.
    auto sealed = detail::protect_secret(std::vector<uint8_t>(32, 1));
    ASSERT_FALSE(sealed);
    ASSERT_EQ(::chmod(key_file.c_str(), 0600), 0);
    // With the mode restored the same identity opens again, which shows that neither file was
    // altered in between.
    EXPECT_TRUE(load_or_create_identity(path_));
}
