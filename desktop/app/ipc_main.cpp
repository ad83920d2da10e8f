// vuzeruduze-ipc: the backend without a window. Reads requests as JSON lines on stdin
//   {"id":N,"cmd":"<command>","args":{...}}
// and writes one answer line per request, {"id":N,"ok":<result>} or {"id":N,"err":"<text>"},
// and events as {"event":"<name>","payload":<json>}. Logs go to stderr. End of input quits.
//
// VUZERUDUZE_PICTURE_MEMORY=1 hands the viewer's pictures over the way the window does: through
// shared memory instead of a JPEG in each "frame" event (see kUsage).
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <iostream>
#include <memory>
#include "base/lock.hpp"
#include <string>
#include <string_view>

#include "base/async.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "desktop/ipc/dispatcher.hpp"
#include "desktop/ipc/request.hpp"
#include "desktop/log_target.hpp"
#include "desktop/picture_board.hpp"
#include "desktop/startup.hpp"

using namespace vz;
using vz::json::Json;

namespace {

constexpr std::string_view kUsage = R"(usage: vuzeruduze-ipc [--help]

Reads requests as JSON lines on standard input, {"id":N,"cmd":"<command>","args":{...}}, answers
each with {"id":N,"ok":<result>} or {"id":N,"err":"<text>"} and writes events as
{"event":"<name>","payload":<json>}; logs go to standard error. End of input quits.

Environment:
  VUZERUDUZE_LOG=<filter>       log filter (target=level,...,level)
  VUZERUDUZE_PICTURE_MEMORY=1   the viewer's pictures go into shared memory, as in the window:
      the first line out is {"event":"picture-memory","payload":{"path":P,"bytes":B}}, P being
      a file that a process of the same user opens read-only and maps (B bytes; the layout of
      desktop/picture_board.hpp); each "frame" event then is {"picture":N,"width":W,"height":H},
      N naming the newest picture there, instead of {"frame":"<JPEG as Base64>",...}. The
      program never waits for the reader. A picture larger than the memory holds still comes
      as JPEG.
)";

// The memory asked for by VUZERUDUZE_PICTURE_MEMORY; nothing when not asked or not made.
std::shared_ptr<desktop::PictureBoard> picture_memory_asked() {
    const char* asked = std::getenv("VUZERUDUZE_PICTURE_MEMORY");
    if (!asked || std::string_view(asked) != "1") return nullptr;
    auto board = desktop::PictureBoard::create();
    if (!board) {
        log::warn(desktop::kCommandsTarget, "no shared memory for pictures; they come as JPEG");
        return nullptr;
    }
    // The one reading the output reads the memory: it asked for it.
    board->set_reader(true);
    return board;
}

class LineWriter {
  public:
    bool write(const Json& j) {
        std::string line = json::dump_compact(j);
        line += '\n';
        vz::Lock lock(mutex_);
        bool ok = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
        return std::fflush(stdout) == 0 && ok;
    }
    // One line from pieces written in turn, so a large part is neither copied nor escaped.
    bool write_parts(std::initializer_list<std::string_view> parts) {
        vz::Lock lock(mutex_);
        bool ok = true;
        for (auto part : parts)
            ok = ok && std::fwrite(part.data(), 1, part.size(), stdout) == part.size();
        return std::fflush(stdout) == 0 && ok;
    }

  private:
    vz::Mutex mutex_;
};

class StdoutEvents : public desktop::ipc::EventSink {
  public:
    StdoutEvents(LineWriter& w, std::shared_ptr<desktop::PictureBoard> board)
        : writer_(w), board_(std::move(board)) {}
    bool emit(std::string_view event, const Json& payload) override {
        Json j = Json::object();
        j["event"] = event;
        j["payload"] = payload;
        return writer_.write(j);
    }
    bool emit_text(std::string_view event, std::string_view payload_json) override {
        // {"event":<name>,"payload":<payload>} as dump_compact writes it.
        std::string head = "{\"event\":" + json::dump_compact(Json(event)) + ",\"payload\":";
        return writer_.write_parts({head, payload_json, "}\n"});
    }
    std::shared_ptr<desktop::PictureBoard> picture_board() override { return board_; }

  private:
    LineWriter& writer_;
    const std::shared_ptr<desktop::PictureBoard> board_;
};

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--help") {
            std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
            return 0;
        }
    }
    auto state = desktop::start_up({.log_output = log::Output::Stderr});
    if (!state) desktop::fatal(state.error());

    LineWriter writer;
    auto board = picture_memory_asked();
    if (board) {
        // Where the reader finds the memory: this process's descriptor of it.
        Json where = Json::object();
        where["path"] =
            "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(board->fd());
        where["bytes"] = board->size();
        Json event = Json::object();
        event["event"] = "picture-memory";
        event["payload"] = std::move(where);
        writer.write(event);
    }
    auto& runtime = async::Runtime::shared();
    desktop::ipc::CommandContext ctx{*state, std::make_shared<StdoutEvents>(writer, board),
                                     runtime.executor()};
    desktop::ipc::Dispatcher dispatcher(ctx, desktop::ipc::command_table());
    // Requests still waiting for their answer; the end of input waits until none is left.
    vz::Mutex in_flight_mutex;
    vz::CondVar in_flight_done;
    int in_flight = 0;

    std::string line;
    for (auto got = desktop::ipc::read_request_line(std::cin, line);
         got != desktop::ipc::LineRead::End;
         got = desktop::ipc::read_request_line(std::cin, line)) {
        if (got == desktop::ipc::LineRead::Line && line.empty()) continue;
        auto request = got == desktop::ipc::LineRead::TooLong
                           ? desktop::ipc::too_long_request()
                           : desktop::ipc::parse_request(
                                 line, [&](std::string_view name) { return dispatcher.has(name); });
        const Json id = request.id;
        if (request.error) {
            Json answer = Json::object();
            answer["id"] = id;
            answer["err"] = *request.error;
            writer.write(answer);
            continue;
        }
        Json args = std::move(request.args);
        {
            vz::Lock lock(in_flight_mutex);
            ++in_flight;
        }
        dispatcher.invoke(request.cmd, std::move(args),
                          [&writer, &in_flight, &in_flight_mutex, &in_flight_done,
                           id](desktop::ipc::CommandResult result) {
                              Json answer = Json::object();
                              answer["id"] = id;
                              if (result)
                                  answer["ok"] = std::move(*result);
                              else
                                  answer["err"] = result.error();
                              writer.write(answer);
                              vz::Lock lock(in_flight_mutex);
                              if (--in_flight == 0) in_flight_done.notify_all();
                          });
    }
    // End of input: let running commands answer (briefly), end any session, then quit.
    {
        vz::Lock lock(in_flight_mutex);
        in_flight_done.wait_for(lock, std::chrono::seconds(10), [&] { return in_flight == 0; });
    }
    desktop::end_session_at_exit(*state);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}
