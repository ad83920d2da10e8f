// The updater against a local HTTPS server with a test key.
#include "desktop/shell/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "desktop/shell/tests/minisign_signer.hpp"
#include "tests/support/process.hpp"

namespace vz::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A path that cannot be opened yields an empty string rather than an exception, so a missing
// program shows up as a failed comparison in the caller. Binary mode keeps the bytes exactly as
// they are on disk.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Parent folders are made on demand, so a test can publish at a nested URL path in one call. An
// existing file is truncated and replaced, which is how a test changes what the server answers
// next.
void write(const fs::path& p, std::string_view data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// Serves a folder over HTTPS on 127.0.0.1 with a fresh self-signed certificate.
class HttpsServer {
  public:
    // Returns only once the server's port is known, so a constructed object can be used at once.
    // The folder has to exist already and outlive the server, which keeps reading pages and key
    // material from it.
    explicit HttpsServer(const std::string& folder) : root_(folder + "/www") {
        fs::create_directories(root_);
        cert_ = folder + "/cert.pem";
        std::string key = folder + "/key.pem";
        int status = 0;
        // The address goes into subjectAltName as an IP entry because a client that connects to a
        // bare address matches it there. One day of validity is enough, since each server makes
        // its own certificate.
        vz::testing::run_capture(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
            "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                key + " -out " + cert_ + " 2>&1",
            &status);
        if (status != 0) throw std::runtime_error("openssl could not make a certificate");
        // Port 0 lets the system pick a free port, so parallel runs do not collide. The socket is
        // already bound and listening when the port is printed, so a client may connect before
        // serve_forever starts. The flush matters: stdout is a pipe here, and a buffered line
        // would leave the constructor waiting until its timeout.
        std::string script =
            "import http.server, ssl, functools, sys\n"
            "h = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
            "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), h)\n"
            "c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); c.load_cert_chain(sys.argv[2], "
            "sys.argv[3])\n"
            "s.socket = c.wrap_socket(s.socket, server_side=True)\n"
            "print(s.server_address[1], flush=True)\n"
            "s.serve_forever()\n";
        vz::testing::Process::Options o;
        o.args = {"python3", "-c", script, root_, cert_, key};
        o.pipe_stdout = true;
        o.pipe_stderr = true;
        process_ = vz::testing::Process(o);
        auto port = process_.read_line(20s);
        if (!port) throw std::runtime_error("the HTTPS server did not start");
        base_ = "https://127.0.0.1:" + *port;
    }
    const std::string& base() const { return base_; }
    const std::string& cert() const { return cert_; }
    const fs::path& root() const { return root_; }

  private:
    fs::path root_;
    std::string cert_, base_;
    vz::testing::Process process_;
};

// Gives each test its own folder, server, key pair and installed program. Member order matters:
// `server` and `installed` are built from `dir`, so `dir` must be declared before them, and it is
// destroyed after them.
class Updater : public ::testing::Test {
  protected:
    vz::testing::TempDir dir;
    HttpsServer server{dir.path()};
    testing::TestSigner signer;
    fs::path installed = fs::path(dir.path()) / "app" / "vuzeruduze";
    UpdaterConfig config;

    void SetUp() override {
        write(installed, "old program");
        // The placeholders stay unexpanded here, as in a real build setting; the updater fills
        // them in for each request.
        config.endpoint = server.base() + "/api/update/{{target}}/{{current_version}}";
        config.pubkey = signer.public_key_setting();
        // The certificate is self-signed, so it serves as its own trust anchor.
        config.ca_file = server.cert();
        config.install_path = installed;
        config.timeout_secs = 10;
    }

    // Publishes `payload` as version 0.2.0 with the given signature.
    void publish(const std::string& payload, const std::string& signature) {
        write(server.root() / "files/vuzeruduze-0.2.0", payload);
        // The signature text spans several lines, so it travels as Base64 inside the JSON string.
        nlohmann::ordered_json manifest = {{"version", "0.2.0"},
                                           {"notes", "fixes"},
                                           {"pub_date", "2026-12-01T00:00:00Z"},
                                           {"platforms",
                                            {{"linux-x86_64",
                                              {{"url", server.base() + "/files/vuzeruduze-0.2.0"},
                                               {"signature", testing::b64(signature)}}}}}};
        // The path names the version that asks, 0.1.0, not the one on offer. The plain file server
        // then finds the manifest under exactly the URL that the endpoint expands to.
        write(server.root() / "api/update/linux-x86_64/0.1.0", manifest.dump());
    }
};

TEST_F(Updater, SignedUpdateIsFoundDownloadedAndInstalled) {
    const std::string payload(300000, 'N');
    publish(payload, signer.sign(payload));
    EXPECT_EQ(expand_endpoint(config), server.base() + "/api/update/linux-x86_64/0.1.0");

    auto found = check_for_update(config);
    // Two layers are checked: the outer one says whether the check itself worked, the inner one
    // whether it found an update.
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->version, "0.2.0");
    EXPECT_EQ((*found)->notes, "fixes");

    std::optional<uint64_t> total;
    // Summed over the calls, because the callback reports the size of one piece, not a running
    // total. The pieces must add up to 300000.
    uint64_t received = 0;
    bool finished = false;
    DownloadEvents events{[&](std::optional<uint64_t> n) { total = n; },
                          [&](uint64_t n) { received += n; }, [&] { finished = true; }};
    auto installed_ok = download_and_install(config, **found, events);
    ASSERT_TRUE(installed_ok) << installed_ok.error();
    EXPECT_EQ(read(installed), payload);
    EXPECT_EQ(total, payload.size());
    EXPECT_EQ(received, payload.size());
    EXPECT_TRUE(finished);
    // This is mode 0755. The old program was created by a plain ofstream, which sets no execute
    // bits, so they can only come from the install step.
    EXPECT_TRUE(fs::status(installed).permissions() ==
                (fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                 fs::perms::others_read | fs::perms::others_exec));
}

