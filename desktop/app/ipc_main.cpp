// vuzeruduze-ipc: the backend without a window. Reads requests as JSON lines on stdin
//   {"id":N,"cmd":"<command>","args":{...}}
// and writes one answer line per request, {"id":N,"ok":<result>} or {"id":N,"err":"<text>"},
// and events as {"event":"<name>","payload":<json>}. Logs go to stderr. End of input quits.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <initializer_list>
#include <iostream>
#include <mutex>
#include <string>

#include "base/async.hpp"
#include "base/json.hpp"
#include "desktop/ipc/dispatcher.hpp"
#include "desktop/ipc/request.hpp"
#include "desktop/startup.hpp"

using namespace vz;
using vz::json::Json;

namespace {

class LineWriter {
  public:
    bool write(const Json& j) {
        std::string line = json::dump_compact(j);
        line += '\n';
        std::lock_guard lock(mutex_);
        bool ok = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
        return std::fflush(stdout) == 0 && ok;
    }
    // One line from pieces written in turn, so a large part is neither copied nor escaped.
    bool write_parts(std::initializer_list<std::string_view> parts) {
        std::lock_guard lock(mutex_);
        bool ok = true;
        for (auto part : parts)
            ok = ok && std::fwrite(part.data(), 1, part.size(), stdout) == part.size();
        return std::fflush(stdout) == 0 && ok;
    }

  private:
    std::mutex mutex_;
};

class StdoutEvents : public desktop::ipc::EventSink {
  public:
    explicit StdoutEvents(LineWriter& w) : writer_(w) {}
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

  private:
    LineWriter& writer_;
};

}  // namespace

int main() {
    auto state = desktop::start_up({.log_output = log::Output::Stderr});
    if (!state) desktop::fatal(state.error());

    LineWriter writer;
    auto& runtime = async::Runtime::shared();
    desktop::ipc::CommandContext ctx{*state, std::make_shared<StdoutEvents>(writer),
                                     runtime.executor()};
    desktop::ipc::Dispatcher dispatcher(ctx, desktop::ipc::command_table());
    // Requests still waiting for their answer; the end of input waits until none is left.
    std::mutex in_flight_mutex;
    std::condition_variable in_flight_done;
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
            std::lock_guard lock(in_flight_mutex);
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
                              std::lock_guard lock(in_flight_mutex);
                              if (--in_flight == 0) in_flight_done.notify_all();
                          });
    }
    // End of input: let running commands answer (briefly), end any session, then quit.
    {
        std::unique_lock lock(in_flight_mutex);
        in_flight_done.wait_for(lock, std::chrono::seconds(10), [&] { return in_flight == 0; });
    }
    desktop::end_session_at_exit(*state);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}
