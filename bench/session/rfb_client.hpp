#pragma once
// A small RFB (VNC) viewer for the session bench: it reads a VNC server the way a real viewer
// does, so that the bench can measure such a server side by side with this program.
//
// Protocol 3.8 (3.3 and 3.7 accepted), security type None, a shared session, 32 bits a pixel of
// true colour, and the Raw, CopyRect and ZRLE encodings. One incremental update request is
// outstanding at all times: the next is sent as soon as an update's header has arrived, so the
// server may prepare the next update while this one is still being read.
//
// RfbConnection is the protocol over two byte callbacks (the tests feed it bytes); RfbClient runs
// one over a TCP socket on a thread of its own. Bad data from the server ends the session with
// an error (RfbError), never anything worse.
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include "base/lock.hpp"
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vz::bench {

struct RfbError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class RfbEncoding : int32_t { Raw = 0, CopyRect = 1, Zrle = 16 };

const char* rfb_encoding_name(RfbEncoding e);

class RfbConnection {
  public:
    // `read` fills exactly that many bytes or throws RfbError; `write` sends them all or throws.
    using Read = std::function<void(void*, size_t)>;
    using Write = std::function<void(const void*, size_t)>;

    // `encodings` in the order of preference sent to the server.
    RfbConnection(Read read, Write write, std::vector<RfbEncoding> encodings);
    ~RfbConnection();
    RfbConnection(const RfbConnection&) = delete;
    RfbConnection& operator=(const RfbConnection&) = delete;

    // Version, security, initialisation, pixel format, encodings and the first (full) update
    // request. Throws RfbError.
    void handshake();

    // What one server message was.
    enum class Message { Update, Other };
    // Reads one server message and applies it to the framebuffer; throws RfbError. For an update,
    // `on_header` runs when its header has been read (before its rectangles).
    Message read_message(const std::function<void()>& on_header = {});

    // Sends an incremental update request for the whole framebuffer.
    void request_update();

    int width() const { return width_; }
    int height() const { return height_; }
    const std::string& version() const { return version_; }
    const std::string& name() const { return name_; }
    // 0xRRGGBB of a framebuffer pixel (clamped to the framebuffer).
    uint32_t pixel(int x, int y) const;
    // Rectangles of the last update.
    size_t last_rects() const { return last_rects_; }

  private:
    template <typename T>
    T get();
    void skip(size_t n);
    void send(const std::vector<uint8_t>& bytes);
    void read_rect();
    void zrle(int x, int y, int w, int h);

    Read read_;
    Write write_;
    std::vector<RfbEncoding> encodings_;
    std::string version_, name_;
    int width_ = 0, height_ = 0;
    std::vector<uint32_t> fb_;
    size_t last_rects_ = 0;
    z_stream zs_{};
    bool zs_ready_ = false;
    std::vector<uint8_t> in_, out_;
};

// A viewer on a TCP socket: connects, shakes hands and then reads on its own thread. Each
// completed update is noted with its time, its size on the wire and the pixels at the probe
// points as they were at its end.
class RfbClient {
  public:
    struct Update {
        std::chrono::steady_clock::time_point done;
        size_t bytes = 0;  // the whole message, on the wire
        size_t rects = 0;
        std::vector<uint32_t> probes;  // 0xRRGGBB at the probe points
    };

    // Throws RfbError when the server cannot be reached or the handshake fails.
    RfbClient(const std::string& host, int port, std::vector<RfbEncoding> encodings);
    ~RfbClient();
    RfbClient(const RfbClient&) = delete;
    RfbClient& operator=(const RfbClient&) = delete;

    // Points (in framebuffer pixels) sampled at the end of every update from now on.
    void set_probes(std::vector<std::pair<int, int>> points);
    // The next completed update, if one comes within `limit`.
    std::optional<Update> next_update(std::chrono::milliseconds limit);
    // Drops the updates noted so far.
    void drain();
    // Bytes read from the server since the connection began.
    uint64_t bytes_received() const { return received_; }
    // Why the session ended, if it did.
    std::string error() const;
    int width() const { return conn_->width(); }
    int height() const { return conn_->height(); }
    const std::string& version() const { return conn_->version(); }

  private:
    void run();
    void read_exact(void* p, size_t n);
    void write_all(const void* p, size_t n);

    int fd_ = -1;
    std::unique_ptr<RfbConnection> conn_;
    std::atomic<uint64_t> received_{0};
    std::atomic<bool> stop_{false};
    mutable vz::Mutex m_;
    vz::CondVar cv_;
    std::deque<Update> updates_;
    std::vector<std::pair<int, int>> probes_;
    std::string error_;
    std::thread reader_;
};

}  // namespace vz::bench
