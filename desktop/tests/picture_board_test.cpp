#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <vector>
#include "base/lock.hpp"

#include "base/encoding.hpp"
#include "codec/convert.hpp"
#include "codec/decoder.hpp"
#include "codec/encoder.hpp"
#include "codec/workers.hpp"
#include "desktop/frame_delivery.hpp"
#include "desktop/picture_board.hpp"

using namespace vz;
using namespace vz::desktop;

namespace {

constexpr uint32_t kRows = picture_memory::kBandRows;

// A BGRA picture whose every pixel tells its place and the picture's "paint" value.
std::vector<uint8_t> picture(uint32_t w, uint32_t h, uint8_t paint) {
    std::vector<uint8_t> p(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* px = &p[(size_t(y) * w + x) * 4];
            px[0] = static_cast<uint8_t>(x);  // blue
            px[1] = static_cast<uint8_t>(y);  // green
            px[2] = paint;                    // red
            px[3] = 255;
        }
    return p;
}

void repaint_rows(std::vector<uint8_t>& p, uint32_t w, uint32_t first, uint32_t count,
                  uint8_t paint) {
    for (uint32_t y = first; y < first + count; ++y)
        for (uint32_t x = 0; x < w; ++x) p[(size_t(y) * w + x) * 4 + 2] = paint;
}

// The page's side: the rows it has drawn so far, as RGBA, and what it drew last.
struct Page {
    std::vector<uint8_t> pixels;
    uint64_t drawn = 0;
    uint32_t width = 0, height = 0;

    std::optional<PictureRead> take(const PictureReader& reader) {
        auto r = reader.read(drawn, width, height, [this](uint32_t w, uint32_t h) {
            pixels.resize(size_t(w) * h * 4);
            return pixels.data();
        });
        if (r) {
            drawn = r->number;
            width = r->width;
            height = r->height;
        }
        return r;
    }
    // The page's rows are the BGRA picture's, as RGBA.
    bool shows(const std::vector<uint8_t>& bgra) const {
        if (pixels.size() != bgra.size()) return false;
        for (size_t i = 0; i < bgra.size(); i += 4)
            if (pixels[i] != bgra[i + 2] || pixels[i + 1] != bgra[i + 1] ||
                pixels[i + 2] != bgra[i] || pixels[i + 3] != bgra[i + 3])
                return false;
        return true;
    }
};

// The memory, with a second, read-only mapping of its file as the web process has it.
struct Shared {
    std::shared_ptr<PictureBoard> board = PictureBoard::create();
    const uint8_t* view = nullptr;
    Shared() {
        if (!board) return;
        void* p = ::mmap(nullptr, board->size(), PROT_READ, MAP_SHARED, board->fd(), 0);
        if (p != MAP_FAILED) view = static_cast<const uint8_t*>(p);
    }
    ~Shared() {
        if (view) ::munmap(const_cast<uint8_t*>(view), board->size());
    }
    PictureReader reader() const { return PictureReader({view, board->size()}); }
};

std::optional<uint64_t> publish(PictureBoard& board, const std::vector<uint8_t>& p, uint32_t w,
                                uint32_t h) {
    return board.publish(p, w, h);
}

}  // namespace

TEST(PictureBoard, AReaderBeforeAnyPictureGetsNothingAndForeignMemoryIsNotValid) {
    Shared s;
    ASSERT_TRUE(s.board && s.view);
    EXPECT_TRUE(s.reader().valid());
    Page page;
    EXPECT_FALSE(page.take(s.reader()));
    std::vector<uint8_t> zeros(picture_memory::memory_size() / 1024);
    EXPECT_FALSE(PictureReader({zeros.data(), zeros.size()}).valid());
    EXPECT_FALSE(PictureReader({s.view, 4096}).valid());
}

