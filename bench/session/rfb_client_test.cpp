// The bench's RFB viewer against server data: a good update decodes into the framebuffer, and
// each kind of bad data ends the session with an error (and nothing worse under the sanitizers).
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/session/rfb_client.hpp"

namespace vz::bench::rfb_test {
namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, unsigned v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A 3.8 server with no password and a 64x64 framebuffer, up to the end of its ServerInit.
Bytes greeting() {
    Bytes b;
    for (char c : std::string("RFB 003.008\n")) b.push_back(static_cast<uint8_t>(c));
    b.insert(b.end(), {1, 1});  // one security type: None
    put32(b, 0);                // security result: ok
    put16(b, 64);
    put16(b, 64);
    b.insert(b.end(), 16, 0);  // pixel format (the viewer sets its own)
    put32(b, 4);
    for (char c : std::string("test")) b.push_back(static_cast<uint8_t>(c));
    return b;
}

// A FramebufferUpdate header and one rectangle header.
Bytes update(unsigned rects) {
    Bytes b = {0, 0};
    put16(b, rects);
    return b;
}
Bytes rect(unsigned x, unsigned y, unsigned w, unsigned h, int32_t encoding) {
    Bytes b;
    put16(b, x);
    put16(b, y);
    put16(b, w);
    put16(b, h);
    put32(b, static_cast<uint32_t>(encoding));
    return b;
}

// The compressed halves of one zlib stream, as a ZRLE server sends them: one rectangle each.
class Deflater {
  public:
    Deflater() { deflateInit(&z_, Z_DEFAULT_COMPRESSION); }
    ~Deflater() { deflateEnd(&z_); }
    // The rectangle's data: its length, then the compressed tiles.
    Bytes zrle(const Bytes& tiles) {
        Bytes out(tiles.size() + 1024);
        z_.next_in = const_cast<Bytef*>(tiles.data());
        z_.avail_in = static_cast<uInt>(tiles.size());
        z_.next_out = out.data();
        z_.avail_out = static_cast<uInt>(out.size());
        deflate(&z_, Z_SYNC_FLUSH);
        // Cut to what deflate wrote (erase: a shrinking resize makes GCC warn about a fill).
        out.erase(out.end() - static_cast<std::ptrdiff_t>(z_.avail_out), out.end());
        Bytes b;
        put32(b, static_cast<uint32_t>(out.size()));
        b.insert(b.end(), out.begin(), out.end());
        return b;
    }

  private:
    z_stream z_{};
};

// A connection reading `server` and discarding what it writes.
struct Fixture {
    explicit Fixture(Bytes bytes) : server(std::move(bytes)) {}
    Bytes server;
    size_t at = 0;
    RfbConnection conn{[this](void* p, size_t n) {
                           if (server.size() - at < n) throw RfbError("the server's data ended");
                           std::memcpy(p, server.data() + at, n);
                           at += n;
                       },
                       [](const void*, size_t) {},
                       {RfbEncoding::Zrle, RfbEncoding::CopyRect, RfbEncoding::Raw}};
};

TEST(RfbClient, GoodUpdatesReachTheFramebuffer) {
    Deflater z;
    // A solid tile of 0x123456 over the whole framebuffer, then (on the same zlib stream) a
    // 4x2 tile of a two-colour palette, then a raw pixel and a copy of it.
    Bytes solid = {1, 0x56, 0x34, 0x12};
    Bytes packed = {2, 0x00, 0x00, 0xff, 0xff, 0x00, 0x00, 0b1010'0000, 0b0101'0000};
    Bytes raw = {0x33, 0x22, 0x11, 0x00};
    Bytes copy;
    put16(copy, 63);
    put16(copy, 63);
    Fixture f(cat({greeting(), update(1), rect(0, 0, 64, 64, 16), z.zrle(solid), update(3),
                   rect(8, 8, 4, 2, 16), z.zrle(packed), rect(63, 63, 1, 1, 0), raw,
                   rect(0, 63, 1, 1, 1), copy}));
    f.conn.handshake();
    EXPECT_EQ(f.conn.version(), "3.8");
    EXPECT_EQ(f.conn.name(), "test");
    ASSERT_EQ(f.conn.read_message(), RfbConnection::Message::Update);
    EXPECT_EQ(f.conn.pixel(30, 40), 0x123456u);
    int headers = 0;
    ASSERT_EQ(f.conn.read_message([&] { ++headers; }), RfbConnection::Message::Update);
    EXPECT_EQ(headers, 1);
    EXPECT_EQ(f.conn.last_rects(), 3u);
    // Palette: 0 is 0xff0000, 1 is 0x0000ff (pixels come blue, green, red).
    EXPECT_EQ(f.conn.pixel(8, 8), 0x0000ffu);
    EXPECT_EQ(f.conn.pixel(9, 8), 0xff0000u);
    EXPECT_EQ(f.conn.pixel(8, 9), 0xff0000u);
    EXPECT_EQ(f.conn.pixel(9, 9), 0x0000ffu);
    EXPECT_EQ(f.conn.pixel(12, 8), 0x123456u);  // outside the tile: as before
    EXPECT_EQ(f.conn.pixel(63, 63), 0x112233u);
    EXPECT_EQ(f.conn.pixel(0, 63), 0x112233u);
}

TEST(RfbClient, OlderProtocolVersionsAreAccepted) {
    Bytes v33;
    for (char c : std::string("RFB 003.003\n")) v33.push_back(static_cast<uint8_t>(c));
    put32(v33, 1);  // security None, chosen by the server
    Bytes v37;
    for (char c : std::string("RFB 003.007\n")) v37.push_back(static_cast<uint8_t>(c));
    v37.insert(v37.end(), {2, 2, 1});  // VNC authentication or None; no result for None
    Bytes init;
    put16(init, 32);
    put16(init, 16);
    init.insert(init.end(), 16, 0);
    put32(init, 0);
    for (auto& [hello, version] : {std::pair{v33, "3.3"}, std::pair{v37, "3.7"}}) {
        Fixture f(cat({hello, init}));
        f.conn.handshake();
        EXPECT_EQ(f.conn.version(), version);
        EXPECT_EQ(f.conn.width(), 32);
        EXPECT_EQ(f.conn.height(), 16);
    }
}

TEST(RfbClient, BadHandshakesAreErrors) {
    Bytes refused;
    for (char c : std::string("RFB 003.008\n")) refused.push_back(static_cast<uint8_t>(c));
    refused.push_back(0);
    put32(refused, 3);
    for (char c : std::string("bye")) refused.push_back(static_cast<uint8_t>(c));
    Bytes password_only;
    for (char c : std::string("RFB 003.008\n")) password_only.push_back(static_cast<uint8_t>(c));
    password_only.insert(password_only.end(), {1, 2});
    Bytes huge = greeting();
    huge[12 + 2 + 4] = 0xff;  // width 0xff40
    Bytes short_init = greeting();
    short_init.resize(20);
    Bytes zero = greeting();
    zero[12 + 2 + 4 + 1] = 0;  // width 0
    const struct {
        const char* what;
        Bytes server;
        const char* error;
    } cases[] = {
        {"not RFB", {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '2', '0', '\n'}, "not an RFB"},
        {"refused with a reason", refused, "bye"},
        {"password only", password_only, "None"},
        {"absurd framebuffer", huge, "absurd framebuffer"},
        {"empty framebuffer", zero, "absurd framebuffer"},
        {"cut short", short_init, "ended"},
    };
    for (const auto& c : cases) {
        Fixture f(c.server);
        try {
            f.conn.handshake();
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const RfbError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos)
                << c.what << ": " << e.what();
        }
    }
}

