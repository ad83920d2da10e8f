// Frame events through the desktop shell into the real window: a 1920x1080 JPEG (as Base64 text,
// the "frame" payload) goes from the shell to the page, which draws it. Reports the median and
// 95th percentile from emit to drawn, and the frames per second when frames follow each other.
//   vz_shell_frame_bench [frames]
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "tests/support/process.hpp"

// Writes a script for the page, starts the probe host with it on a private X display, and waits
// for the one line that carries the result. The timing happens in the page; this side only passes
// the result on. Exit code 0 means a result was printed.
int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    int frames = argc > 1 ? std::atoi(argv[1]) : 200;
    vz::testing::TempDir home;
    vz::testing::XvfbServer x(1920, 1080);
    ::mkdir((home.path() + "/run").c_str(), 0700);
    std::string probe = home.path() + "/probe.js";
    // The frame count is written ahead of the fixed script. The temporary stream closes at the end
    // of this statement, so the file is complete before the host starts. The script sets its
    // pending promise before each emit and awaits it afterwards, so just one frame is under way at
    // a time and fps is the rate of full round trips. With 200 frames the median is sorted entry
    // 100 and the p95 entry 190.
    std::ofstream(probe) << "const FRAMES = " << frames << ";\n"
                         << R"JS(
const shell = window.__VZR_SHELL__;
// A real 1920x1080 JPEG with detail, as the viewer receives it.
const canvas = document.createElement("canvas");
canvas.width = 1920; canvas.height = 1080;
const g = canvas.getContext("2d");
for (let i = 0; i < 4000; i++) {
  g.fillStyle = `hsl(${(i * 37) % 360}, 70%, ${30 + (i % 40)}%)`;
  g.fillRect((i * 97) % 1920, (i * 53) % 1080, 40 + (i % 60), 20 + (i % 30));
}
const jpeg = canvas.toDataURL("image/jpeg", 0.8).split(",")[1];
const img = document.createElement("img");
img.style.cssText = "position:fixed;inset:0;width:100%;height:100%;z-index:9999";
document.body.appendChild(img);
let pending = null;
await shell.listen("frame", async (p) => {
  img.src = "data:image/jpeg;base64," + p.frame;
  await img.decode();
  await new Promise((r) => requestAnimationFrame(() => r()));
  if (pending) pending();
});
const times = [];
const start = performance.now();
for (let i = 0; i < FRAMES; i++) {
  const t0 = performance.now();
  const drawn = new Promise((r) => (pending = r));
  await shell.invoke("plugin:event|emit", { event: "frame", payload: { frame: jpeg, width: 1920, height: 1080 } });
  await drawn;
  times.push(performance.now() - t0);
}
const total = performance.now() - start;
times.sort((a, b) => a - b);
return { frames: FRAMES, jpeg_bytes: Math.floor(jpeg.length * 3 / 4),
         median_ms: times[Math.floor(times.length / 2)], p95_ms: times[Math.floor(times.length * 0.95)],
         fps: FRAMES / (total / 1000) };
)JS";
    vz::testing::Process::Options o;
    o.args = {VZ_BINARY_DIR "/desktop/shell/vz_shell_probe_host", "--probe", probe};
    // Home, data and runtime directories lie in the temporary home, apart from the user's own. The
    // session bus and the accessibility bridge are switched off, so the run needs neither.
    o.env = {{"DISPLAY", x.display()},
             {"HOME", home.path()},
             {"XDG_RUNTIME_DIR", home.path() + "/run"},
             {"XDG_DATA_HOME", home.path() + "/data"},
             {"NO_AT_BRIDGE", "1"},
             {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
             {"VUZERUDUZE_LOG", "warn"}};
    o.pipe_stdout = true;
    o.pipe_stderr = true;
    vz::testing::Process app(o);
    // One limit for the whole run, not for each frame.
    auto end = std::chrono::steady_clock::now() + 300s;
    while (std::chrono::steady_clock::now() < end) {
        auto line = app.read_line(1000ms);
        // Emptied on every turn, so that a full error pipe cannot block the host.
        app.drain_stderr();
        if (line && line->starts_with("probe-result: ")) {
            // 14 is the length of "probe-result: ", so only the result itself is printed.
            std::printf("shell frame path, 1920x1080 JPEG: %s\n", line->c_str() + 14);
            return 0;
        }
        if (line && line->starts_with("probe-error: ")) {
            std::fprintf(stderr, "%s\n", line->c_str());
            return 1;
        }
        // Checked after the line has been looked at, so a result read in the same turn as the exit
        // still counts.
        if (!app.running()) break;
    }
    std::fprintf(stderr, "no result from the page\n");
    return 1;
}