// A table of picture sequences: what each picture changes, and which rows a page that drew the
// one before (or, where it says so, an earlier one) gets.
TEST(PictureBoard, APageGetsExactlyTheRowsThatChangedSinceThePictureItDrew) {
    constexpr uint32_t w = 41, h = 5 * kRows + 3;  // the last band is short; rows of 41 pixels
    struct Step {
        const char* what;
        uint32_t first, count;  // rows repainted (count 0: none)
        bool page_reads;        // the page reads after this picture (else it skips it)
        uint32_t top, bottom;   // the rows it gets
    };
    const std::vector<Step> steps = {
        {"first picture: all rows", 0, h, true, 0, h},
        {"nothing changed", 0, 0, true, 0, 0},
        {"one row in band 2", 2 * kRows + 5, 1, true, 2 * kRows, 3 * kRows},
        {"band 1, a picture the page skips", kRows, 1, false, 0, 0},
        {"then band 3: bands 1 to 3", 3 * kRows + 1, 2, true, kRows, 4 * kRows},
        {"the short last band", h - 1, 1, true, 5 * kRows, h},
        {"first row", 0, 1, true, 0, kRows},
    };
    Shared s;
    ASSERT_TRUE(s.board && s.view);
    auto reader = s.reader();
    Page page;
    auto p = picture(w, h, 1);
    uint8_t paint = 1;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.count) repaint_rows(p, w, step.first, step.count, ++paint);
        auto n = publish(*s.board, p, w, h);
        ASSERT_TRUE(n);
        if (!step.page_reads) continue;
        auto r = page.take(reader);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->number, *n);
        EXPECT_EQ(r->width, w);
        EXPECT_EQ(r->height, h);
        EXPECT_EQ(r->top, step.top);
        EXPECT_EQ(r->bottom, step.bottom);
        EXPECT_TRUE(page.shows(p));
    }
}

TEST(PictureBoard, ANewSizeARestartAndAPageWithoutAPictureGetEveryRow) {
    Shared s;
    ASSERT_TRUE(s.board && s.view);
    auto reader = s.reader();
    auto a = picture(32, 3 * kRows, 1);
    ASSERT_TRUE(publish(*s.board, a, 32, 3 * kRows));
    Page page;
    ASSERT_TRUE(page.take(reader));

    // Another size: every row, into a destination of that size.
    auto b = picture(48, 2 * kRows, 2);
    ASSERT_TRUE(publish(*s.board, b, 48, 2 * kRows));
    auto r = page.take(reader);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->top, 0u);
    EXPECT_EQ(r->bottom, 2 * kRows);
    EXPECT_TRUE(page.shows(b));

    // A new session starts: its first picture is whole even where it equals the last one.
    s.board->restart();
    ASSERT_TRUE(publish(*s.board, b, 48, 2 * kRows));
    r = page.take(reader);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->top, 0u);
    EXPECT_EQ(r->bottom, 2 * kRows);

    // A page that has drawn nothing (a new view) gets every row of the newest picture.
    Page fresh;
    r = fresh.take(reader);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bottom, 2 * kRows);
    EXPECT_TRUE(fresh.shows(b));
}

// The slots are reused in turn: a slot that held an older picture gets the rows changed since
// that one, and a page reading after many pictures still sees the newest exactly.
TEST(PictureBoard, SlotsReusedInTurnHoldTheNewestPictureExactly) {
    constexpr uint32_t w = 24, h = 4 * kRows;
    Shared s;
    ASSERT_TRUE(s.board && s.view);
    auto reader = s.reader();
    Page page;
    auto p = picture(w, h, 0);
    for (uint32_t i = 0; i < 3 * picture_memory::kSlots + 2; ++i) {
        repaint_rows(p, w, (i * 7) % h, 1, static_cast<uint8_t>(10 + i));
        ASSERT_TRUE(publish(*s.board, p, w, h));
        if (i % 2) {
            ASSERT_TRUE(page.take(reader));
            EXPECT_TRUE(page.shows(p)) << "after picture " << i;
        }
    }
    Page fresh;
    ASSERT_TRUE(fresh.take(reader));
    EXPECT_TRUE(fresh.shows(p));
}

