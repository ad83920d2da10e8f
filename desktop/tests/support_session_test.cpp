// Browser support sessions against a TLS WebSocket service on loopback whose certificates come
// from a test authority that only this test trusts (SSL_CERT_FILE).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "base/lock.hpp"
#include "desktop/tests/dispatch_test_support.hpp"
#include "network/support_session.hpp"
#include "tests/support/process.hpp"

using namespace vz;
using namespace vz::desktop;
using vz::json::Json;
using namespace std::chrono_literals;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ServerWs = websocket::stream<ssl::stream<tcp::socket>>;

// Certificates made once for the whole suite.
struct Certificates {
    // Holds the keys and certificates as files, since both openssl and the TLS context take them
    // by path; they last as long as this object.
    vz::testing::TempDir dir;
    std::string path(const std::string& name) const { return dir.path() + "/" + name; }

    // Needs the openssl program on the PATH. A failing ASSERT leaves only this function, so the
    // failure is recorded and the caller goes on with its next command.
    static void run(const std::string& command) {
        int rc = std::system((command + " >/dev/null 2>&1").c_str());
        ASSERT_EQ(rc, 0) << command;
    }
    // Writes name.key and name.pem. With by_ca the certificate is signed by the test authority,
    // which must already exist; without it the certificate signs itself. san lists the names and
    // addresses the certificate is valid for.
    void make_leaf(const std::string& name, const std::string& san, bool by_ca) {
        const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
        if (!by_ca) {  // self-signed: no authority anyone trusts
            run("openssl req -x509 " + key + " -keyout " + path(name + ".key") + " -out " +
                path(name + ".pem") + " -days 2 -subj /CN=localhost -addext subjectAltName=" + san);
            return;
        }
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before openssl reads it.
        std::ofstream(path(name + ".ext"))
            << "subjectAltName=" << san
            << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
        run("openssl req " + key + " -keyout " + path(name + ".key") + " -out " +
            path(name + ".csr") + " -subj /CN=" + name);
        // The alternative names come from the extension file, because x509 -req does not take them
        // over from the request by default.
        run("openssl x509 -req -in " + path(name + ".csr") + " -CA " + path("ca.pem") + " -CAkey " +
            path("ca.key") + " -CAcreateserial -days 2 -out " + path(name + ".pem") + " -extfile " +
            path(name + ".ext"));
    }
    // The authority comes first, as the signed certificates need its key. The three that follow
    // differ in one point each: "good" has the right name and signer, "wrongname" only the right
    // signer, "untrusted" only the right name. A refused connection therefore has a single cause.
    Certificates() {
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
            path("ca.key") + " -out " + path("ca.pem") +
            " -days 2 -subj /CN=VuzeRuduze-Test-CA -addext basicConstraints=critical,CA:TRUE"
            " -addext keyUsage=critical,keyCertSign,cRLSign");
        make_leaf("good", "DNS:localhost,IP:127.0.0.1", true);
        make_leaf("wrongname", "DNS:other.example", true);
        make_leaf("untrusted", "DNS:localhost,IP:127.0.0.1", false);
    }
};

// The support service: accepts connections one after another and runs the current script on
// each, after TLS, the WebSocket upgrade and the join message.
class SupportService {
  public:
    // What a script gets to work with. ws refers to the stream inside handle, so a Peer must not
    // be kept after the script returns.
    struct Peer {
        ServerWs& ws;
        std::string target;
        std::string host;
        std::string join;
        void text(const std::string& t) {
            ws.text(true);
            ws.write(asio::buffer(t));
        }
        void binary(const std::string& b) {
            ws.binary(true);
            ws.write(asio::buffer(b));
        }
    };
    using Script = std::function<void(Peer&)>;
    // Runs instead of the upgrade (raw HTTP on the TLS stream).
    using RawScript = std::function<void(ssl::stream<tcp::socket>&)>;

