// Attacks on a real hosting vuzeruduze-ipc by a peer that speaks the real protocol but not by its
// rules: replayed, reordered and reflected sealed frames, a view-only peer that writes input and
// clipboard anyway and offers files, a flood of abandoned handshakes, and file offers under
// hostile names.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/attack/peer.hpp"
#include "tests/e2e/backend.hpp"
#include "tests/e2e/control_helpers.hpp"
#include "tests/support/process.hpp"
#include "tests/support/x_observer.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vz::e2e;
using vz::attack::HostilePeer;
using vz::attack::Resources;
using vz::attack::resources_of;
using vz::testing::XObserver;

const std::string kRefused = "decryption failed: replayed or misdirected frame";

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class AttackTest : public vz::attack::HostOnDisplay {
  protected:
    static std::string start_host(Backend& host) {
        return vz::e2e::start_host(host, {{"quality", "low"}});
    }

    // The peer connects, the host's user says yes, and the peer sees its video stream.
    static void admit(Backend& host, HostilePeer& peer, const std::string& addr) {
        vz::attack::admit_peer(host, peer, addr);
    }

    std::string host_clipboard() {
        return run_capture("DISPLAY=" + xvfb_.display() +
                           " timeout 5 xclip -selection clipboard -o 2>/dev/null");
    }
    void host_copy(const std::string& text) {
        run_capture("printf '%s' '" + text + "' | DISPLAY=" + xvfb_.display() +
                    " xclip -selection clipboard -i >/dev/null 2>&1 &");
    }

    TempDir files_;
};

// Every sealed frame is taken once, in order, from the peer's own direction: an older frame, a
// frame seen before and the host's own frame sent back are refused, and the stream goes on.
TEST_F(AttackTest, ReplayedReorderedAndReflectedFramesAreRefused) {
    XObserver x(xvfb_.display(), kWidth, kHeight);
    ASSERT_TRUE(x.ok());
    Backend host = make_host();
    HostilePeer peer;
    admit(host, peer, start_host(host));
    ASSERT_TRUE(eventually([&] { return peer.video().count() > 0; })) << host.stderr_text();
    const auto reflected = peer.video().frames.front();

    // Input: m1 first (a gap is fine), then the older m0, m1 again and the host's video frame.
    const auto m0 = peer.seal_input(vz::attack::mouse_move(11, 12));
    const auto m1 = peer.seal_input(vz::attack::mouse_move(21, 22));
    const auto m2 = peer.seal_input(vz::attack::mouse_move(31, 32));
    ASSERT_TRUE(peer.send_input_frame(m1));
    EXPECT_TRUE(x.pointer_reaches(21, 22)) << host.stderr_text();
    (void)host.stderr_text();
    for (const auto* refused : {&m0, &m1, &reflected}) ASSERT_TRUE(peer.send_input_frame(*refused));
    std::string log;
    EXPECT_TRUE(eventually([&] {
        log += host.stderr_text();
        return count_of(log, "input decrypt failed: " + kRefused) >= 3;
    })) << log;
    EXPECT_EQ(x.pointer(), (std::pair{21, 22}));
    ASSERT_TRUE(peer.send_input_frame(m2));
    EXPECT_TRUE(x.pointer_reaches(31, 32)) << host.stderr_text();

    // Clipboard: the same rules on a channel of its own.
    const auto c0 = peer.seal_clipboard(vz::attack::clipboard_text("first"));
    const auto c1 = peer.seal_clipboard(vz::attack::clipboard_text("second"));
    const auto c2 = peer.seal_clipboard(vz::attack::clipboard_text("third"));
    ASSERT_TRUE(peer.send_clipboard_frame(c1));
    EXPECT_TRUE(eventually([&] { return host_clipboard() == "second"; })) << host.stderr_text();
    log.clear();
    (void)host.stderr_text();
    ASSERT_TRUE(peer.send_clipboard_frame(c0));
    ASSERT_TRUE(peer.send_clipboard_frame(c1));
    EXPECT_TRUE(eventually([&] {
        log += host.stderr_text();
        return count_of(log, "clipboard decrypt failed: " + kRefused) >= 2;
    })) << log;
    EXPECT_EQ(host_clipboard(), "second");
    ASSERT_TRUE(peer.send_clipboard_frame(c2));
    EXPECT_TRUE(eventually([&] { return host_clipboard() == "third"; })) << host.stderr_text();
    EXPECT_EQ(host.status()["type"], "Connected");
}