// After a change of the whole picture, the slots that still hold older pictures are caught up in
// a quiet moment: the next small change is then written only where it changed, in whichever slot
// it goes, and every page still ends up with the picture exactly. Without the catch-up that next
// change rewrites the whole picture.
TEST(PictureBoard, CaughtUpSlotsTakeOnlyTheNextChangeAfterALargeOne) {
    constexpr uint32_t w = 40, h = 4 * kRows;
    for (bool catch_up : {true, false}) {
        SCOPED_TRACE(catch_up ? "caught up" : "not caught up");
        Shared s;
        ASSERT_TRUE(s.board && s.view);
        auto reader = s.reader();
        Page behind, fresh;
        auto p = picture(w, h, 1);
        ASSERT_TRUE(publish(*s.board, p, w, h));
        ASSERT_TRUE(behind.take(reader));
        repaint_rows(p, w, 0, h, 2);  // every row
        auto whole = publish(*s.board, p, w, h);
        ASSERT_TRUE(whole);
        if (catch_up) {
            EXPECT_TRUE(s.board->catch_up());
            EXPECT_FALSE(s.board->catch_up()) << "already caught up";
        }
        // Small changes in band 1, then band 3, each published as the window's pictures are:
        // written straight into the memory where they changed.
        uint64_t base = *whole;
        for (uint32_t band : {1u, 3u, 1u}) {
            SCOPED_TRACE(::testing::Message() << "band " << band);
            repaint_rows(p, w, band * kRows + 2, 3, static_cast<uint8_t>(10 + band));
            uint32_t filled_rows = 0;
            PictureWriter::RgbaSource source;
            source.base = base;
            source.differs = [&](uint32_t b) { return b == band ? Columns{0, w} : Columns{}; };
            source.fill = [&](uint32_t top, uint32_t bottom, Columns c, uint8_t* rgba) {
                filled_rows += bottom - top;
                for (uint32_t y = top; y < bottom; ++y)
                    PictureWriter::bgra_to_rgba(&p[(size_t(y) * w + c.left) * 4],
                                                rgba + (size_t(y) * w + c.left) * 4,
                                                c.right - c.left);
            };
            auto n = s.board->publish_rgba(w, h, source);
            ASSERT_TRUE(n);
            base = *n;
            if (catch_up) {
                EXPECT_LE(filled_rows, 2 * kRows) << "only the small changes since the catch-up";
                s.board->catch_up();
            } else if (band == 1 && n == *whole + 1) {
                EXPECT_EQ(filled_rows, h) << "the whole change again";
            }
            ASSERT_TRUE(behind.take(reader));
            EXPECT_TRUE(behind.shows(p));
            Page page;
            ASSERT_TRUE(page.take(reader));
            EXPECT_TRUE(page.shows(p));
        }
        ASSERT_TRUE(fresh.take(reader));
        EXPECT_TRUE(fresh.shows(p));
    }
}

TEST(PictureBoard, PicturesThatDoNotFitOrAreShortAreNotPublished) {
    Shared s;
    ASSERT_TRUE(s.board && s.view);
    std::vector<uint8_t> small(16 * 16 * 4);
    EXPECT_FALSE(s.board->publish(small, 16, 17));  // shorter than the picture
    EXPECT_FALSE(s.board->publish(small, 0, 16));
    EXPECT_FALSE(s.board->publish(small, picture_memory::kMaxWidth + 1, 1));
    EXPECT_FALSE(s.board->publish(small, 1, picture_memory::kMaxHeight + 1));
    Page page;
    EXPECT_FALSE(page.take(s.reader()));
}