// Covers both ways a well-formed signature can be wrong: the right key over other data, then a
// foreign key over the right data. Each round publishes again, and the old program must survive
// both.
TEST_F(Updater, BadSignatureIsRefusedAndNothingIsWritten) {
    const std::string payload = "tampered program";
    testing::TestSigner stranger;
    for (const std::string& sig :
         {signer.sign("the program that was signed"), stranger.sign(payload)}) {
        publish(payload, sig);
        auto found = check_for_update(config);
        ASSERT_TRUE(found && *found);
        auto r = download_and_install(config, **found, {});
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("update install failed: signature")) << r.error();
        EXPECT_EQ(read(installed), "old program");
    }
    // The installed program must be the only entry in its folder, so a refused download may not
    // leave a partial or temporary file beside it.
    for (auto& e : fs::directory_iterator(installed.parent_path()))
        EXPECT_EQ(e.path(), installed) << "left behind: " << e.path();
}

TEST_F(Updater, FailedChecksAreClearErrors) {
    // A server the system does not trust (first: a TLS session the test's trust anchors accepted
    // could be resumed).
    publish("x", signer.sign("x"));
    // Work on a copy, so that `config` still trusts the test certificate in the later steps.
    UpdaterConfig untrusted = config;
    untrusted.ca_file.clear();
    auto r = check_for_update(untrusted);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "update check failed: Unacceptable TLS certificate");

    // Nothing published at the endpoint.
    std::filesystem::remove_all(server.root() / "api");
    r = check_for_update(config);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "update check failed: the update service answered HTTP 404");

    // Nothing listening.
    UpdaterConfig closed = config;
    closed.endpoint = "https://127.0.0.1:1/api/update/{{target}}/{{current_version}}";
    r = check_for_update(closed);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("update check failed: ")) << r.error();

    // Plain HTTP is never used.
    closed.endpoint = "http://127.0.0.1:1/x";
    // The port is closed as well, so only the exact message shows that the scheme was the reason
    // and not a failed connection.
    r = check_for_update(closed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "update check failed: only https addresses are used: http://127.0.0.1:1/x");

    // Not JSON, and the same version as the running one.
    write(server.root() / "api/update/linux-x86_64/0.1.0", "<html>");
    r = check_for_update(config);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("update check failed: invalid update description"))
        << r.error();
    // Here the url and signature sit at the top level instead of under "platforms". An equal
    // version is a successful check with an empty result, even though the signature is junk.
    write(server.root() / "api/update/linux-x86_64/0.1.0",
          R"({"version":"0.1.0","url":"https://127.0.0.1/x","signature":"x"})");
    r = check_for_update(config);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace vz::shell