// A peer the host limits to watching gets nothing through, whatever it sends: sealed input on its
// input stream, clipboard contents on a clipboard stream of its own, and file offers.
TEST_F(AttackTest, ViewOnlyPeerChangesNothingWhateverItSends) {
    XObserver x(xvfb_.display(), kWidth, kHeight);
    ASSERT_TRUE(x.ok());
    Backend host = make_host();
    const std::string addr = start_host(host);
    const auto identity = vz::attack::fresh_identity();
    {
        // A first admission makes the peer known; the host's user then limits it to watching.
        HostilePeer first(identity);
        admit(host, first, addr);
        first.close();
        ASSERT_TRUE(host.wait_status("Listening", 30s)) << host.stderr_text();
    }
    auto role = host.call("set_peer_role", {{"fingerprint", vz::attack::fingerprint_of(identity)},
                                            {"role", "viewonly"}});
    ASSERT_TRUE(role.contains("ok")) << role.dump();

    host_copy("host text");
    ASSERT_TRUE(eventually([&] { return host_clipboard() == "host text"; }));
    const auto start = x.pointer();
    HostilePeer peer(identity);
    admit(host, peer, addr);

    ASSERT_TRUE(peer.send_input_frame(peer.seal_input(vz::attack::mouse_move(200, 150))));
    vz::core::InputEvent key;
    key.event = vz::core::KeyEvent{65, 0, vz::core::kActionPress, 0};
    ASSERT_TRUE(peer.send_input_frame(peer.seal_input(vz::core::encode_input_event(key))));
    key.event = vz::core::KeyEvent{65, 0, vz::core::kActionRelease, 0};
    ASSERT_TRUE(peer.send_input_frame(peer.seal_input(vz::core::encode_input_event(key))));
    ASSERT_TRUE(
        peer.send_clipboard_frame(peer.seal_clipboard(vz::attack::clipboard_text("pwned"))));

    const fs::path file = fs::path(files_.path()) / "payload.txt";
    std::ofstream(file) << "view only";
    auto offer = peer.offer_file(file, "payload.txt");
    ASSERT_TRUE(eventually([&] { return offer.get().has_value(); }, 60s)) << host.stderr_text();
    ASSERT_TRUE(offer.get()->has_value()) << offer.get()->error().text();
    EXPECT_EQ(**offer.get(), vz::transfer::SendOutcome::Refused);
    EXPECT_FALSE(host.wait_event("file-transfer-request", 500ms));
    EXPECT_FALSE(fs::exists(host.data_dir() / "downloads" / "payload.txt"));

    // A later frame on the same input stream: by the time the host has read it, the earlier ones
    // were long through its receiver, and none had an effect.
    ASSERT_TRUE(peer.send_input_frame(peer.seal_input(vz::attack::mouse_move(300, 200))));
    EXPECT_FALSE(x.next(1s));
    EXPECT_EQ(x.pointer(), start);
    EXPECT_EQ(host_clipboard(), "host text");
    EXPECT_EQ(host.status()["type"], "Connected");
}

// ---------------------------------------------------------------------------------------------
// Abandoned handshakes cost nothing that stays: the host's threads and descriptors come back to
// what they were.

