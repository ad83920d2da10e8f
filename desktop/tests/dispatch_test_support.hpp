#pragma once
// A dispatcher over the real command table with a fresh AppState, and an event sink that keeps
// what it was given: for tests that drive commands the way the front ends do.
#include "base/lock.hpp"
#include <string>
#include <utility>
#include <vector>

#include "desktop/ipc/dispatcher.hpp"

namespace vz::desktop::testing {

struct RecordingEvents : ipc::EventSink {
    vz::Mutex m;
    std::vector<std::pair<std::string, json::Json>> events;
    bool emit(std::string_view e, const json::Json& p) override {
        vz::Lock l(m);
        events.emplace_back(std::string(e), p);
        return true;
    }
    // The payloads of the events of one name, in order.
    std::vector<json::Json> named(std::string_view name) {
        vz::Lock l(m);
        std::vector<json::Json> out;
        for (auto& [event, payload] : events) {
            if (event == name) out.push_back(payload);
        }
        return out;
    }
};

struct CommandDriver {
    async::Runtime rt{2};
    AppStateHandle state = std::make_shared<async::Guarded<AppState>>();
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    ipc::Dispatcher dispatcher{ipc::CommandContext{state, events, rt.executor()},
                               ipc::command_table()};

    // Runs one command and waits for its answer.
    VZ_SPAWNS ipc::CommandResult call(const std::string& cmd, const json::Json& args) {
        auto [tx, rx] = async::make_oneshot<ipc::CommandResult>();
        auto tx_shared = std::make_shared<async::OneShotSender<ipc::CommandResult>>(std::move(tx));
        dispatcher.invoke(cmd, args,
                          [tx_shared](ipc::CommandResult r) { tx_shared->send(std::move(r)); });
        auto r = rx.recv_blocking();
        if (!r) return std::unexpected(cmd + " never answered");
        return std::move(*r);
    }
    VZ_SPAWNS ipc::CommandResult call(const std::string& cmd, const char* args_json = "{}") {
        return call(cmd, *json::parse_strict(args_json));
    }
};

}  // namespace vz::desktop::testing