TEST(RfbClient, BadServerMessagesAreErrors) {
    Bytes copy_outside;
    put16(copy_outside, 60);
    put16(copy_outside, 0);
    Bytes long_cut = {3, 0, 0, 0};
    put32(long_cut, 0xffffffff);
    Bytes absurd_zrle;
    put32(absurd_zrle, 0xffffffff);
    Bytes not_zlib;
    put32(not_zlib, 4);
    not_zlib.insert(not_zlib.end(), {0xde, 0xad, 0xbe, 0xef});
    // Tiles that a zlib stream carries well but that are wrong.
    auto zrle = [](const Bytes& tiles) { return Deflater().zrle(tiles); };
    Bytes long_run = {128, 1, 2, 3};
    long_run.insert(long_run.end(), 17, 255);
    long_run.push_back(10);  // 17 * 255 + 11 pixels in a 64x64 tile of 4096
    const struct {
        const char* what;
        Bytes message;
        const char* error;
    } cases[] = {
        {"update header cut short", {0, 0, 1}, "ended"},
        {"rectangle header cut short", cat({update(1), Bytes{0, 0, 0, 0}}), "ended"},
        {"raw pixels cut short", cat({update(1), rect(0, 0, 8, 8, 0), Bytes(100, 0)}), "ended"},
        {"rectangle wider than the framebuffer", cat({update(1), rect(0, 0, 65, 1, 0)}),
         "outside"},
        {"absurd rectangle", cat({update(1), rect(65535, 65535, 65535, 65535, 0)}), "outside"},
        {"encoding not asked for", cat({update(1), rect(0, 0, 1, 1, 7)}), "not asked for"},
        {"pseudo-encoding not asked for", cat({update(1), rect(0, 0, 64, 64, -223)}),
         "not asked for"},
        {"CopyRect from outside", cat({update(1), rect(0, 0, 8, 8, 1), copy_outside}),
         "outside"},
        {"unknown message", {9}, "unknown server message"},
        {"absurd cut text", long_cut, "cut text"},
        {"absurd ZRLE length", cat({update(1), rect(0, 0, 8, 8, 16), absurd_zrle}), "absurd"},
        {"ZRLE not zlib", cat({update(1), rect(0, 0, 8, 8, 16), not_zlib}), "bad ZRLE data"},
        {"ZRLE tile cut short", cat({update(1), rect(0, 0, 8, 8, 16), zrle({0, 1, 2, 3, 4, 5})}),
         "ends inside"},
        {"ZRLE run past its tile", cat({update(1), rect(0, 0, 64, 64, 16), zrle(long_run)}),
         "run longer"},
        {"ZRLE palette index out of range",
         cat({update(1), rect(0, 0, 8, 8, 16), zrle({130, 1, 1, 1, 2, 2, 2, 5})}),
         "out of range"},
        {"ZRLE packed index out of range",
         cat({update(1), rect(0, 0, 2, 1, 16), zrle({3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 0xf0})}),
         "out of range"},
        {"ZRLE unknown subencoding", cat({update(1), rect(0, 0, 8, 8, 16), zrle({129})}),
         "subencoding"},
        {"ZRLE data past its rectangle",
         cat({update(1), rect(0, 0, 8, 8, 16), zrle({1, 1, 2, 3, 1, 1, 2, 3})}), "longer"},
    };
    for (const auto& c : cases) {
        Fixture f(cat({greeting(), c.message}));
        f.conn.handshake();
        try {
            f.conn.read_message();
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const RfbError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos)
                << c.what << ": " << e.what();
        }
    }
}

}  // namespace
}  // namespace vz::bench::rfb_test
