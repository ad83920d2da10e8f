/*
 * Speaks the viewer's side of RFB and measures the picture updates that arrive. RfbConnection
 * turns a byte stream into a framebuffer; handshake() must come first, as it sets the size and
 * pixel format that read_message() and the rectangle decoders rely on. RfbClient supplies the
 * bytes from a socket, shakes hands on the constructing thread and then leaves the connection to
 * its reader thread. The reader passes results to callers through a queue guarded by m_, which
 * also guards the probe points and the error text. An RfbError thrown while the reader parses
 * unwinds to run(), which ends the loop.
 */
#include "base/lock.hpp"
#include "bench/session/rfb_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vz::bench {

namespace {

// Bounds the framebuffer at 16384 x 16384 pixels of 4 bytes, which is 1 GiB.
constexpr int kMaxSide = 16384;
// Lengths that come off the wire are checked against these limits before anything is allocated or
// skipped for them.
constexpr uint32_t kMaxText = 1 << 20;          // a reason, a name or cut text
constexpr uint32_t kMaxZrle = 64u << 20;        // compressed bytes of one rectangle
constexpr int kTile = 64;

void put16(std::vector<uint8_t>& v, unsigned x) {
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}

// Reads the decompressed bytes of one ZRLE rectangle; running past their end is an error.
class Cursor {
  public:
    Cursor(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
    uint8_t byte() {
        if (p_ == end_) throw RfbError("ZRLE data ends inside a tile");
        return *p_++;
    }
    // A pixel takes three bytes here, not four, lowest byte first: 33 22 11 (hex) gives 0x112233,
    // the same form as in fb_.
    uint32_t cpixel() {
        if (end_ - p_ < 3) throw RfbError("ZRLE data ends inside a pixel");
        uint32_t c = uint32_t(p_[0]) | uint32_t(p_[1]) << 8 | uint32_t(p_[2]) << 16;
        p_ += 3;
        return c;
    }
    // A run length is one plus the sum of its bytes, and the first byte other than 255 ends it:
    // 255, 10 gives 266, and 255, 0 gives 256. The result is at least 1, so the loops that consume
    // runs always advance.
    size_t run() {
        size_t n = 1;
        for (;;) {
            uint8_t b = byte();
            n += b;
            if (b != 255) return n;
        }
    }
    bool done() const { return p_ == end_; }

  private:
    const uint8_t* p_;
    const uint8_t* end_;
};

}  // namespace

const char* rfb_encoding_name(RfbEncoding e) {
    switch (e) {
        case RfbEncoding::Raw: return "Raw";
        case RfbEncoding::CopyRect: return "CopyRect";
        case RfbEncoding::Zrle: return "ZRLE";
    }
    // Reached only by a value cast into the enum that matches none of its names.
    return "?";
}

RfbConnection::RfbConnection(Read read, Write write, std::vector<RfbEncoding> encodings)
    : read_(std::move(read)), write_(std::move(write)), encodings_(std::move(encodings)) {}

RfbConnection::~RfbConnection() {
    if (zs_ready_) inflateEnd(&zs_);
}

// Assembles a big-endian integer, the byte order of RFB's own fields. The final cast also restores
// the sign of an int32_t, as needed for encoding numbers.
template <typename T>
T RfbConnection::get() {
    uint8_t b[sizeof(T)];
    read_(b, sizeof b);
    uint64_t v = 0;
    for (uint8_t x : b) v = v << 8 | x;
    return static_cast<T>(v);
}

void RfbConnection::skip(size_t n) {
    uint8_t b[4096];
    while (n > 0) {
        size_t k = std::min(n, sizeof b);
        read_(b, k);
        n -= k;
    }
}

void RfbConnection::send(const std::vector<uint8_t>& bytes) { write_(bytes.data(), bytes.size()); }

void RfbConnection::handshake() {
    char banner[12];
    read_(banner, sizeof banner);
    int major = 0, minor = 0;
    if (std::memcmp(banner, "RFB ", 4) != 0 || banner[11] != '\n' ||
        std::sscanf(banner + 4, "%3d.%3d", &major, &minor) != 2 || major != 3)
        throw RfbError("not an RFB 3.x server");
    // Answers with a version both sides know: 3.8 and above become 3.8, 3.7 stays, and anything
    // else, such as 3.5, becomes 3.3.
    minor = minor >= 8 ? 8 : minor == 7 ? 7 : 3;
    version_ = "3." + std::to_string(minor);
    char mine[13];
    std::snprintf(mine, sizeof mine, "RFB 003.%03d\n", minor);
    write_(mine, 12);

    // Valid only where a length-prefixed text comes next in the stream. It may itself throw, in
    // which case that error replaces the one being built.
    auto reason = [&]() {
        uint32_t n = get<uint32_t>();
        if (n > kMaxText) throw RfbError("the server refused, with an absurdly long reason");
        std::string why(n, '\0');
        read_(why.data(), n);
        return why;
    };
    // In 3.3 the server dictates one type as a 32-bit number and expects no reply; from 3.7 on it
    // sends a counted list of bytes and the client picks one.
    if (minor == 3) {
        uint32_t type = get<uint32_t>();
        if (type == 0) throw RfbError("the server refused: " + reason());
        if (type != 1) throw RfbError("the server wants security type " + std::to_string(type));
    } else {
        uint8_t n = get<uint8_t>();
        if (n == 0) throw RfbError("the server refused: " + reason());
        std::vector<uint8_t> types(n);
        read_(types.data(), n);
        if (std::find(types.begin(), types.end(), 1) == types.end())
            throw RfbError("the server does not offer security type None");
        uint8_t none = 1;
        write_(&none, 1);
        // Only 3.8 sends a result after type None. Reading one from a 3.7 server would swallow the
        // framebuffer size that follows and misalign everything after it.
        if (minor == 8 && get<uint32_t>() != 0) throw RfbError("security failed: " + reason());
    }
    uint8_t shared = 1;
    write_(&shared, 1);

    width_ = get<uint16_t>();
    height_ = get<uint16_t>();
    // Zero is refused too, because pixel() clamps to width_ - 1 and height_ - 1, which must not
    // fall below 0.
    if (width_ == 0 || height_ == 0 || width_ > kMaxSide || height_ > kMaxSide)
        throw RfbError("absurd framebuffer size " + std::to_string(width_) + "x" +
                       std::to_string(height_));
    skip(16);  // the server's pixel format: ours replaces it
    uint32_t n = get<uint32_t>();
    if (n > kMaxText) throw RfbError("absurdly long desktop name");
    name_.assign(n, '\0');
    read_(name_.data(), n);
    fb_.assign(static_cast<size_t>(width_) * height_, 0);

    // SetPixelFormat: 32 bits, depth 24, little-endian true colour, 0xRRGGBB.
    std::vector<uint8_t> m = {0, 0, 0, 0, 32, 24, 0, 1};
    // The maxima of red, green and blue, then their shifts 16, 8 and 0 and three bytes of padding.
    // The decoders assume this layout, so a change here must be matched in read_rect() and
    // Cursor::cpixel().
    put16(m, 255);
    put16(m, 255);
    put16(m, 255);
    m.insert(m.end(), {16, 8, 0, 0, 0, 0});
    send(m);
    // SetEncodings.
    m = {2, 0};
    put16(m, static_cast<unsigned>(encodings_.size()));
    for (RfbEncoding e : encodings_) put32(m, static_cast<uint32_t>(e));
    send(m);
    // The whole picture first.
    m = {3, 0};
    // The second byte is 0 here, which asks for the full contents; request_update() sends 1 there
    // to get only changes.
    put16(m, 0);
    put16(m, 0);
    put16(m, static_cast<unsigned>(width_));
    put16(m, static_cast<unsigned>(height_));
    send(m);
}

void RfbConnection::request_update() {
    std::vector<uint8_t> m = {3, 1};
    put16(m, 0);
    put16(m, 0);
    put16(m, static_cast<unsigned>(width_));
    put16(m, static_cast<unsigned>(height_));
    send(m);
}

uint32_t RfbConnection::pixel(int x, int y) const {
    x = std::clamp(x, 0, width_ - 1);
    y = std::clamp(y, 0, height_ - 1);
    return fb_[static_cast<size_t>(y) * width_ + x] & 0xffffff;
}

RfbConnection::Message RfbConnection::read_message(const std::function<void()>& on_header) {
    uint8_t type = get<uint8_t>();
    switch (type) {
        case 0: {
            skip(1);
            unsigned rects = get<uint16_t>();
            // Runs between the header and the rectangles, so a request sent from here overlaps the
            // transfer of this update.
            if (on_header) on_header();
            for (unsigned i = 0; i < rects; ++i) read_rect();
            last_rects_ = rects;
            return Message::Update;
        }
        case 1: {  // SetColourMapEntries: no use in true colour
            skip(3);
            unsigned n = get<uint16_t>();
            // Each entry is three 16-bit values. The bytes must be consumed although unused, or
            // the next message type would be read from their middle.
            skip(6u * n);
            return Message::Other;
        }
        case 2: return Message::Other;  // Bell
        case 3: {  // ServerCutText
            skip(3);
            uint32_t n = get<uint32_t>();
            if (n > kMaxText) throw RfbError("absurdly long cut text");
            skip(n);
            return Message::Other;
        }
        default: throw RfbError("unknown server message type " + std::to_string(type));
    }
}

void RfbConnection::read_rect() {
    int x = get<uint16_t>(), y = get<uint16_t>(), w = get<uint16_t>(), h = get<uint16_t>();
    int32_t enc = get<int32_t>();
    // The fields are 16 bits wide, so each sum is at most 131070 and cannot overflow an int. The
    // decoders index fb_ on the strength of this check.
    if (x + w > width_ || y + h > height_)
        throw RfbError("rectangle " + std::to_string(w) + "x" + std::to_string(h) + " at " +
                       std::to_string(x) + "," + std::to_string(y) + " outside the framebuffer");
    switch (enc) {
        case static_cast<int32_t>(RfbEncoding::Raw): {
            std::vector<uint8_t> row(static_cast<size_t>(w) * 4);
            for (int r = 0; r < h; ++r) {
                read_(row.data(), row.size());
                uint32_t* dst = &fb_[static_cast<size_t>(y + r) * width_ + x];
                for (int c = 0; c < w; ++c) {
                    const uint8_t* p = &row[static_cast<size_t>(c) * 4];
                    // The fourth byte of each pixel is padding and is dropped.
                    dst[c] = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
                }
            }
            return;
        }
        case static_cast<int32_t>(RfbEncoding::CopyRect): {
            int sx = get<uint16_t>(), sy = get<uint16_t>();
            if (sx + w > width_ || sy + h > height_)
                throw RfbError("CopyRect source outside the framebuffer");
            // Source and destination may overlap. Moving a block down by one row directly, top row
            // first, would overwrite rows before they were read, so the whole source is copied out
            // first.
            std::vector<uint32_t> copy(static_cast<size_t>(w) * h);
            for (int r = 0; r < h; ++r)
                std::copy_n(&fb_[static_cast<size_t>(sy + r) * width_ + sx], w,
                            &copy[static_cast<size_t>(r) * w]);
            for (int r = 0; r < h; ++r)
                std::copy_n(&copy[static_cast<size_t>(r) * w], w,
                            &fb_[static_cast<size_t>(y + r) * width_ + x]);
            return;
        }
        case static_cast<int32_t>(RfbEncoding::Zrle): zrle(x, y, w, h); return;
        default: throw RfbError("rectangle in encoding " + std::to_string(enc) + ", not asked for");
    }
}

// All ZRLE rectangles of a connection share one zlib stream, so zs_ is started once and never
// reset. Each rectangle's data must pass through inflate in order, since later ones may refer back
// to earlier output.
void RfbConnection::zrle(int x, int y, int w, int h) {
    uint32_t n = get<uint32_t>();
    if (n > kMaxZrle) throw RfbError("absurd ZRLE length " + std::to_string(n));
    in_.resize(n);
    read_(in_.data(), n);
    if (!zs_ready_) {
        if (inflateInit(&zs_) != Z_OK) throw RfbError("zlib does not start");
        zs_ready_ = true;
    }
    // No tile can need more than this; more is bad data.
    const size_t tiles = static_cast<size_t>((w + kTile - 1) / kTile) * ((h + kTile - 1) / kTile);
    // The costliest pixel is a run of one: three bytes of colour and one of length. Each tile adds
    // its type byte and at most 127 palette colours, and 1024 is slack. A 64x64 rectangle gets
    // 16384 + 382 + 1024 = 17790.
    const size_t limit = static_cast<size_t>(w) * h * 4 + tiles * (1 + 127 * 3) + 1024;
    // Starts at 64 KiB or less and doubles on demand, so a large rectangle that is mostly flat
    // colour does not claim its full limit.
    out_.resize(std::min<size_t>(limit, 1 << 16));
    size_t have = 0;
    zs_.next_in = in_.data();
    zs_.avail_in = n;
    for (;;) {
        if (have == out_.size()) {
            if (out_.size() >= limit) throw RfbError("ZRLE data longer than its rectangle");
            out_.resize(std::min(limit, out_.size() * 2));
        }
        zs_.next_out = out_.data() + have;
        zs_.avail_out = static_cast<uInt>(out_.size() - have);
        int rc = inflate(&zs_, Z_SYNC_FLUSH);
        have = out_.size() - zs_.avail_out;
        // An ended stream could not carry the next rectangle, so this is an error even if the
        // current data is complete.
        if (rc == Z_STREAM_END) throw RfbError("the ZRLE stream ended");
        // No progress with no input left is the normal end when the output happened to fill the
        // buffer exactly on the previous pass.
        if (rc == Z_BUF_ERROR && zs_.avail_in == 0) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            throw RfbError(std::string("bad ZRLE data: ") + (zs_.msg ? zs_.msg : "zlib error"));
        // Spare output space shows that inflate has nothing more to hand over. With a full buffer,
        // output may still be pending, so the loop goes round again.
        if (zs_.avail_in == 0 && zs_.avail_out != 0) break;
    }
    Cursor c(out_.data(), have);
    uint32_t palette[128];
    for (int ty = y; ty < y + h; ty += kTile) {
        for (int tx = x; tx < x + w; tx += kTile) {
            // Tiles at the right and bottom edges are cut short: a width of 100 gives tiles of 64
            // and 36.
            const int tw = std::min(kTile, x + w - tx), th = std::min(kTile, y + h - ty);
            // Maps a position counted row by row within the tile to its framebuffer pixel. In a
            // tile 64 wide, 70 is row 1, column 6, so runs can cross row ends without special
            // handling.
            auto at = [&](int i) -> uint32_t& {
                return fb_[static_cast<size_t>(ty + i / tw) * width_ + tx + i % tw];
            };
            const int count = tw * th;
            const uint8_t sub = c.byte();
            if (sub == 0) {
                for (int i = 0; i < count; ++i) at(i) = c.cpixel();
            } else if (sub == 1) {
                const uint32_t p = c.cpixel();
                for (int i = 0; i < count; ++i) at(i) = p;
            } else if (sub <= 16) {
                for (int i = 0; i < sub; ++i) palette[i] = c.cpixel();
                // Indices take the fewest of 1, 2 or 4 bits that fit: 3 colours need 2 bits, 5
                // need 4.
                const int bits = sub == 2 ? 1 : sub <= 4 ? 2 : 4;
                for (int r = 0; r < th; ++r) {
                    // Starting afresh here makes every row begin on a byte boundary: 10 pixels of
                    // 1 bit use two bytes, and the last 6 bits are ignored.
                    uint8_t b = 0;
                    int left = 0;
                    for (int col = 0; col < tw; ++col) {
                        if (left == 0) {
                            b = c.byte();
                            left = 8;
                        }
                        left -= bits;
                        // The leftmost pixel sits in the highest bits. With 2 bits each, 0xB4
                        // yields indices 2, 3, 1, 0.
                        const int index = (b >> left) & ((1 << bits) - 1);
                        // The bits can express more than the palette holds, such as index 3 with 3
                        // colours.
                        if (index >= sub) throw RfbError("ZRLE palette index out of range");
                        at(r * tw + col) = palette[index];
                    }
                }
            } else if (sub == 128) {
                for (int i = 0; i < count;) {
                    const uint32_t p = c.cpixel();
                    const size_t run = c.run();
                    // Checked before writing, so that at() never leaves the tile.
                    if (run > static_cast<size_t>(count - i))
                        throw RfbError("ZRLE run longer than its tile");
                    for (size_t k = 0; k < run; ++k) at(i++) = p;
                }
            } else if (sub >= 130) {
                // Gives 2 to 127 colours, which fits palette.
                const int size = sub - 128;
                for (int i = 0; i < size; ++i) palette[i] = c.cpixel();
                for (int i = 0; i < count;) {
                    const uint8_t b = c.byte();
                    const int index = b & 127;
                    if (index >= size) throw RfbError("ZRLE palette index out of range");
                    // The top bit says that a length follows: 0x83, 9 is ten pixels of colour 3,
                    // while 0x03 alone is one pixel.
                    const size_t run = (b & 128) ? c.run() : 1;
                    if (run > static_cast<size_t>(count - i))
                        throw RfbError("ZRLE run longer than its tile");
                    for (size_t k = 0; k < run; ++k) at(i++) = palette[index];
                }
            } else {
                throw RfbError("unknown ZRLE subencoding " + std::to_string(sub));
            }
        }
    }
    // Bytes left over mean that the tiles and the data disagree.
    if (!c.done()) throw RfbError("ZRLE data longer than its rectangle");
}

RfbClient::RfbClient(const std::string& host, int port, std::vector<RfbEncoding> encodings) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1)
        throw RfbError("not an IPv4 address: " + host);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw RfbError(std::string("socket: ") + std::strerror(errno));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // Saved before close(), which may change errno.
        std::string why = std::strerror(errno);
        ::close(fd_);
        throw RfbError("connect to " + host + ":" + std::to_string(port) + ": " + why);
    }
    // Lets the small request messages leave at once rather than wait to be merged with later data.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    conn_ = std::make_unique<RfbConnection>([this](void* p, size_t n) { read_exact(p, n); },
                                            [this](const void* p, size_t n) { write_all(p, n); },
                                            std::move(encodings));
    // The destructor does not run for an object whose constructor throws, so the socket is closed
    // here.
    try {
        conn_->handshake();
    } catch (...) {
        ::close(fd_);
        throw;
    }
    // Started last, when the handshake has fixed the size and version. Those no longer change, so
    // their getters need no lock.
    reader_ = std::thread([this] { run(); });
}