    // Port 0 lets the system choose a free one. The acceptor already listens when this constructor
    // body starts, so a client may connect before the thread reaches accept. The thread is started
    // last, once the certificate and key are loaded.
    SupportService(const Certificates& certs, const std::string& cert)
        : tls_(ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        tls_.use_certificate_chain_file(certs.path(cert + ".pem"));
        tls_.use_private_key_file(certs.path(cert + ".key"), ssl::context::pem);
        thread_ = std::thread([this] { serve(); });
    }
    ~SupportService() {
        // Set before the wake-up connection, so that the thread sees it as soon as accept returns.
        // Without that connection accept would go on blocking and the join below would never end.
        stopping_ = true;
        boost::system::error_code ec;
        tcp::socket wake(io_);
        wake.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // Uses the host name rather than the IP address; it is one of the names in the "good"
    // certificate.
    std::string address() const { return "localhost:" + std::to_string(port()); }
    int accepted() const { return accepted_; }
    // Takes effect from the next connection that handle starts. It also clears raw_, which would
    // otherwise win over the script.
    void script(Script s) {
        vz::Lock l(m_);
        script_ = std::move(s);
        raw_ = nullptr;
    }
    void raw(RawScript s) {
        vz::Lock l(m_);
        raw_ = std::move(s);
    }
    // Whether the client ended the connection (set when the connection's drain ends).
    std::atomic<bool> client_gone{false};
    std::string last_target() {
        vz::Lock l(m_);
        return last_target_;
    }
    std::string last_join() {
        vz::Lock l(m_);
        return last_join_;
    }
    std::string last_host() {
        vz::Lock l(m_);
        return last_host_;
    }

  private:
    // Serves one connection at a time: the next client waits until handle has drained the current
    // one.
    void serve() {
        for (;;) {
            tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            // Checked before the counter, so the destructor's own connection is not counted.
            if (stopping_) return;
            if (ec) continue;
            ++accepted_;
            // Reset for each connection, so the flag speaks of the latest accepted client only.
            client_gone = false;
            timeval limit{10, 0};
            ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            // Scripts may throw when the client leaves in the middle of a write. An exception that
            // escaped the thread function would end the whole test program; here it ends just this
            // connection.
            try {
                handle(std::move(socket));
            } catch (const std::exception&) {
            }
            client_gone = true;
        }
    }
    void handle(tcp::socket socket) {
        Script script;
        RawScript raw;
        {
            // Copies both under the lock and runs them without it, so a long script does not block
            // a test that sets the next one or reads the last target.
            vz::Lock l(m_);
            script = script_;
            raw = raw_;
        }
        ServerWs ws(std::move(socket), tls_);
        boost::system::error_code ec;
        ws.next_layer().handshake(ssl::stream_base::server, ec);
        if (ec) return;
        if (raw) {
            raw(ws.next_layer());
        } else {
            // Reads the upgrade request by hand, instead of leaving it to accept, so that target
            // and host can be recorded first.
            beast::flat_buffer buffer;
            beast::http::request<beast::http::string_body> request;
            beast::http::read(ws.next_layer(), buffer, request);
            {
                vz::Lock l(m_);
                last_target_ = std::string(request.target());
                last_host_ = std::string(request[beast::http::field::host]);
            }
            ws.accept(request);
            beast::flat_buffer join;
            // The client's join message is taken before any script runs, so what a script sends is
            // the first reply the client sees.
            ws.read(join);
            // last_target and last_host lock m_ themselves, which is why this line stands between
            // the locked blocks and not inside one.
            Peer peer{ws, last_target(), last_host(), beast::buffers_to_string(join.data())};
            {
                vz::Lock l(m_);
                last_join_ = peer.join;
            }
            if (script) script(peer);
        }
        // Hold the connection until the client ends it (reading through TLS, so that the
        // client's close_notify is taken).
        char c;
        // The comma makes the condition depend on ec after each read, so the loop discards bytes
        // until the connection ends or fails.
        while (ws.next_layer().read_some(asio::buffer(&c, 1), ec), !ec) {
        }
        // On a TLS stream eof means that the client said goodbye properly. A connection that was
        // just cut gives a different error and gets no answer.
        if (ec == asio::error::eof) ws.next_layer().shutdown(ec);  // answer the close_notify
    }

    asio::io_context io_;
    ssl::context tls_;
    tcp::acceptor acceptor_;
    // Started in the constructor body, when the members declared after it exist as well.
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    vz::Mutex m_;
    Script script_;
    RawScript raw_;
    std::string last_target_, last_join_, last_host_;
};

// Builds a picture message: one kind byte, width and height as four bytes each with the highest
// first, then the picture itself. A width of 640 is 0x280 and becomes 00 00 02 80. The header is
// thus 9 bytes long.
std::string picture_message(std::uint8_t kind, std::uint32_t w, std::uint32_t h,
                            const std::string& bytes) {
    std::string m(1, static_cast<char>(kind));
    for (std::uint32_t v : {w, h}) {
        for (int shift = 24; shift >= 0; shift -= 8)
            m.push_back(static_cast<char>((v >> shift) & 0xFF));
    }
    return m + bytes;
}

class SupportSession : public ::testing::Test, protected desktop::testing::CommandDriver {
  protected:
    // Shared by all tests of the suite: created before the first one and deleted after the last.
    static inline Certificates* certs = nullptr;
    static void SetUpTestSuite() {
        // The variables set next point OpenSSL's default trust at the test authority alone, so
        // they must be in place before a client loads its certificates.
        certs = new Certificates();
        ::setenv("SSL_CERT_FILE", certs->path("ca.pem").c_str(), 1);
        ::unsetenv("SSL_CERT_DIR");
    }
    static void TearDownTestSuite() {
        delete certs;
        certs = nullptr;
    }

