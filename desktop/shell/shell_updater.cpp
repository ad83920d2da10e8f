// The updater's commands: checks and installs run on short-lived worker threads.
#include <fmt/format.h>

#include "base/lock.hpp"
#include "base/log.hpp"
#include "desktop/shell/shell_impl.hpp"

namespace vz::shell {

// Drops the workers that have finished, then runs `fn` on a new thread. `workers` has no lock, so
// calls must all come from one thread.
void Shell::Impl::start_worker(std::function<void()> fn) {
    // Erasing a worker joins its thread; with `done` set the thread has nothing left but to
    // return, so the join hardly waits.
    std::erase_if(workers, [](Worker& w) { return w.done->load(); });
    // Held by both the thread and its entry, so the flag stays in place when the vector moves its
    // entries.
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers.push_back({done, std::jthread([fn = std::move(fn), done]() mutable {
                           fn();
                           // What `fn` captured is destroyed before the flag is set, so a later
                           // join does not wait for it.
                           fn = nullptr;
                           done->store(true);
                       })});
}

// Arguments are checked on the calling thread and refused at once; the blocking work goes to a
// worker, which answers through the main thread.
void Shell::Impl::updater_command(const std::string& command, const Json& args,
                                  const ReplyPtr& reply) {
    if (command == "check") {
        if (!update_service_configured(opts.updater)) {
            log::debug(kShellTarget, "no update check: no update service is configured");
            return reply->err("update check failed: no update service is configured");
        }
        start_worker([this, reply, config = opts.updater]() mutable {
            auto result = check_for_update(config);
            desktop::ipc::CommandResult answer;
            if (!result) {
                log::warn(kShellTarget, "update check failed", {{"error", result.error()}});
                answer = std::unexpected(result.error());
            } else if (!*result) {
                // Null tells the page there is no update. An offer from an earlier check stays in
                // `updates`, as it does after a failed check.
                answer = Json(nullptr);
            } else {
                vz::Lock lock(updates_mutex);
                // Ids are not reused: after two checks with offers, 1 and 2, a request for 1 finds
                // nothing rather than the newer offer.
                int64_t rid = next_rid++;
                updates.clear();  // only the newest offer can be installed
                updates[rid] = **result;
                answer = Json{{"rid", rid},
                              {"version", (*result)->version},
                              {"currentVersion", config.current_version},
                              {"body", (*result)->notes},
                              {"date", (*result)->date}};
            }
            answer_from_any_thread(std::move(reply), std::move(answer));
        });
        return;
    }
    if (command == "download_and_install") {
        auto rid = args.find("rid");
        auto channel = text_arg(args, "onEvent", 256);
        if (rid == args.end() || !rid->is_number_integer() || !channel || channel->empty())
            return reply->err(
                "download_and_install needs \"rid\" (a number) and \"onEvent\" (a text)");
        std::optional<UpdateInfo> info;
        {
            vz::Lock lock(updates_mutex);
            // Copied under the lock, so the download runs without it and a later check may clear
            // the map meanwhile.
            if (auto it = updates.find(rid->get<int64_t>()); it != updates.end()) info = it->second;
        }
        if (!info) return reply->err("unknown update; check for updates first");
        start_worker([this, reply, config = opts.updater, info = *info, ch = *channel]() mutable {
            auto pump = events;
            // The callbacks refer to this lambda's locals, so they must not be called after it
            // returns.
            DownloadEvents ev;
            ev.started = [&](std::optional<uint64_t> len) {
                Json data = Json::object();
                // With an unknown length, `data` stays an empty object.
                if (len) data["contentLength"] = *len;
                pump->emit(ch, Json{{"event", "Started"}, {"data", data}});
            };
            ev.progress = [&](uint64_t n) {
                pump->emit(ch, Json{{"event", "Progress"}, {"data", {{"chunkLength", n}}}});
            };
            ev.finished = [&] { pump->emit(ch, Json{{"event", "Finished"}}); };
            auto result = download_and_install(config, info, ev);
            if (!result)
                log::warn(kShellTarget, "update refused", {{"error", result.error()}});
            else
                log::info(kShellTarget, "update installed", {{"version", info.version}});
            answer_from_any_thread(std::move(reply),
                                   result ? desktop::ipc::CommandResult(Json(nullptr))
                                          : std::unexpected(result.error()));
        });
        return;
    }
    reply->err(fmt::format(
        "plugin:updater|{} is not supported by this shell; use download_and_install", command));
}

}  // namespace vz::shell