RfbClient::~RfbClient() {
    // The order matters: stop_ keeps run() from recording the shutdown as an error, shutdown()
    // wakes a blocked recv(), and the descriptor is closed only after the join, when the reader
    // can no longer use it.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
}

void RfbClient::read_exact(void* p, size_t n) {
    auto* out = static_cast<uint8_t*>(p);
    while (n > 0) {
        ssize_t k = ::recv(fd_, out, n, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) throw RfbError(k == 0 ? "the server closed the connection"
                                          : std::string("recv: ") + std::strerror(errno));
        out += k;
        n -= static_cast<size_t>(k);
        // Handshake bytes count too; run() takes differences to get the size of one message.
        received_ += static_cast<uint64_t>(k);
    }
}

void RfbClient::write_all(const void* p, size_t n) {
    auto* in = static_cast<const uint8_t*>(p);
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE, which would by default kill the process.
        ssize_t k = ::send(fd_, in, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) throw RfbError(std::string("send: ") + std::strerror(errno));
        in += k;
        n -= static_cast<size_t>(k);
    }
}

void RfbClient::run() {
    try {
        while (!stop_) {
            const uint64_t from = received_;
            if (conn_->read_message([this] { conn_->request_update(); }) !=
                RfbConnection::Message::Update)
                continue;
            Update u;
            // Taken before the lock, so that waiting for a caller does not inflate the time.
            u.done = std::chrono::steady_clock::now();
            u.bytes = static_cast<size_t>(received_ - from);
            u.rects = conn_->last_rects();
            vz::Lock lock(m_);
            // The samples follow the order of probes_. The framebuffer itself needs no lock, as
            // only this thread touches it once the handshake is over.
            for (auto [x, y] : probes_) u.probes.push_back(conn_->pixel(x, y));
            updates_.push_back(std::move(u));
            // If nobody collects the updates, the oldest are dropped beyond 100,000.
            if (updates_.size() > 100'000) updates_.pop_front();
            cv_.notify_all();
        }
    } catch (const RfbError& e) {
        vz::Lock lock(m_);
        if (!stop_) error_ = e.what();
        cv_.notify_all();
    }
}

// Also applies to an update still being read, since the points are looked up at its end. Updates
// already queued keep their old samples.
void RfbClient::set_probes(std::vector<std::pair<int, int>> points) {
    vz::Lock lock(m_);
    probes_ = std::move(points);
}

std::optional<RfbClient::Update> RfbClient::next_update(std::chrono::milliseconds limit) {
    vz::Lock lock(m_);
    // Updates queued before a failure are still handed out. Once they are gone, a recorded error
    // makes this return nothing at once instead of waiting out the limit.
    if (!cv_.wait_for(lock, limit, [&] { return !updates_.empty() || !error_.empty(); }) ||
        updates_.empty())
        return std::nullopt;
    Update u = std::move(updates_.front());
    updates_.pop_front();
    return u;
}

void RfbClient::drain() {
    vz::Lock lock(m_);
    // An update still in transfer is not affected and will be queued when it completes.
    updates_.clear();
}

std::string RfbClient::error() const {
    vz::Lock lock(m_);
    return error_;
}

}  // namespace vz::bench
