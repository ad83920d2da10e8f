#pragma once
// A small W3C WebDriver client for driving the real desktop program through WebKitWebDriver:
// plain HTTP/1.1 over a loopback socket, JSON bodies. Header-only, for the end-to-end tests and
// the window benchmarks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.hpp"

namespace vz::shell::testing {

using WdJson = nlohmann::json;

// One HTTP exchange; the status code and the body. Throws when the server cannot be reached or
// does not answer within `limit`.
struct HttpReply {
    int status = 0;
    std::string body;
};

inline HttpReply http_exchange(int port, const std::string& method, const std::string& path,
                               const std::string& body, std::chrono::milliseconds limit) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot reach the WebDriver server on port " +
                                 std::to_string(port));
    }
    std::string request = method + " " + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nAccept: application/json\r\nConnection: close\r\n";
    if (method != "GET" && method != "DELETE")
        request += "Content-Type: application/json; charset=utf-8\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n";
    request += "\r\n";
    if (method != "GET" && method != "DELETE") request += body;
    for (size_t sent = 0; sent < request.size();) {
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("sending to the WebDriver server failed");
        }
        sent += static_cast<size_t>(n);
    }

    // Reads until the server closes, or until the announced length has arrived.
    std::string raw;
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<size_t> expected;
    for (;;) {
        auto head_end = raw.find("\r\n\r\n");
        if (head_end != std::string::npos && !expected) {
            std::string head = raw.substr(0, head_end);
            for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            auto at = head.find("\r\ncontent-length:");
            if (at != std::string::npos)
                expected = head_end + 4 + std::strtoull(head.c_str() + at + 17, nullptr, 10);
        }
        if (expected && raw.size() >= *expected) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::close(fd);
            throw std::runtime_error("no answer from the WebDriver server for " + method + " " +
                                     path);
        }
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);

    HttpReply reply;
    auto head_end = raw.find("\r\n\r\n");
    if (raw.compare(0, 5, "HTTP/") != 0 || head_end == std::string::npos)
        throw std::runtime_error("not an HTTP answer: " + raw.substr(0, 200));
    reply.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
    std::string head = raw.substr(0, head_end);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string body_raw = raw.substr(head_end + 4);
    if (head.find("transfer-encoding: chunked") != std::string::npos) {
        size_t at = 0;
        while (at < body_raw.size()) {
            size_t line_end = body_raw.find("\r\n", at);
            if (line_end == std::string::npos) break;
            size_t size = std::strtoull(body_raw.c_str() + at, nullptr, 16);
            if (size == 0) break;
            reply.body.append(body_raw, line_end + 2, size);
            at = line_end + 2 + size + 2;
        }
    } else {
        reply.body = std::move(body_raw);
    }
    return reply;
}

// A port on loopback that was free a moment ago (TCP, or UDP with SOCK_DGRAM).
inline int free_loopback_port(int type = SOCK_STREAM) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// A WebDriver error answer ("no such element", "javascript error", ...).
struct WebDriverError : std::runtime_error {
    WebDriverError(const std::string& code, const std::string& message)
        : std::runtime_error(code + ": " + message), error(code) {}
    std::string error;
};

// WebKitWebDriver with one session: the real program, started by the driver with "--automation"
// on the given display, in its own home. Ending the session (destructor) closes the program.
// `args` follow "--automation" on the program's command line; `env` is added to its environment.
class WebDriverSession {
  public:
    WebDriverSession(const std::string& program, const std::string& display,
                     const std::string& home, const std::vector<std::string>& args = {},
                     const std::map<std::string, std::string>& env = {}) {
        ::mkdir((home + "/run").c_str(), 0700);
        log_path_ = home + "/webdriver.log";
        port_ = free_loopback_port();
        vz::testing::Process::Options o;
        // The program inherits the driver's environment; its output goes to the log.
        o.args = {"/bin/sh", "-c", "exec WebKitWebDriver --port=\"$0\" >>\"$1\" 2>&1",
                  std::to_string(port_), log_path_};
        o.env = {{"DISPLAY", display},
                 {"HOME", home},
                 {"XDG_RUNTIME_DIR", home + "/run"},
                 {"XDG_DATA_HOME", home + "/data"},
                 {"XDG_CONFIG_HOME", home + "/config"},
                 {"NO_AT_BRIDGE", "1"},
                 {"NO_COLOR", "1"},
                 {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                 // What the sessions and the page's commands did, for failure messages.
                 {"VUZERUDUZE_LOG", "warn,vuzeruduze_desktop::commands=info,vuzeruduze_core=info"}};
        for (const auto& [k, v] : env) o.env[k] = v;
        driver_ = vz::testing::Process(std::move(o));

        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            try {
                if (http_exchange(port_, "GET", "/status", "", std::chrono::seconds(5)).status ==
                    200)
                    break;
            } catch (const std::runtime_error&) {
            }
            if (std::chrono::steady_clock::now() > deadline || !driver_.running())
                throw std::runtime_error(
                    "WebKitWebDriver did not start (is webkit2gtk-driver "
                    "installed?): " +
                    log());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        WdJson program_args = WdJson::array({"--automation"});
        for (const auto& a : args) program_args.push_back(a);
        WdJson caps = {
            {"capabilities",
             {{"alwaysMatch",
               {{"webkitgtk:browserOptions", {{"binary", program}, {"args", program_args}}}}}}}};
        try {
            WdJson session = request("POST", "/session", caps, std::chrono::seconds(120));
            session_ = session.at("sessionId").get<std::string>();
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("no WebDriver session: ") + e.what() + "\n" +
                                     log());
        }
    }
    ~WebDriverSession() {
        if (session_.empty()) return;
        try {
            request("DELETE", base(), nullptr, std::chrono::seconds(20));
        } catch (const std::exception&) {
            // the driver is killed with the Process below anyway
        }
    }
    WebDriverSession(const WebDriverSession&) = delete;
    WebDriverSession& operator=(const WebDriverSession&) = delete;