// A reader overtaken by the writer while it copies reads again and gets a whole picture: the
// destination is where the test lets the writer publish in the middle of the copy.
TEST(PictureBoard, AReaderOvertakenDuringItsCopyReadsTheNewerPictureWhole) {
    constexpr uint32_t w = 16, h = 2 * kRows;
    Shared s;
    ASSERT_TRUE(s.board && s.view);
    auto reader = s.reader();
    std::vector<std::vector<uint8_t>> pictures;
    for (uint8_t i = 0; i < 8; ++i) pictures.push_back(picture(w, h, i));
    ASSERT_TRUE(publish(*s.board, pictures[0], w, h));
    std::vector<uint8_t> out(size_t(w) * h * 4);
    size_t next = 1;
    int asked = 0;
    auto r = reader.read(0, 0, 0, [&](uint32_t, uint32_t) {
        // Each of the first attempts is overtaken by as many pictures as there are slots.
        if (asked++ < 2) {
            for (uint32_t k = 0; k < picture_memory::kSlots; ++k, ++next) {
                EXPECT_TRUE(publish(*s.board, pictures[next], w, h));
            }
        }
        return out.data();
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(asked, 3);
    Page page;
    page.pixels = out;
    EXPECT_TRUE(page.shows(pictures[next - 1]));
}

TEST(PictureBoard, ALookSeesTheNewestPictureInPlaceAndLooksAgainWhenOvertaken) {
    constexpr uint32_t w = 16, h = 3 * kRows;
    Shared s;
    ASSERT_TRUE(s.board && s.view);
    auto reader = s.reader();
    std::vector<std::vector<uint8_t>> pictures{picture(w, h, 1)};
    auto first = publish(*s.board, pictures[0], w, h);
    ASSERT_TRUE(first);
    for (uint8_t paint = 2; paint < 10; ++paint) {
        pictures.push_back(pictures.back());
        repaint_rows(pictures.back(), w, kRows, kRows, paint);  // the middle band only
    }
    ASSERT_TRUE(publish(*s.board, pictures[1], w, h));
    // What a look saw: the rows it was given, as a page that keeps the whole picture would.
    Page seen;
    int calls = 0;
    auto looked = [&](const PictureRead& r, const uint8_t* rgba) {
        ++calls;
        seen.pixels.assign(rgba, rgba + size_t(r.width) * r.height * 4);
    };
    auto r = reader.look(*first, w, h, looked);
    ASSERT_TRUE(r);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(r->top, kRows);
    EXPECT_EQ(r->bottom, 2 * kRows);
    EXPECT_TRUE(seen.shows(pictures[1]));
    // Nothing changed since: no look at all.
    calls = 0;
    auto same = reader.look(r->number, w, h, looked);
    ASSERT_TRUE(same);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(same->top, same->bottom);
    // Overtaken while looking: looked at again, now at the newest picture.
    size_t next = 2;
    calls = 0;
    auto again = reader.look(*first, w, h, [&](const PictureRead& at, const uint8_t* rgba) {
        if (calls == 0) {
            for (uint32_t k = 0; k < picture_memory::kSlots; ++k, ++next) {
                EXPECT_TRUE(publish(*s.board, pictures[next], w, h));
            }
        }
        looked(at, rgba);
    });
    ASSERT_TRUE(again);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(again->number, *first + 1 + picture_memory::kSlots);
    EXPECT_EQ(again->top, kRows);
    EXPECT_TRUE(seen.shows(pictures[next - 1]));
}

// The frame delivery thread with a front end whose page reads the memory: every picture goes
// there and the "frame" event only names it.
namespace {
struct BoardSink : ipc::EventSink {
    std::shared_ptr<PictureBoard> board;
    vz::Mutex m;
    vz::CondVar cv;
    std::vector<json::Json> payloads;
    bool emit(std::string_view event, const json::Json& p) override {
        vz::Lock l(m);
        if (event == "frame") payloads.push_back(p);
        cv.notify_all();
        return true;
    }
    std::shared_ptr<PictureBoard> picture_board() override {
        return board && board->has_reader() ? board : nullptr;
    }
    json::Json wait_next(size_t count) {
        vz::Lock l(m);
        cv.wait(l, [&] { return payloads.size() >= count; });
        return payloads[count - 1];
    }
};

// A frame delivery thread whose sink has the memory, fed by `writer`; it ends however the test
// ends.
struct DeliveryRun {
    Shared s;
    std::shared_ptr<BoardSink> sink = std::make_shared<BoardSink>();
    FrameWatch::Writer writer;
    std::thread thread;
    DeliveryRun() {
        sink->board = s.board;
        auto [w, r] = FrameWatch::create();
        writer = std::move(w);
        thread = std::thread(run_jpeg_delivery_thread, std::move(r), sink, nullptr);
    }
    ~DeliveryRun() {
        writer.close();
        thread.join();
    }
};
}  // namespace

TEST(PictureBoard, DeliveryNamesThePictureInTheMemoryOnlyWhileThePageReadsIt) {
    DeliveryRun run;
    auto& [s, sink, writer, thread] = run;
    ASSERT_TRUE(s.board && s.view);
    auto frame_of = [](const std::vector<uint8_t>& p, uint32_t w, uint32_t h) {
        return DeliveryFrame{capture::SharedBuffer::copy_of(p), w, h};
    };
    const uint32_t w = 64, h = 48;
    auto a = picture(w, h, 7);

    // No page reads the memory yet: JPEG.
    writer.write(frame_of(a, w, h));
    auto first = sink->wait_next(1);
    EXPECT_TRUE(first.contains("frame"));
    EXPECT_FALSE(first.contains("picture"));

    s.board->set_reader(true);
    writer.write(frame_of(a, w, h));
    auto second = sink->wait_next(2);
    EXPECT_FALSE(second.contains("frame"));
    ASSERT_TRUE(second.contains("picture"));
    EXPECT_EQ(second["width"], w);
    EXPECT_EQ(second["height"], h);
    Page page;
    auto r = page.take(s.reader());
    ASSERT_TRUE(r);
    EXPECT_EQ(json::Json(r->number), second["picture"]);
    EXPECT_TRUE(page.shows(a));
}

namespace {

// A picture with gradients, hard edges, a square at `at` that moves from one picture to the next
// and a last row whose colour follows it (a change of that row alone), as BGRA.
capture::CapturedFrame scene(uint32_t w, uint32_t h, uint32_t at) {
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &px[(size_t(y) * w + x) * 4];
            const bool square = x >= at && x < at + 24 && y >= at / 2 && y < at / 2 + 24;
            p[0] = square ? 30 : static_cast<uint8_t>(x * 255 / w);
            p[1] = square ? 200 : static_cast<uint8_t>(y * 255 / h);
            p[2] = square ? 250 : (((x / 32) + (y / 32)) % 2 ? 210 : 50);
            if (y == h - 1) p[0] = static_cast<uint8_t>(at * 3);
            p[3] = 255;
        }
    return capture::bgra_frame_of(px, w, h);
}

// What a page that drew picture `since` (0: none) reads next, and the rows it then holds.
struct Drawn {
    std::optional<PictureRead> read;
    std::vector<uint8_t> rows;
};
Drawn draw(const Shared& s, uint64_t since, uint32_t w, uint32_t h) {
    Page page;
    page.drawn = since;
    page.width = since ? w : 0;
    page.height = since ? h : 0;
    page.pixels.assign(size_t(w) * h * 4, 0);
    Drawn d;
    d.read = page.take(s.reader());
    d.rows = std::move(page.pixels);
    return d;
}

}  // namespace

// A decoded I420 picture converted straight into the memory is, byte for byte, what the decoder's
// BGRA picture becomes there, and the rows a page copies after the picture before are the same
// ones: real H.264 and raw pictures, even and odd sizes (a last band of one row), in one pass and
// in parts at once, every band or only those that changed since the picture before (as the H.264
// decoder names them, or as the bands of raw ones compare).
TEST(PictureBoard, AnI420PictureGoesInAsItsBgraPictureWould) {
    struct Case {
        codec::CodecKind codec;
        uint32_t w, h;
    };
    const Case cases[] = {{codec::CodecKind::H264, 1920, 1080}, {codec::CodecKind::H264, 640, 360},
                          {codec::CodecKind::H264, 97, 61},     {codec::CodecKind::Raw, 1281, 721},
                          {codec::CodecKind::Raw, 33, 17},      {codec::CodecKind::Raw, 1, 1}};
    codec::RowWorkers workers(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << codec::codec_kind_name(c.codec) << " " << c.w << "x" << c.h);
        auto encoder = codec::create_encoder(c.codec, {0, codec::QualityPreset::High});
        auto to_bgra = codec::create_decoder(c.codec, capture::PixelFormat::Bgra8);
        auto to_i420 = codec::create_decoder(c.codec, capture::PixelFormat::I420);
        ASSERT_TRUE(encoder && to_bgra && to_i420);
        Shared old_way, new_way;
        ASSERT_TRUE(old_way.board && old_way.view && new_way.board && new_way.view);
        LastPicture last;  // the new way compares each picture's bands with the one before
        for (uint32_t n = 0; n < 4; ++n) {
            SCOPED_TRACE(::testing::Message() << "picture " << n);
            auto encoded = (*encoder)->encode(scene(c.w, c.h, 8 + 20 * n));
            ASSERT_TRUE(encoded && encoded->has_value());
            auto bgra = (*to_bgra)->decode(**encoded);
            auto i420 = (*to_i420)->decode(**encoded);
            ASSERT_TRUE(bgra && i420);
            // The encoder may round a size down to what it codes.
            const uint32_t w = bgra->width, h = bgra->height;
            ASSERT_EQ(i420->width, w);
            ASSERT_EQ(i420->height, h);
            EXPECT_EQ(i420->format, capture::PixelFormat::I420);
            EXPECT_EQ(i420->data.size(), codec::i420_size(w, h));
            auto was = publish_picture(*old_way.board, {bgra->data, w, h});
            DeliveryFrame frame{i420->data, w, h, i420->format};
            frame.changes = i420->changes;
            auto is = publish_picture(*new_way.board, frame, n == 1 ? &workers : nullptr, &last);
            ASSERT_TRUE(was && is);
            EXPECT_EQ(*was, *is);
            // The whole picture, and what changed since the one before.
            for (uint64_t since : {uint64_t{0}, *is - 1}) {
                if (n == 0 && since != 0) continue;
                Drawn want = draw(old_way, since, w, h), got = draw(new_way, since, w, h);
                ASSERT_TRUE(want.read && got.read);
                EXPECT_EQ(got.read->top, want.read->top) << "since " << since;
                EXPECT_EQ(got.read->bottom, want.read->bottom) << "since " << since;
                EXPECT_TRUE(got.rows == want.rows) << "since " << since;
            }
        }
    }
}