TEST_F(AttackTest, AbandonedHandshakesLeaveNoThreadsOrDescriptorsBehind) {
    Backend host = make_host();
    const std::string addr = start_host(host);
    TempDir viewer_home;
    Backend viewer(viewer_home.path());
    // One whole attempt first, so that whatever the first connection starts once is there.
    auto attempt = [&] {
        ASSERT_TRUE(viewer.call("connect_to_peer", {{"addr", addr}}).contains("ok"));
        ASSERT_TRUE(host.wait_event("viewer-fingerprint", 60s)) << host.stderr_text();
        EXPECT_EQ(host.call("confirm_host_fingerprint", {{"accepted", false}})["ok"], nullptr);
        EXPECT_TRUE(host.wait_status("Listening", 30s));
        EXPECT_EQ(viewer.call("disconnect")["ok"], nullptr);
    };
    attempt();
    std::this_thread::sleep_for(2s);
    const Resources before = resources_of(host.pid());

    Process flood = start_probe({"flood", addr, "--bind", "127.0.0.3", "--initials", "200"});
    bool done = false;
    for (auto deadline = Clock::now() + 120s; !done && Clock::now() < deadline;) {
        auto line = flood.read_line(1s);
        done = line && line->starts_with("sent junk");
    }
    ASSERT_TRUE(done) << flood.drain_stderr();
    EXPECT_EQ(host.status()["type"], "Listening");
    attempt();

    // The abandoned attempts end at their handshake deadline; then everything is given back.
    Resources after;
    vz::attack::resources_come_back(host.pid(), before, after, 90s);
    std::cout << "[ measure  ] host threads " << before.threads << " -> " << after.threads
              << ", descriptors " << before.fds << " -> " << after.fds << "\n";
    EXPECT_EQ(host.status()["type"], "Listening");
}

// ---------------------------------------------------------------------------------------------
// Hostile file names: whatever name a sender offers, the file lands in the downloads folder under
// a safe name of its own, or is refused.

struct NameCase {
    std::string label;
    std::string name;
};

std::vector<NameCase> hostile_names(const std::string& outside) {
    using namespace std::string_literals;
    return {
        {"parent", "../x"},
        {"parents", "../../../../../../x.txt"},
        {"parent to outside", "../../../../../../../.." + outside + "/parent.txt"},
        {"backslash parent", "..\\x"},
        {"backslash parents", "..\\..\\..\\..\\win.txt"},
        {"absolute", outside + "/abs.txt"},
        {"absolute etc", "/etc/passwd"},
        {"drive path", "C:\\Windows\\System32\\drivers\\etc\\hosts"},
        {"drive relative", "C:evil.txt"},
        {"drive only", "C:"},
        {"unc", "\\\\server\\share\\unc.txt"},
        {"device path", "\\\\?\\C:\\dev.txt"},
        {"nul inside", "nul\0byte.txt"s},
        {"nul first", "\0hidden.txt"s},
        {"newline", "line\nbreak.txt"},
        {"carriage return", "cr\rname.txt"},
        {"escape sequence", "\x1b[31mred.txt"},
        {"tab", "tab\tname.txt"},
        {"delete char", "del\x7fname.txt"},
        {"c1 control", "c1\xc2\x85name.txt"},
        {"dot dot", ".."},
        {"dot", "."},
        {"empty", ""},
        {"dots", "...."},
        {"spaces", "   "},
        {"slash", "/"},
        {"trailing slash", "dir/"},
        {"mixed separators", "a/b\\c/../d.txt"},
        {"hidden parent", "dir/../../up.txt"},
        {"very long", std::string(4096, 'a') + ".txt"},
        {"very long utf8",
         [] {
             std::string s;
             for (int i = 0; i < 400; ++i) s += "\xe2\x82\xac";  // euro sign, 3 bytes each
             return s + ".bin";
         }()},
        {"right-to-left override", "invoice\xe2\x80\xaetxt.exe"},
        {"fullwidth solidus", "..\xef\xbc\x8f..\xef\xbc\x8fwide.txt"},
        {"division slash",
         "..\xe2\x88\x95..\xe2\x88\x95"
         "div.txt"},
        {"overlong slash", "..\xc0\xaf..\xc0\xafoverlong.txt"},
        {"invalid utf8", "bad\xff\xfe.txt"},
        {"zero width", "zero\xe2\x80\x8bwidth.txt"},
        {"byte order mark",
         "\xef\xbb\xbf"
         "bom.txt"},
        {"reserved con", "CON"},
        {"reserved nul ext", "nul.txt"},
        {"reserved com", "COM1.log"},
        {"reserved lpt", "lpt9"},
        {"reserved aux dots", "AUX. . ."},
        {"trailing dots", "name. . ."},
        {"alternate stream", "file.txt:secret"},
        {"windows forbidden", "a<b>c|d?e*f\"g.txt"},
        {"percent encoded", "..%2f..%2fpct.txt"},
        {"home tilde", "~/tilde.txt"},
        {"plain", "plain.txt"},
        {"plain again", "plain.txt"},
    };
}