    // Runs the command as the user interface would. The default ID is the one kConnected names, so
    // a plain join leads to that status.
    ipc::CommandResult join(const std::string& server, const std::string& id = "123456789") {
        Json args = Json::object();
        args["connectionId"] = id;
        args["serverAddr"] = server;
        return call("connect_support_session", args);
    }
    // Returns a copy taken under the state's lock, as the session may change the status from
    // elsewhere.
    ConnectionStatus status() { return state->lock_blocking()->connection_status; }
    // Waits (bounded) until the status is `expected`.
    bool status_becomes(const ConnectionStatus& expected) {
        // 500 tries with 10 ms between them give about five seconds before the wait counts as
        // failed.
        for (int i = 0; i < 500; ++i) {
            if (status() == expected) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

const ConnectionStatus kConnected =
    ConnectionStatus::connected("support:123456789", "support-viewer", false);

}  // namespace

TEST_F(SupportSession, WholeSessionFromJoinToBrowserLeaving) {
    SupportService service(*certs, "good");
    // Holds the script back after its "joined" reply, so that the checks on the connected state
    // run before any picture or ending arrives.
    std::atomic<bool> go{false};
    service.script([&](SupportService::Peer& p) {
        p.text(R"({"type":"joined","session":"x"})");
        while (!go) std::this_thread::sleep_for(5ms);
        p.binary(picture_message(1, 640, 480, "abc"));
        p.binary(picture_message(1, 7, 9, ""));                   // 9 bytes: an empty picture
        // Eight bytes are one short of the 9-byte header, whereas the 9-byte message before it is
        // complete and counts as an empty picture.
        p.binary(picture_message(1, 640, 480, "").substr(0, 8));  // too short: ignored
        p.binary(picture_message(2, 640, 480, "abc"));            // another kind: ignored
        p.text(R"("browser_disconnected")");                      // not the type member: ignored
        p.text(R"({"type":"Browser_Disconnected"})");             // other case: ignored
        p.text("not json");                                       // ignored
        p.binary(picture_message(1, 1, 2, std::string("\xFF\xD8\xFF", 3)));
        p.text(R"({"type":"browser_disconnected"})");
    });
    // With no server named, the default comes from VUZERUDUZE_SUPPORT.
    ::setenv("VUZERUDUZE_SUPPORT", service.address().c_str(), 1);
    Json args = Json::object();
    args["connectionId"] = "123456789";
    // A null address stands for "no server named" and makes the command use the variable set
    // above.
    args["serverAddr"] = nullptr;
    auto r = call("connect_support_session", args);
    ::unsetenv("VUZERUDUZE_SUPPORT");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(status(), kConnected);
    EXPECT_EQ(
        json::dump_compact(status().to_json()),
        R"({"type":"Connected","remote_addr":"support:123456789","mode":"support-viewer","relayed":false})");
    EXPECT_EQ(service.last_target(), "/ws/support?role=viewer&id=123456789");
    EXPECT_EQ(service.last_host(), service.address());
    EXPECT_EQ(service.last_join(), R"({"connectionId":"123456789","type":"join"})");

    // A second attempt while connected is refused without a connection.
    auto again = join(service.address());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "Already connected or connecting");
    // Still one connection: the second attempt was turned down before it reached the network.
    EXPECT_EQ(service.accepted(), 1);

    go = true;
    // Waiting for this status also settles the frames. The messages arrive in order and
    // browser_disconnected is the last, so the pictures before it have been handled.
    ASSERT_TRUE(status_becomes(ConnectionStatus::disconnected()));
    auto frames = events->named("frame");
    // Five pictures were sent; the short one and the one of kind 2 must leave no event.
    ASSERT_EQ(frames.size(), 3u);
    // The picture travels as base64: "abc" becomes YWJj, and the bytes FF D8 FF below become /9j/.
    EXPECT_EQ(json::dump_compact(frames[0]), R"({"frame":"YWJj","width":640,"height":480})");
    EXPECT_EQ(json::dump_compact(frames[1]), R"({"frame":"","width":7,"height":9})");
    EXPECT_EQ(json::dump_compact(frames[2]), R"({"frame":"/9j/","width":1,"height":2})");
    for (int i = 0; i < 500 && !service.client_gone; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(service.client_gone) << "the socket stayed open after the browser left";
}

TEST_F(SupportSession, CloseMessageOrDisconnectEndsTheSession) {
    SupportService service(*certs, "good");
    // The service closes: Disconnected.
    service.script([](SupportService::Peer& p) {
        p.text(R"({"type":"joined"})");
        // Gives the client time to finish joining, so that the close meets a running session and
        // not the wait for the first reply.
        std::this_thread::sleep_for(100ms);
        p.ws.close(websocket::close_code::normal);
    });
    ASSERT_TRUE(join(service.address()).has_value());
    EXPECT_TRUE(status_becomes(ConnectionStatus::disconnected()));

    // The user disconnects while the service is silent: the socket closes, and the status
    // written since stays.
    service.script([&](SupportService::Peer& p) { p.text(R"({"type":"joined"})"); });
    ASSERT_TRUE(join(service.address()).has_value());
    EXPECT_EQ(status(), kConnected);
    ASSERT_TRUE(call("disconnect", Json::object()).has_value());
    // Stands for something else that took over the status after the disconnect. The ending session
    // must not write Disconnected over it.
    state->lock_blocking()->connection_status = ConnectionStatus::listening("0.0.0.0:4433");
    for (int i = 0; i < 500 && !service.client_gone; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(service.client_gone) << "the support socket outlived the disconnect";
    EXPECT_TRUE(events->named("frame").empty());
    // Checked only after the socket has closed, when the old session has had its chance to change
    // the status.
    EXPECT_EQ(status(), ConnectionStatus::listening("0.0.0.0:4433"));

    // A picture that arrives right after the disconnect is not shown.
    std::atomic<bool> go{false};
    service.script([&](SupportService::Peer& p) {
        p.text(R"({"type":"joined"})");
        while (!go) std::this_thread::sleep_for(5ms);
        p.binary(picture_message(1, 2, 2, "late"));
    });
    // Needed because a join is refused while the status is Listening.
    state->lock_blocking()->connection_status = ConnectionStatus::disconnected();
    ASSERT_TRUE(join(service.address()).has_value());
    ASSERT_TRUE(call("disconnect", Json::object()).has_value());
    // Released only after the disconnect, so the picture is certain to be late. If the client has
    // closed by then the write may throw, which serve takes care of.
    go = true;
    for (int i = 0; i < 500 && !service.client_gone; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(service.client_gone);
    EXPECT_TRUE(events->named("frame").empty());
    EXPECT_EQ(status(), ConnectionStatus::disconnected());
}

TEST_F(SupportSession, FirstReplyErrors) {
    SupportService service(*certs, "good");
    // Asks the parser for its own message, so the row below does not depend on the parser's
    // wording.
    auto json_error = json::parse_strict("{nope").error().message;
    struct Case {
        const char* what;
        SupportService::Script script;
        std::string error;
    };
    // Makes a script that sends one text. The text is captured by copy, because the script runs
    // long after this call has returned.
    auto text = [](std::string t) { return [t](SupportService::Peer& p) { p.text(t); }; };
    // Only a text message with the type "joined" confirms the join. Any other first message ends
    // the attempt, even a ping. "End of stream" closes the TCP socket under TLS and WebSocket, so
    // the client gets no close frame.
    const Case cases[] = {
        {"error with message", text(R"({"type":"error","message":"no such support ID"})"),
         "Server error: no such support ID"},
        {"error without message", text(R"({"type":"error"})"), "Server error: unknown error"},
        {"error with a number", text(R"({"type":"error","message":7})"),
         "Server error: unknown error"},
        {"not JSON", text("{nope"), "invalid JSON: " + json_error},
        {"empty object", text("{}"), "unexpected message: {}"},
        {"array", text("[]"), "unexpected message: []"},
        {"other type", text(R"({"type":"JOINED"})"), R"(unexpected message: {"type":"JOINED"})"},
        {"type not a string", text(R"({"type":1})"), R"(unexpected message: {"type":1})"},
        {"binary", [](SupportService::Peer& p) { p.binary(picture_message(1, 1, 1, "x")); },
         "expected JSON confirmation"},
        {"ping", [](SupportService::Peer& p) { p.ws.ping({}); }, "expected JSON confirmation"},
        {"close", [](SupportService::Peer& p) { p.ws.close(websocket::close_code::normal); },
         "expected JSON confirmation"},
        {"end of stream", [](SupportService::Peer& p) { p.ws.next_layer().next_layer().close(); },
         "WebSocket closed before join confirmation"},
        {"broken frame",
         [](SupportService::Peer& p) {
             // Goes to the TLS layer directly, as the WebSocket stream would not send such a
             // frame. 0xF1 is binary 1111 0001: a final text frame with the three reserved bits
             // set, which is an error when no extension was agreed. The explicit length keeps the
             // zero byte in the string.
             asio::write(p.ws.next_layer(), asio::buffer(std::string("\xF1\x00", 2)));
         },
         "WebSocket error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service.script(c.script);
        auto r = join(service.address());
        ASSERT_FALSE(r.has_value());
        // A row whose text ends in ": " gives just the beginning. The message must then go on
        // after it, but the library's words are left open.
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(r.error().starts_with(c.error) && r.error().size() > c.error.size())
                << r.error();
        } else {
            EXPECT_EQ(r.error(), c.error);
        }
        // Needed by the next row too: with any busy status left behind, its join would be refused
        // before connecting.
        EXPECT_EQ(status(), ConnectionStatus::disconnected());
    }
}

TEST_F(SupportSession, CertificateAndUpgradeFailures) {
    struct Case {
        const char* cert;
        const char* error_part;
    };
    for (const Case& c : {Case{"untrusted", "certificate verify failed"},
                          Case{"wrongname", "certificate verify failed"}}) {
        SCOPED_TRACE(c.cert);
        SupportService service(*certs, c.cert);
        bool joined_anyway = false;
        // The script runs only after a join message has been read, so the flag stays false if the
        // client gives up over the certificate.
        service.script([&](SupportService::Peer&) { joined_anyway = true; });
        auto r = join(service.address());
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().starts_with("WebSocket connection failed: ")) << r.error();
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
        EXPECT_FALSE(joined_anyway);
        EXPECT_EQ(status(), ConnectionStatus::disconnected());
    }

    // The right certificate, but a redirect instead of the upgrade: not followed.
    SupportService service(*certs, "good");
    // Answers the upgrade request with a 302 that points back to this same service. A client that
    // followed it would show up as a second accepted connection.
    service.raw([&](ssl::stream<tcp::socket>& s) {
        beast::flat_buffer buffer;
        beast::http::request<beast::http::string_body> request;
        beast::http::read(s, buffer, request);
        beast::http::response<beast::http::empty_body> redirect{beast::http::status::found, 11};
        redirect.set(beast::http::field::location,
                     "wss://" + service.address() + "/ws/support?role=host&id=999999999");
        redirect.prepare_payload();
        beast::http::write(s, redirect);
    });
    auto r = join(service.address());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("WebSocket connection failed: ")) << r.error();
    // Leaves time for such a second connection to arrive; counting at once could miss it.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(service.accepted(), 1);
    EXPECT_EQ(status(), ConnectionStatus::disconnected());
}

TEST_F(SupportSession, HostileIdsAndAddressesAreRefusedBeforeAnyConnection) {
    // The service is real and reachable, so an address or ID that slipped through the checks would
    // raise its counter.
    SupportService service(*certs, "good");
    const std::string good = service.address();
    const std::string bad_id = "Invalid support ID: expected 9 digits";
    const std::string bad_server = "Invalid server address: expected host[:port]";
    // The ID becomes part of the request's query, where "123456789&role=host" would add a second
    // role. In the last row the string is split after \x91, because a hex escape would otherwise
    // swallow the digits that follow.
    const std::pair<std::string, std::string> ids[] = {
        {"", bad_id},
        {"12345678", bad_id},
        {"1234567890", bad_id},
        {"12345678a", bad_id},
        {"123456789&role=host", bad_id},
        {"../../x/1", bad_id},
        {"12345 789", bad_id},
        {"\xEF\xBC\x91"
         "23456789",
         bad_id},  // a full-width digit
    };
    for (const auto& [id, error] : ids) {
        auto r = join(good, id);
        ASSERT_FALSE(r.has_value()) << id;
        EXPECT_EQ(r.error(), error) << id;
    }
    // Starting from a working address, the rows add a path, a query, a fragment or a user name.
    // Others use ports outside 1 to 65535 or with a sign, a line break that would start a new
    // header line, or an unclosed bracket. Only a plain host with an optional port may pass.
    for (std::string server :
         {std::string(""), good + "/evil", good + "?role=host", good + "#x", "user@" + good,
          std::string("localhost:0"), std::string("localhost:65536"), std::string("localhost:+443"),
          std::string("localhost:"), std::string("local host"),
          std::string("localhost\r\nX-Injected: 1"), std::string("[::1"),
          std::string("%6cocalhost"), "wss://" + good, std::string("-localhost"),
          std::string("0.0.0.0"), std::string("[fe80::1%25eth0]:443"),
          std::string("localhost:443:1")}) {
        auto r = join(server);
        ASSERT_FALSE(r.has_value()) << server;
        EXPECT_EQ(r.error(), bad_server) << server;
    }
    // Counted after both loops, so it covers every refused ID and address above.
    EXPECT_EQ(service.accepted(), 0);
    EXPECT_EQ(status(), ConnectionStatus::disconnected());

    // A busy status is refused without a connection and left as it was.
    state->lock_blocking()->connection_status = ConnectionStatus::listening("0.0.0.0:4433");
    // Address and ID are both valid here, so the status is the only reason left to refuse.
    auto busy = join(good);
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error(), "Already connected or connecting");
    EXPECT_EQ(service.accepted(), 0);
    EXPECT_EQ(status(), ConnectionStatus::listening("0.0.0.0:4433"));
}