// Only the columns that changed go in and are reported: a page one picture behind, one that
// skipped pictures (the columns of all changes since), one that fell further behind than the
// changes each band keeps (whole rows) and a new page all end up with the picture exactly, the
// columns reported covering every changed pixel, on whole chroma samples.
TEST(PictureBoard, AnI420ChangeReportsTheColumnsThatChanged) {
    constexpr uint32_t w = 203, h = 5 * kRows + 1;  // an odd width and a last band of one row
    std::vector<uint8_t> i420(codec::i420_size(w, h));
    uint8_t* const y = i420.data();
    uint8_t* const u = y + size_t(w) * h;
    uint8_t* const v = u + size_t(w / 2) * (h / 2);
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t x = 0; x < w; ++x) y[size_t(r) * w + x] = static_cast<uint8_t>(x * 7 + r);
    std::fill(u, v, 100);
    std::fill(v, v + size_t(w / 2) * (h / 2), 150);
    uint8_t paint = 0;
    // Repaints the rectangle in luma, or only in chroma.
    auto repaint = [&](uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, bool chroma) {
        paint += 37;
        for (uint32_t r = y0; r < y1; ++r)
            for (uint32_t x = x0; x < x1; ++x) {
                if (!chroma)
                    y[size_t(r) * w + x] = paint;
                else if (r / 2 < h / 2 && x / 2 < w / 2)
                    u[size_t(r / 2) * (w / 2) + x / 2] = paint;
            }
    };
    struct Step {
        const char* what;
        uint32_t x0, y0, x1, y1;  // the rectangle repainted (x1 == 0: the first picture)
        bool chroma;
        std::vector<int> pages;  // which pages read after it (0: one behind, 1: the slow one)
        uint32_t left, right;    // the columns reported to page 0 (when it reads)
    };
    const std::vector<Step> steps = {
        {"first picture", 0, 0, 0, 0, false, {0, 1}, 0, w},
        {"a square in band 1", 51, 20, 60, 30, false, {0}, 50, 60},
        {"an odd column", 121, 40, 122, 41, false, {0}, 120, 122},
        {"chroma only", 80, 2, 90, 4, true, {0}, 80, 90},
        {"the last column", w - 1, 0, w, h, false, {0}, w - 1, w},
        {"the last row", 3, h - 1, 4, h, false, {0, 1}, 2, 4},
        {"a page skips this", 10, 0, 12, 1, false, {}, 0, 0},
        {"and reads after this", 30, 0, 32, 1, false, {0}, 10, 32},
        {"nothing", 0, 0, 0, 1, false, {0}, 0, 0},
    };
    Shared s;
    ASSERT_TRUE(s.board && s.view);
    auto reader = s.reader();
    Page pages[2];
    LastPicture last;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.x1 > step.x0) repaint(step.x0, step.y0, step.x1, step.y1, step.chroma);
        auto n = publish_picture(
            *s.board, {capture::SharedBuffer::copy_of(i420), w, h, capture::PixelFormat::I420},
            nullptr, &last);
        ASSERT_TRUE(n);
        const auto bgra = codec::i420_to_bgra(i420, w, h);
        const std::vector<uint8_t> want(bgra.span().begin(), bgra.span().end());
        for (int k : step.pages) {
            auto r = pages[k].take(reader);
            ASSERT_TRUE(r);
            EXPECT_TRUE(pages[k].shows(want)) << "page " << k;
            if (k != 0) continue;
            if (step.left == step.right) {
                EXPECT_EQ(r->top, r->bottom);
                continue;
            }
            EXPECT_EQ(r->left, step.left);
            EXPECT_EQ(r->right, step.right);
        }
        Page fresh;
        ASSERT_TRUE(fresh.take(reader));
        EXPECT_TRUE(fresh.shows(want));
    }
    // Band 0 changes more often than the memory keeps after the slow page's last read: whole rows.
    for (uint32_t x = 100; x < 110; x += 2) {
        repaint(x, 0, x + 2, 1, false);
        ASSERT_TRUE(publish_picture(
            *s.board, {capture::SharedBuffer::copy_of(i420), w, h, capture::PixelFormat::I420},
            nullptr, &last));
    }
    auto r = pages[1].take(reader);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->left, 0u);
    EXPECT_EQ(r->right, w);
    const auto bgra = codec::i420_to_bgra(i420, w, h);
    EXPECT_TRUE(pages[1].shows(std::vector<uint8_t>(bgra.span().begin(), bgra.span().end())));
}