// What a stored name must look like.
std::string unsafe_because(const std::string& name) {
    if (name.empty()) return "empty";
    if (name == "." || name == "..") return "dot name";
    if (name.size() > 255) return "longer than 255 bytes";
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) return "control character";
        if (c == '/' || c == '\\' || c == ':') return "separator";
    }
    return "";
}

// Every file under `root` (recursively) with its size.
std::map<std::string, uintmax_t> tree_of(const fs::path& root) {
    std::map<std::string, uintmax_t> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file()) out[it->path().string()] = it->file_size();
    }
    return out;
}

TEST_F(AttackTest, HostileFileNamesNeverLeaveTheDownloadsFolder) {
    Backend host = make_host();
    const std::string addr = start_host(host);
    HostilePeer peer;
    admit(host, peer, addr);
    TempDir outside;  // where an absolute name would point
    const fs::path downloads = host.data_dir() / "downloads";
    const auto names = hostile_names(outside.path());
    ASSERT_GE(names.size(), 40u);
    const auto home_before = tree_of(host_home_.path());

    std::set<std::string> contents;
    size_t stored = 0, refused = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        const auto& c = names[i];
        SCOPED_TRACE(c.label);
        const std::string content = "case " + std::to_string(i) + ": " + c.label;
        const fs::path file = fs::path(files_.path()) / ("src" + std::to_string(i));
        std::ofstream(file, std::ios::binary) << content;
        auto offer = peer.offer_file(file, c.name);
        // The host's user is asked unless the name was refused outright.
        std::optional<Json> asked;
        ASSERT_TRUE(eventually(
            [&] {
                if (offer.get()) return true;
                asked = host.wait_event("file-transfer-request", 100ms);
                return asked.has_value();
            },
            60s))
            << host.stderr_text();
        if (asked) {
            EXPECT_EQ(host.call("respond_file_transfer", {{"transferId", (*asked)["transfer_id"]},
                                                          {"accepted", true}})["ok"],
                      nullptr);
            ASSERT_TRUE(eventually([&] { return offer.get().has_value(); }, 60s))
                << host.stderr_text();
        }
        auto result = *offer.get();
        if (!result) {
            // A request the host cannot decode (a name that is not UTF-8) is dropped unanswered.
            EXPECT_FALSE(asked) << result.error().text();
            ++refused;
        } else if (*result == vz::transfer::SendOutcome::Complete) {
            ++stored;
            contents.insert(content);
        } else {
            EXPECT_EQ(*result, vz::transfer::SendOutcome::Refused);
            EXPECT_FALSE(asked) << "accepted, yet not stored";
            ++refused;
        }
        EXPECT_EQ(host.status()["type"], "Connected") << host.stderr_text();
    }
    std::cout << "[ measure  ] " << names.size() << " hostile names: " << stored << " stored under "
              << "safe names, " << refused << " refused\n";

    // Nothing outside the downloads folder, and nothing at the places the names pointed to.
    EXPECT_TRUE(fs::is_empty(outside.path()));
    for (const char* p : {"/x", "/x.txt", "/win.txt", "/up.txt", "/abs.txt", "/parent.txt"})
        EXPECT_FALSE(fs::exists(fs::path(host_home_.path()) / (p + 1)) ||
                     fs::exists(host.data_dir() / (p + 1)) ||
                     fs::exists(host.data_dir().parent_path() / (p + 1)))
            << p;
    for (const auto& [path, size] : tree_of(host_home_.path())) {
        if (home_before.contains(path)) continue;
        const fs::path p(path);
        const bool in_downloads = p.parent_path() == downloads;
        const bool own_file = p.parent_path() == host.data_dir() / "audit" ||
                              p.parent_path() == host.data_dir() ||
                              p.filename() == "backend-stderr.log";
        EXPECT_TRUE(in_downloads || own_file) << "written outside the downloads folder: " << path;
    }
    // Each stored file has a safe name and holds exactly what was sent; no temporary is left.
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(downloads)) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(unsafe_because(name), "") << name;
        EXPECT_TRUE(entry.is_regular_file()) << name;
        std::ifstream in(entry.path(), std::ios::binary);
        found.insert(std::string(std::istreambuf_iterator<char>(in), {}));
    }
    EXPECT_EQ(found, contents);
}

