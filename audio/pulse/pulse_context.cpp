/*
 * Wraps PulseAudio's asynchronous API in blocking calls. The main loop runs on its own thread; a
 * caller takes the loop lock, starts a request and sleeps in a wait, which releases the lock until
 * a callback signals the loop. Every wait therefore sits in a loop that checks the state again
 * after waking. The wait helpers expect the lock to be held, while the sink queries take it
 * themselves.
 */
#include "audio/pulse/pulse_context.hpp"

namespace vz::audio::pulse {

namespace {
void signal_loop(pa_context*, void* userdata) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}
void signal_stream(pa_stream*, void* userdata) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}
}  // namespace

std::expected<std::unique_ptr<Context>, std::string> Context::connect(const char* client_name,
                                                                     const char* server) {
    // Owned from the start, so an early return cleans up through the destructor, which copes with
    // a missing loop or context.
    std::unique_ptr<Context> c(new Context());
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return std::unexpected(std::string("cannot create the main loop"));
    c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), client_name);
    if (!c->context_) return std::unexpected(std::string("cannot create the context"));
    pa_context_set_state_callback(c->context_, signal_loop, c->loop_);
    if (pa_context_connect(c->context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return std::unexpected(c->last_error());
    // Taken before the thread starts, so no state change can slip in between a check and the wait
    // below. Being declared after c, the lock is released first on an early return, before the
    // destructor takes it again.
    Lock lock(c->loop_);
    if (pa_threaded_mainloop_start(c->loop_) < 0)
        return std::unexpected(std::string("cannot start the main loop"));
    while (true) {
        pa_context_state_t state = pa_context_get_state(c->context_);
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state)) return std::unexpected(c->last_error());
        pa_threaded_mainloop_wait(c->loop_);
    }
    return c;
}

Context::~Context() {
    if (loop_) {
        {
            Lock lock(loop_);
            if (context_) {
                pa_context_set_state_callback(context_, nullptr, nullptr);
                pa_context_disconnect(context_);
                pa_context_unref(context_);
            }
        }
        // Stopping joins the loop thread, which needs the lock to finish; holding it here would
        // deadlock, hence the inner scope above.
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    } else if (context_) {
        pa_context_unref(context_);
    }
}

std::string Context::last_error() const {
    return pa_strerror(pa_context_errno(context_));
}

// Takes over the caller's reference to op and releases it on both paths. A null op, which
// PulseAudio returns when a request cannot be started, counts as failure, so callers can pass a
// request's result straight in.
bool Context::wait_operation(pa_operation* op) {
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
            // Cancelling keeps the callback from running later with userdata that lived on the
            // caller's stack.
            pa_operation_cancel(op);
            pa_operation_unref(op);
            return false;
        }
        pa_threaded_mainloop_wait(loop_);
    }
    pa_operation_unref(op);
    return true;
}

std::expected<void, std::string> Context::wait_stream_ready(pa_stream* stream) {
    // This callback stays installed after the return; callers put their own in its place.
    pa_stream_set_state_callback(stream, signal_stream, loop_);
    while (true) {
        pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY) return {};
        if (!PA_STREAM_IS_GOOD(state)) return std::unexpected(last_error());
        pa_threaded_mainloop_wait(loop_);
    }
}

std::expected<std::string, std::string> Context::default_sink_name() {
    struct Data {
        pa_threaded_mainloop* loop;
        std::string name;
    } data{loop_, {}};
    Lock lock(loop_);
    auto cb = [](pa_context*, const pa_server_info* info, void* userdata) {
        auto* d = static_cast<Data*>(userdata);
        // The info structure is valid only during the callback, so the name is copied.
        if (info && info->default_sink_name) d->name = info->default_sink_name;
        pa_threaded_mainloop_signal(d->loop, 0);
    };
    if (!wait_operation(pa_context_get_server_info(context_, cb, &data)))
        return std::unexpected(last_error());
    return data.name;
}

std::expected<SinkInfo, std::string> Context::sink_info(const std::string& name) {
    struct Data {
        pa_threaded_mainloop* loop;
        bool found = false;
        SinkInfo info;
    } data{loop_, false, {}};
    Lock lock(loop_);
    auto cb = [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
        auto* d = static_cast<Data*>(userdata);
        if (eol == 0 && info) {
            d->found = true;
            d->info.name = info->name ? info->name : "";
            d->info.description = info->description ? info->description : "";
            d->info.monitor_source = info->monitor_source_name ? info->monitor_source_name : "";
            d->info.sample_rate = info->sample_spec.rate;
            d->info.channels = info->sample_spec.channels;
        }
        // The callback runs once for the matching sink and once more with eol set. Only that last
        // call signals, and an unknown name gets there with found still false.
        if (eol != 0) pa_threaded_mainloop_signal(d->loop, 0);
    };
    if (!wait_operation(pa_context_get_sink_info_by_name(context_, name.c_str(), cb, &data)))
        return std::unexpected(last_error());
    if (!data.found) return std::unexpected(std::string("No such entity"));
    return data.info;
}

}  // namespace vz::audio::pulse