// Where an I420 picture's changes count from the picture published last, only the bands they name
// count as changed, whatever the planes hold elsewhere; else its bands are compared with it.
TEST(PictureBoard, AnI420PictureChangesTheBandsItsChangesName) {
    const uint32_t w = 64, h = 64;
    std::vector<uint8_t> a(codec::i420_size(w, h), 0x40), b = a;
    std::fill_n(b.begin(), 16 * w, 0xC0);           // rows 0..15
    std::fill_n(b.begin() + 32 * w, 16 * w, 0xC0);  // rows 32..47
    auto frame_of = [&](const std::vector<uint8_t>& px, capture::PictureChanges changes) {
        DeliveryFrame f{capture::SharedBuffer::copy_of(px), w, h, capture::PixelFormat::I420};
        f.changes = std::move(changes);
        return f;
    };
    for (uint64_t since : {uint64_t{5}, uint64_t{4}}) {
        SCOPED_TRACE(::testing::Message() << "since " << since);
        Shared s;
        ASSERT_TRUE(s.board && s.view);
        LastPicture last;
        auto first = publish_picture(*s.board, frame_of(a, {5, 0, {}}), nullptr, &last);
        ASSERT_TRUE(first);
        ASSERT_TRUE(publish_picture(*s.board, frame_of(b, {6, since, {{32, 48}}}), nullptr, &last));
        // What a page that drew the first picture copies next.
        Drawn got = draw(s, *first, w, h);
        ASSERT_TRUE(got.read);
        EXPECT_EQ(got.read->top, since == 5 ? 32u : 0u);
        EXPECT_EQ(got.read->bottom, 48u);
    }
}