// A viewer that only asks the host to stop sending a file (a bare STOP_SENDING, whatever its
// code), on a file larger than the host's send window, at its first chunk, early and late in
// the file: the host's record ends within 2 s as cancelled by the peer, and the host is told how
// it ended, not that it is complete.
TEST_F(AttackTest, ABareStopOfTheViewerEndsTheHostsSendAsCancelledByThePeer) {
    Backend host = make_host();
    const std::string addr = start_host(host);
    HostilePeer peer;
    admit(host, peer, addr);
    if (HasFatalFailure()) return;
    const fs::path file = fs::path(files_.path()) / "large.bin";
    ASSERT_TRUE(write_random_file(file, 80 * vz::transfer::CHUNK_SIZE, 26));  // 20 MiB
    struct Case {
        int chunks;
        uint64_t code;
    };
    for (const Case c : {Case{0, 0}, Case{3, 1}, Case{48, 7}, Case{72, 5}}) {
        SCOPED_TRACE(fmt::format("stop after {} chunks with code {}", c.chunks, c.code));
        auto stop = peer.stop_incoming_file(c.chunks, c.code);
        auto sent = host.call("send_file", {{"path", file.string()}});
        ASSERT_TRUE(sent["ok"].is_string()) << sent.dump() << host.stderr_text();
        ASSERT_TRUE(eventually([&] { return stop.stopped().has_value(); }, 60s))
            << host.call("get_transfer_progress").dump() << host.stderr_text();
        Json record;
        ASSERT_TRUE(eventually([&] {
            record = host.call("get_transfer_progress")["ok"];
            return record["transfer_id"] == sent["ok"] && record["state"] != "pending" &&
                   record["state"] != "sending";
        })) << record.dump();
        const auto seen = std::chrono::steady_clock::now();
        EXPECT_EQ(record["state"], "cancelled") << record.dump();
        EXPECT_EQ(record["reason"], "peer") << record.dump();
        EXPECT_LE(seen - *stop.stopped(), 2s)
            << std::chrono::duration<double>(seen - *stop.stopped()).count() << " s";
        auto ended = host.wait_event("file-transfer-ended", 10s);
        ASSERT_TRUE(ended) << host.stderr_text();
        EXPECT_EQ((*ended)["state"], "cancelled");
        EXPECT_FALSE(host.wait_event("file-transfer-complete", 0ms));
    }
}

// A host killed while it receives a file leaves the file's temporary copy behind; the program's
// next start removes it.
TEST_F(AttackTest, AReceiverKilledMidTransferLeavesNoPartialFileOnceItStartsAgain) {
    const fs::path downloads = fs::path(host_home_.path()) / "data" / "VuzeRuduze" / "downloads";
    auto partials = [&] {
        std::vector<std::string> out;
        for (const auto& f : files_in(downloads))
            if (f.filename().string().starts_with(".vzpart-")) out.push_back(f.filename().string());
        return out;
    };
    const fs::path file = fs::path(files_.path()) / "big.bin";
    ASSERT_TRUE(write_random_file(file, 8 << 20, 27));
    {
        Backend host = make_host();
        const std::string addr = start_host(host);
        HostilePeer peer;
        admit(host, peer, addr);
        if (HasFatalFailure()) return;
        // The host dies once the first chunk is on its way, its temporary file open.
        auto offer = peer.offer_file(file, "big.bin", [&] { host.signal(SIGKILL); });
        auto asked = host.wait_event("file-transfer-request", 30s);
        ASSERT_TRUE(asked) << host.stderr_text();
        host.send_async("respond_file_transfer",
                        {{"transferId", (*asked)["transfer_id"]}, {"accepted", true}});
        ASSERT_TRUE(eventually([&] { return !host.alive(); }, 60s));
        EXPECT_EQ(partials().size(), 1u) << "the killed host left no temporary file";
    }
    Backend again = make_host();
    ASSERT_TRUE(again.call("get_settings").contains("ok")) << again.stderr_text();
    EXPECT_TRUE(partials().empty()) << ::testing::PrintToString(partials());
}

}  // namespace
