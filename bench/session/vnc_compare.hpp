#pragma once
// The session bench's VNC peers: a scraping VNC server (x0vncserver) and x11vnc on the bench's
// X display, each read by the bench's own RFB viewer (rfb_client.hpp) and put through the same
// measurements as this program, so that the figures of the three come from one run on the same
// cores. scripts/bench-setup installs the two servers.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vz::bench {

// The value at fraction `p` (0 to 1) of the sorted values; 0 when there are none.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// One program's figures of one run, as the bench prints them side by side.
struct PeerFigures {
    std::string who;
    std::string error;  // set when the peer could not be measured
    std::vector<double> desk, screen;  // change -> picture latencies, ms
    std::string desk_encoding, screen_encoding, motion_encoding;  // VNC peers: the one used
    double pictures_per_s = 0, recognised_pct = 0, longest_gap_ms = 0, bytes_per_s = 0;
    std::vector<double> motion_latencies;
    std::string desk_load, screen_load, motion_load;
    double zrle_bytes_per_s = 0;  // VNC peers: the wire rate under motion with ZRLE
};

// What the bench's scene offers the VNC measurements: the same painters and the same 60 Hz
// motion client as for this program.
struct VncScene {
    std::string display;  // ":N", 1920x1080
    std::function<void(uint32_t)> paint_square, paint_screen;
    // Runs `during` while the motion client redraws at 60 Hz.
    std::function<void(const std::function<void()>& during)> with_motion;
    // The redraw-number code that two marker pixels show, and how long ago the newest redraw
    // with that code had started when a picture showing it arrived.
    std::function<std::optional<uint32_t>(const std::vector<uint32_t>&)> decode_marks;
    std::function<std::optional<double>(uint32_t, std::chrono::steady_clock::time_point)>
        motion_latency;
    double mark_ax, mark_bx, mark_y;  // where the markers are, as fractions of the screen
    std::function<bool(uint32_t, uint32_t)> near;  // two colours the same after lossy coding
    std::string (*load)();
};

// Where the servers run and how the viewer reaches them.
struct VncPlace {
    std::vector<std::string> server_prefix;  // as "ip netns exec <name>"
    std::string server_ip = "127.0.0.1";
    // Runs `fn` where the viewer's socket must be made (the viewer's namespace).
    std::function<void(const std::function<void()>&)> in_viewer_net = [](const auto& fn) { fn(); };
    bool loopback = true;  // try Raw as well as ZRLE and keep the better of each figure
};

// Measures both VNC servers; a server that is not installed gives a figure with an error that
// says to run scripts/bench-setup.
std::vector<PeerFigures> measure_vnc_peers(const VncScene& scene, const VncPlace& place,
                                           int changes, int motion_seconds);

// Prints ours beside the VNC peers, each figure with its load and the ratio ours / best VNC.
void print_side_by_side(const char* title, const PeerFigures& ours,
                        const std::vector<PeerFigures>& peers);

}  // namespace vz::bench