// An I420 picture shorter than its size is not published; one too large for the memory neither.
TEST(PictureBoard, AShortOrTooLargeI420PictureIsNotPublished) {
    Shared s;
    ASSERT_TRUE(s.board);
    const std::vector<uint8_t> short_one(codec::i420_size(16, 16) - 1, 0x80);
    EXPECT_FALSE(publish_picture(
        *s.board, {capture::SharedBuffer::copy_of(short_one), 16, 16, capture::PixelFormat::I420}));
    const std::vector<uint8_t> wide(codec::i420_size(picture_memory::kMaxWidth + 2, 2), 0x80);
    EXPECT_FALSE(
        publish_picture(*s.board, {capture::SharedBuffer::copy_of(wide),
                                   picture_memory::kMaxWidth + 2, 2, capture::PixelFormat::I420}));
}

// The delivery takes the decoder's I420 pictures either way: as JPEG, the JPEG of their BGRA
// conversion; in the memory, the RGBA of that conversion.
TEST(PictureBoard, DeliveryOfI420PicturesGivesWhatTheirBgraPicturesGave) {
    DeliveryRun run;
    auto& [s, sink, writer, thread] = run;
    ASSERT_TRUE(s.board && s.view);
    const uint32_t w = 67, h = 45;
    auto yuv = codec::bgra_to_i420(scene(w, h, 9).data.span(), w, h, w * 4);
    const DeliveryFrame i420{yuv, w, h, capture::PixelFormat::I420};
    const DeliveryFrame bgra{codec::i420_to_bgra(yuv.span(), w, h), w, h};

    writer.write(i420);
    auto first = sink->wait_next(1);
    ASSERT_TRUE(first.contains("frame"));
    auto jpeg = encoding::base64_decode(first["frame"].get<std::string>());
    EXPECT_EQ(jpeg, encode_jpeg_bgra(bgra));

    s.board->set_reader(true);
    writer.write(i420);
    auto second = sink->wait_next(2);
    ASSERT_TRUE(second.contains("picture"));
    Page page;
    ASSERT_TRUE(page.take(s.reader()));
    EXPECT_TRUE(page.shows(std::vector<uint8_t>(bgra.data.data(), bgra.data.data() + w * h * 4)));
}