    // A command of this session ("/title", "/element", ...); returns the answer's "value".
    WdJson command(const std::string& method, const std::string& path,
                   const WdJson& body = WdJson::object(),
                   std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        return request(method, base() + path, body, limit);
    }

    // The element the XPath finds, or nothing (also while the page replaces it under the
    // search, which the driver reports as a stale element).
    std::optional<std::string> find(const std::string& xpath) {
        try {
            WdJson found = command("POST", "/element", {{"using", "xpath"}, {"value", xpath}});
            return found.begin().value().get<std::string>();
        } catch (const WebDriverError& e) {
            if (e.error == "no such element" || e.error == "stale element reference")
                return std::nullopt;
            throw;
        }
    }
    // Waits for the element the XPath finds; throws after `limit`.
    std::string wait_for(const std::string& xpath,
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto e = find(xpath)) return *e;
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("nothing on the page matches " + xpath);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    void click(const std::string& element) { command("POST", "/element/" + element + "/click"); }
    void type(const std::string& element, const std::string& text) {
        command("POST", "/element/" + element + "/value", {{"text", text}});
    }
    std::string text(const std::string& element) {
        return command("GET", "/element/" + element + "/text").get<std::string>();
    }
    // Runs a function body in the page (`arguments` holds `args`); returns its value.
    WdJson execute(const std::string& script, const WdJson& args = WdJson::array()) {
        return command("POST", "/execute/sync", {{"script", script}, {"args", args}});
    }
    // Runs a function body that reports through its last argument, a callback.
    WdJson execute_async(const std::string& script, const WdJson& args = WdJson::array()) {
        return command("POST", "/execute/async", {{"script", script}, {"args", args}});
    }
    // The window's picture as PNG bytes.
    std::string screenshot() {
        return base64_decode(command("GET", "/screenshot").get<std::string>());
    }
    // What the driver and the program wrote.
    std::string log() const {
        std::ifstream in(log_path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

  private:
    std::string base() const { return "/session/" + session_; }

    WdJson request(const std::string& method, const std::string& path, const WdJson& body,
                   std::chrono::milliseconds limit) {
        HttpReply r = http_exchange(port_, method, path, body.is_null() ? "" : body.dump(), limit);
        WdJson answer = WdJson::parse(r.body, nullptr, false);
        if (answer.is_discarded() || !answer.is_object() || !answer.contains("value"))
            throw std::runtime_error("unexpected WebDriver answer " + std::to_string(r.status) +
                                     ": " + r.body.substr(0, 300));
        WdJson value = answer["value"];
        if (r.status != 200) {
            std::string error = value.is_object() ? value.value("error", "unknown error") : "";
            std::string message = value.is_object() ? value.value("message", "") : r.body;
            if (error != "no such element" && error != "stale element reference") {
                // Say which command failed and what the driver and the program wrote last.
                const std::string written = log();
                message += " (" + method + " " + path + ")\n" +
                           written.substr(written.size() > 4000 ? written.size() - 4000 : 0);
            }
            throw WebDriverError(error, message);
        }
        return value;
    }

    static std::string base64_decode(const std::string& in) {
        auto digit = [](char c) -> int {
            if (c >= 'A' && c <= 'Z') return c - 'A';
            if (c >= 'a' && c <= 'z') return c - 'a' + 26;
            if (c >= '0' && c <= '9') return c - '0' + 52;
            if (c == '+') return 62;
            if (c == '/') return 63;
            return -1;
        };
        std::string out;
        unsigned acc = 0;
        int bits = 0;
        for (char c : in) {
            int d = digit(c);
            if (d < 0) continue;
            acc = (acc << 6) | static_cast<unsigned>(d);
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                out.push_back(static_cast<char>((acc >> bits) & 0xff));
            }
        }
        return out;
    }

    std::string log_path_;
    int port_ = 0;
    vz::testing::Process driver_;
    std::string session_;
};

}  // namespace vz::shell::testing
