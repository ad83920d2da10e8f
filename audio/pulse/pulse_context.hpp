#pragma once
// A PulseAudio connection on its own threaded main loop, and the default output's details.
#include <pulse/pulseaudio.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace vz::audio::pulse {

struct SinkInfo {
    std::string name;
    std::string description;
    std::string monitor_source;
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
};

class Context {
  public:
    // Connects to the server (never spawns one). The error is the server's own text.
    // `server` names the server ("unix:/path/native"); null means the usual lookup.
    static std::expected<std::unique_ptr<Context>, std::string> connect(
        const char* client_name, const char* server = nullptr);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // The default sink's name; empty when the server has none.
    std::expected<std::string, std::string> default_sink_name();
    std::expected<SinkInfo, std::string> sink_info(const std::string& name);

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    std::string last_error() const;

    // Locked section of the main loop.
    class Lock {
      public:
        explicit Lock(pa_threaded_mainloop* l) : l_(l) { pa_threaded_mainloop_lock(l_); }
        ~Lock() { pa_threaded_mainloop_unlock(l_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        pa_threaded_mainloop* l_;
    };

    // Waits (lock held) until `op` is done; returns false when the connection failed meanwhile.
    bool wait_operation(pa_operation* op);
    // Waits (lock held) until `stream` is ready; the error is the server's text.
    std::expected<void, std::string> wait_stream_ready(pa_stream* stream);

  private:
    Context() = default;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

}  // namespace vz::audio::pulse
