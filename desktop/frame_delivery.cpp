#include "desktop/frame_delivery.hpp"

#include <fmt/format.h>
#include <turbojpeg.h>

#include <cstdio>
// After <cstdio>: jpeglib.h uses FILE without including it.
#include <jpeglib.h>

#include <csetjmp>
#include <cstdlib>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>
#include "base/lock.hpp"

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "codec/convert.hpp"
#include "codec/workers.hpp"
#include "desktop/log_target.hpp"
#include "desktop/picture_board.hpp"

namespace vz::desktop {

namespace {

// libjpeg reports a failure by calling error_exit, which must not return: it jumps back to the
// band's compress call.
struct ErrorJump {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

[[noreturn]] void jump_back(j_common_ptr c) {
    std::longjmp(reinterpret_cast<ErrorJump*>(c->err)->jump, 1);
}
void stay_silent(j_common_ptr, int) {}
void write_nothing(j_common_ptr) {}

// One band's compressor and its coded bytes.
struct Band {
    jpeg_compress_struct cinfo{};
    ErrorJump error{};
    bool made = false;
    unsigned char* out = nullptr;  // malloc'ed; libjpeg may replace it with a larger one
    unsigned long capacity = 0;
    unsigned long size = 0;
    bool ok = false;

    Band() = default;
    Band(const Band&) = delete;
    Band& operator=(const Band&) = delete;
    ~Band() {
        if (made) jpeg_destroy_compress(&cinfo);
        std::free(out);
    }
};

// Compresses `rows` rows of BGRX pixels, `stride` bytes apart, into `band.out`; true on success.
// Nothing with a destructor lives in this frame: a libjpeg failure jumps back into it.
bool compress_band(Band& band, const uint8_t* pixels, size_t stride, uint32_t width, uint32_t rows,
                   bool restart_every_row) {
    jpeg_compress_struct& c = band.cinfo;
    if (!band.made) {
        c.err = jpeg_std_error(&band.error.manager);
        band.error.manager.error_exit = jump_back;
        band.error.manager.emit_message = stay_silent;
        band.error.manager.output_message = write_nothing;
        jpeg_create_compress(&c);
        band.made = true;
    }
    // The largest coded size this band can have, so libjpeg writes into the buffer as it is.
    const unsigned long bound =
        tjBufSize(static_cast<int>(width), static_cast<int>(rows), TJSAMP_444) + 2 * rows + 64;
    if (band.capacity < bound) {
        std::free(band.out);
        band.out = static_cast<unsigned char*>(std::malloc(bound));
        band.capacity = band.out ? bound : 0;
        if (!band.out) return false;
    }
    if (setjmp(band.error.jump)) {
        jpeg_abort_compress(&c);
        return false;
    }
    band.size = band.capacity;
    unsigned char* given = band.out;
    jpeg_mem_dest(&c, &band.out, &band.size);
    c.image_width = width;
    c.image_height = rows;
    c.input_components = 4;
    c.in_color_space = JCS_EXT_BGRX;  // alpha is ignored
    jpeg_set_defaults(&c);
    // The standard tables scaled for quality 75, the standard Huffman tables, full-resolution
    // chroma and the fast integer DCT, which changes no field of the format.
    jpeg_set_quality(&c, 75, TRUE);
    c.optimize_coding = FALSE;
    c.dct_method = JDCT_IFAST;
    for (int i = 0; i < c.num_components; ++i) {
        c.comp_info[i].h_samp_factor = 1;
        c.comp_info[i].v_samp_factor = 1;
    }
    c.write_JFIF_header = TRUE;
    c.JFIF_major_version = 1;
    c.JFIF_minor_version = 2;
    c.density_unit = 0;
    c.X_density = 1;
    c.Y_density = 1;
    c.restart_in_rows = restart_every_row ? 1 : 0;
    jpeg_start_compress(&c, TRUE);
    JSAMPROW lines[16];
    while (c.next_scanline < rows) {
        JDIMENSION n = std::min<JDIMENSION>(16, rows - c.next_scanline);
        for (JDIMENSION i = 0; i < n; ++i)
            lines[i] = const_cast<JSAMPROW>(pixels + (c.next_scanline + i) * stride);
        jpeg_write_scanlines(&c, lines, n);
    }
    jpeg_finish_compress(&c);
    if (band.out != given) {
        // libjpeg outgrew the buffer and made a larger one; keep that one.
        std::free(given);
        band.capacity = band.size;
    }
    return true;
}

// Where the coded data of a band begins (just after its SOS segment) and where its frame header
// (SOF0) lies; nothing for bytes that are not laid out as libjpeg writes them.
struct Layout {
    size_t sof = 0;
    size_t data = 0;
};
std::optional<Layout> layout_of(std::span<const uint8_t> jpeg) {
    Layout l;
    size_t i = 2;
    while (i + 4 <= jpeg.size()) {
        if (jpeg[i] != 0xFF) return std::nullopt;
        const uint8_t marker = jpeg[i + 1];
        const size_t length = size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
        if (length < 2 || i + 2 + length > jpeg.size()) return std::nullopt;
        if (marker == 0xC0) l.sof = i;
        if (marker == 0xDA) {
            l.data = i + 2 + length;
            if (l.sof == 0 || l.data + 2 > jpeg.size()) return std::nullopt;
            return l;
        }
        i += 2 + length;
    }
    return std::nullopt;
}

constexpr uint32_t kBandUnit = 64;  // eight rows of 8x8 blocks

}  // namespace

struct JpegEncoder::State {
    unsigned threads = 1;
    std::unique_ptr<codec::RowWorkers> workers;  // made with the first picture that is split
    std::vector<std::unique_ptr<Band>> bands;
    std::vector<uint8_t> joined;
    // The pixels the bands' coded bytes were made from, and that picture's size.
    std::vector<uint8_t> previous;
    uint32_t previous_width = 0, previous_height = 0;
};

unsigned JpegEncoder::default_threads() {
    return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
}

JpegEncoder::JpegEncoder(unsigned threads) : state_(std::make_unique<State>()) {
    state_->threads = std::max(threads, 1u);
}

JpegEncoder::~JpegEncoder() = default;

std::optional<std::span<const uint8_t>> JpegEncoder::encode(const DeliveryFrame& f) {
    if (f.width == 0 || f.height == 0 || f.width > 65535 || f.height > 65535) return std::nullopt;
    uint64_t needed = uint64_t(f.width) * f.height * 4;
    if (f.data.size() < needed) return std::nullopt;
    State& s = *state_;
    const size_t stride = size_t(f.width) * 4;

    // With more than one thread, bands of one unit each, handed to the threads in turn. A band
    // whose pixels are those it was last coded from keeps its coded bytes: on a desktop most of
    // the picture stays the same from one picture to the next.
    const bool split = s.threads > 1 && f.height > kBandUnit;
    const uint32_t band_rows = split ? kBandUnit : f.height;
    const size_t count = (f.height + band_rows - 1) / band_rows;
    while (s.bands.size() < count) s.bands.push_back(std::make_unique<Band>());
    const bool same_size = split && s.previous_width == f.width && s.previous_height == f.height;
    if (!split) {
        // The one-pass picture overwrites the first band's bytes: nothing may be kept from them.
        s.previous_width = s.previous_height = 0;
    } else if (!same_size) {
        for (auto& band : s.bands) band->ok = false;
        s.previous.resize(needed);
        s.previous_width = f.width;
        s.previous_height = f.height;
    }
    auto job = [&](size_t k) {
        const uint32_t first = static_cast<uint32_t>(k) * band_rows;
        const uint32_t rows = std::min(band_rows, f.height - first);
        const uint8_t* pixels = f.data.data() + first * stride;
        Band& band = *s.bands[k];
        if (!split) {
            band.ok = compress_band(band, pixels, stride, f.width, rows, false);
            return;
        }
        uint8_t* kept = s.previous.data() + first * stride;
        const size_t bytes = rows * stride;
        if (band.ok && std::memcmp(kept, pixels, bytes) == 0) return;
        band.ok = compress_band(band, pixels, stride, f.width, rows, true);
        if (band.ok) std::memcpy(kept, pixels, bytes);
    };
    if (split) {
        if (!s.workers) s.workers = std::make_unique<codec::RowWorkers>(s.threads - 1);
        s.workers->run(count, job);
    } else {
        job(0);
    }
    for (size_t k = 0; k < count; ++k)
        if (!s.bands[k]->ok) return std::nullopt;
    const Band& top = *s.bands[0];
    std::span<const uint8_t> first(top.out, top.size);
    if (!split) {
        if (first.size() <= 20) return std::nullopt;
        return first;
    }
    // Joined: the first band's headers and data, then each further band's data after the restart
    // marker that ends the block row before it, then EOI; the frame header gets the full height.
    auto head = layout_of(first);
    if (!head) return std::nullopt;
    size_t total = first.size();
    for (size_t k = 1; k < count; ++k) total += s.bands[k]->size;
    s.joined.resize(total);
    uint8_t* o = s.joined.data();
    std::memcpy(o, first.data(), first.size() - 2);
    o[head->sof + 5] = static_cast<uint8_t>(f.height >> 8);
    o[head->sof + 6] = static_cast<uint8_t>(f.height & 0xFF);
    o += first.size() - 2;
    for (size_t k = 1; k < count; ++k) {
        std::span<const uint8_t> part(s.bands[k]->out, s.bands[k]->size);
        auto l = layout_of(part);
        if (!l) return std::nullopt;
        const uint32_t block_rows_before = static_cast<uint32_t>(k) * band_rows / 8;
        *o++ = 0xFF;
        *o++ = static_cast<uint8_t>(0xD0 + ((block_rows_before - 1) & 7));
        const size_t n = part.size() - 2 - l->data;  // up to its EOI
        std::memcpy(o, part.data() + l->data, n);
        o += n;
    }
    *o++ = 0xFF;
    *o++ = 0xD9;
    s.joined.resize(static_cast<size_t>(o - s.joined.data()));
    return std::span<const uint8_t>(s.joined);
}

std::optional<std::vector<uint8_t>> encode_jpeg_bgra(const DeliveryFrame& frame) {
    JpegEncoder encoder;
    auto jpeg = encoder.encode(frame);
    if (!jpeg) return std::nullopt;
    return std::vector<uint8_t>(jpeg->begin(), jpeg->end());
}

namespace {

// The three planes of a packed I420 picture.
struct Planes {
    const uint8_t* y;
    const uint8_t* u;
    const uint8_t* v;
};
Planes planes_of(const DeliveryFrame& frame) {
    const uint8_t* y = frame.data.data();
    const uint8_t* u = y + size_t(frame.width) * frame.height;
    return {y, u, u + size_t(frame.width / 2) * (frame.height / 2)};
}

// The columns in which `rows` rows of `width` bytes (`width` apart) differ between `a` and `b`
// (none when they are the same).
Columns differing_columns(const uint8_t* a, const uint8_t* b, uint32_t width, uint32_t rows) {
    Columns c{width, 0};
    for (uint32_t r = 0; r < rows; ++r, a += width, b += width) {
        // Most rows are the same; of one that differs only what lies outside the columns found
        // so far is looked at, from each end.
        if (std::memcmp(a, b, width) == 0) continue;
        auto same8 = [](const uint8_t* p, const uint8_t* q) {
            uint64_t u, v;
            std::memcpy(&u, p, 8);
            std::memcpy(&v, q, 8);
            return u == v;
        };
        uint32_t x = 0;
        while (x + 8 <= c.left && same8(a + x, b + x)) x += 8;
        while (x < c.left && a[x] == b[x]) ++x;
        c.left = std::min(c.left, x);
        uint32_t e = width;
        while (e >= c.right + 8 && same8(a + e - 8, b + e - 8)) e -= 8;
        while (e > c.right && a[e - 1] == b[e - 1]) --e;
        c.right = std::max(c.right, e);
        if (c.left == 0 && c.right == width) break;
    }
    return c;
}

bool holds_picture(const DeliveryFrame& frame) {
    const size_t need = frame.format == capture::PixelFormat::I420
                            ? codec::i420_size(frame.width, frame.height)
                            : size_t(frame.width) * frame.height * 4;
    return frame.data.size() >= need;
}

}  // namespace

std::optional<uint64_t> publish_picture(PictureBoard& board, const DeliveryFrame& frame,
                                        codec::RowWorkers* workers, LastPicture* last) {
    if (!holds_picture(frame)) return std::nullopt;
    if (frame.format != capture::PixelFormat::I420) {
        if (last) *last = {};
        return board.publish(frame.data.span(), frame.width, frame.height);
    }
    const uint32_t w = frame.width, h = frame.height, cw = w / 2, ch = h / 2;
    const Planes p = planes_of(frame);
    PictureWriter::RgbaSource source;
    Planes q{};  // the picture before
    if (last && last->number != 0 && last->frame.format == capture::PixelFormat::I420 &&
        last->frame.width == w && last->frame.height == h && holds_picture(last->frame)) {
        q = planes_of(last->frame);
        source.base = last->number;
        const uint64_t before = last->frame.changes.number;
        source.differs = [&, before](uint32_t b) {
            const capture::PictureChanges& changes = frame.changes;
            const uint32_t top = b * picture_memory::kBandRows;
            const uint32_t bottom = std::min(h, top + picture_memory::kBandRows);
            // The decoder tells which rows changed since its picture before: when that is the
            // one published last, a band it names unchanged needs no comparing.
            if (before != 0 && changes.since == before && !changes.changed(before, top, bottom))
                return Columns{};
            // The columns of the luma rows that differ, and of the chroma rows these rows take
            // (the last row of an odd height takes the one above it), as the luma columns that
            // take them.
            Columns c =
                differing_columns(p.y + size_t(top) * w, q.y + size_t(top) * w, w, bottom - top);
            if (cw != 0 && ch != 0) {
                const uint32_t first = std::min(top / 2, ch - 1),
                               end = std::min((bottom + 1) / 2, ch);
                const size_t at = size_t(first) * cw;
                for (const auto& [now, was] : {std::pair{p.u, q.u}, std::pair{p.v, q.v}}) {
                    const Columns d = differing_columns(now + at, was + at, cw, end - first);
                    if (d.empty()) continue;
                    c.left = std::min(c.left, 2 * d.left);
                    c.right = std::max(c.right, std::min(w, 2 * d.right));
                }
            }
            if (c.empty()) return Columns{};
            // Whole chroma samples: an even left edge, an even right one or the last column.
            c.left &= ~1u;
            c.right = std::min(w, (c.right + 1) & ~1u);
            return c;
        };
    }
    source.fill = [&](uint32_t top, uint32_t bottom, Columns columns, uint8_t* rgba) {
        // A last band of one row is converted with the band above it, so that it takes the
        // chroma row it takes in the whole picture.
        if (bottom - top == 1 && top >= picture_memory::kBandRows) top -= picture_memory::kBandRows;
        const size_t c = top / 2, x = columns.left;
        codec::i420_planes_to_rgba_into(p.y + size_t(top) * w + x, w, p.u + c * cw + x / 2,
                                        p.v + c * cw + x / 2, cw, columns.right - columns.left,
                                        bottom - top, rgba + (size_t(top) * w + x) * 4, workers,
                                        size_t(w) * 4);
    };
    auto published = board.publish_rgba(w, h, source);
    if (last) *last = published ? LastPicture{frame, *published} : LastPicture{};
    return published;
}

namespace {

// Two converters, so the JPEG of one picture overlaps that of the next when pictures come faster
// than one converter manages; what they emit stays in picture order.
constexpr size_t kConverters = 2;

struct Delivery {
    std::shared_ptr<ipc::EventSink> events;
    std::shared_ptr<core::PipelineMetrics> metrics;

    vz::Mutex mutex;
    vz::CondVar changed;
    std::array<std::optional<DeliveryFrame>, kConverters> job;
    std::array<uint64_t, kConverters> job_number{};
    std::array<bool, kConverters> busy{};
    bool quit = false;    // the converters end once their job is done
    bool failed = false;  // ten emits in a row were refused

    vz::Mutex emit_mutex;  // one emit at a time, in picture order
    uint64_t last_emitted = 0;
    uint32_t consecutive = 0;
};

// Emits the "frame" event of the picture numbered `number` unless a newer one is out already.
void emit_payload(Delivery& d, uint64_t number, std::string text) {
    vz::Lock emit_lock(d.emit_mutex);
    if (number < d.last_emitted || d.consecutive >= 10) return;
    d.last_emitted = number;
    if (d.events->emit_owned_text("frame", std::move(text))) {
        d.consecutive = 0;
        if (d.metrics) d.metrics->frames_delivered.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    ++d.consecutive;
    log::warn(kCommandsTarget, "frame emit failed: event sink refused the frame",
              {{"consecutive", d.consecutive}});
    if (d.consecutive >= 10) {
        log::error(kCommandsTarget,
                   "10 consecutive emit failures, frontend likely detached — stopping JPEG thread");
        vz::Lock lock(d.mutex);
        d.failed = true;
        d.changed.notify_all();
    }
}

// The payload {"frame":"<Base64>","width":W,"height":H} is written as text straight into a buffer
// of the sink's (the memory of an earlier frame's text, where it gives them back) and handed to
// it as it is: Base64 needs no escaping, and a value holding the string would only be copied and
// dumped again.
void emit_frame(Delivery& d, uint64_t number, std::span<const uint8_t> jpeg, uint32_t width,
                uint32_t height) {
    std::string text = d.events->text_buffer();
    text.assign(R"({"frame":")");
    text.reserve(text.size() + (jpeg.size() + 2) / 3 * 4 + 48);
    encoding::base64_append(jpeg, text);
    text += fmt::format(R"(","width":{},"height":{}}})", width, height);
    emit_payload(d, number, std::move(text));
}

// The delivery thread's conversions of I420 pictures, a large one in parts at once (as the
// decoder converts them where it hands out BGRA).
struct Conversions {
    capture::BufferPool pool;  // BGRA pictures for the JPEG way
    LastPicture last;          // on the board
    codec::PictureWorkers workers;

    // The picture as BGRA: as it is, or converted from I420 (an unusable one stays unusable).
    DeliveryFrame bgra(DeliveryFrame frame) {
        if (frame.format != capture::PixelFormat::I420) return frame;
        DeliveryFrame out{{}, frame.width, frame.height};
        if (!holds_picture(frame)) return out;
        capture::SharedBuffer::Builder pixels = pool.take(size_t(frame.width) * frame.height * 4);
        const Planes p = planes_of(frame);
        codec::i420_planes_to_bgra_into(p.y, frame.width, p.u, p.v, frame.width / 2, frame.width,
                                        frame.height, pixels.data(),
                                        workers.get(frame.width, frame.height));
        out.data = std::move(pixels).freeze();
        return out;
    }
};

// Puts the picture into the memory the page reads and emits {"picture":N,"width":W,"height":H},
// N being its number there; false when it does not fit that memory.
bool emit_on_board(Delivery& d, PictureBoard& board, uint64_t number, const DeliveryFrame& frame,
                   Conversions& conversions) {
    const uint32_t width = frame.width, height = frame.height;
    if (!holds_picture(frame)) return true;  // unusable: skipped
    auto published =
        publish_picture(board, frame, conversions.workers.get(width, height), &conversions.last);
    if (!published) return false;
    if (log::enabled(kPicturesTarget, log::Level::Trace))
        log::trace(kPicturesTarget, "published picture", {{"picture", *published}});
    emit_payload(
        d, number,
        fmt::format(R"({{"picture":{},"width":{},"height":{}}})", *published, width, height));
    return true;
}

void run_converter(Delivery& d, size_t slot) {
    JpegEncoder encoder;
    for (;;) {
        std::optional<DeliveryFrame> frame;
        uint64_t number = 0;
        {
            vz::Lock lock(d.mutex);
            d.changed.wait(lock, [&] { return d.job[slot] || d.quit; });
            if (!d.job[slot]) return;
            frame = std::move(d.job[slot]);
            d.job[slot].reset();
            number = d.job_number[slot];
        }
        auto jpeg = encoder.encode(*frame);
        const uint32_t width = frame->width, height = frame->height;
        // The decoder's buffer goes back to it as soon as the JPEG is made.
        frame.reset();
        if (jpeg) emit_frame(d, number, *jpeg, width, height);
        vz::Lock lock(d.mutex);
        d.busy[slot] = false;
        d.changed.notify_all();
    }
}

}  // namespace

void run_jpeg_delivery_thread(FrameWatch::Reader reader, std::shared_ptr<ipc::EventSink> events,
                              std::shared_ptr<core::PipelineMetrics> metrics) {
    Delivery d;
    d.events = std::move(events);
    d.metrics = std::move(metrics);
    std::array<std::thread, kConverters> converters;
    for (size_t i = 0; i < kConverters; ++i)
        converters[i] = std::thread(run_converter, std::ref(d), i);
    uint64_t number = 0;
    bool on_board = false;
    // After a picture on the board, the first quiet moment (no picture for kQuiet) brings the
    // board's other slots up to it, so that a small change after a large one is written as small.
    // Pictures that come faster (motion, video) leave it undone: each rewrites most slots anyway.
    constexpr auto kQuiet = std::chrono::milliseconds(50);
    bool catch_up_due = false;
    Conversions conversions;
    for (;;) {
        // A picture is taken only when a converter is free, so while all are busy the newest
        // picture waits in the watch, replacing older ones.
        size_t slot = kConverters;
        {
            vz::Lock lock(d.mutex);
            d.changed.wait(lock, [&] {
                return d.failed || std::find(d.busy.begin(), d.busy.end(), false) != d.busy.end();
            });
            if (d.failed) break;
            slot = static_cast<size_t>(std::find(d.busy.begin(), d.busy.end(), false) -
                                       d.busy.begin());
        }
        std::optional<DeliveryFrame> frame;
        // Bounded, so that ten refused emits end the thread without another picture coming.
        auto got = reader.wait_take_for(frame, catch_up_due ? kQuiet : std::chrono::milliseconds(100));
        if (got == FrameWatch::Reader::Poll::Closed) break;
        if (got == FrameWatch::Reader::Poll::Nothing && catch_up_due) {
            catch_up_due = false;
            if (auto board = d.events->picture_board(); board && on_board) board->catch_up();
        }
        if (got == FrameWatch::Reader::Poll::Nothing || !frame) continue;
        // Where the page reads pictures from shared memory, they go there in order from this
        // thread (a copy, no encoding); otherwise, or for a picture too large for it, as JPEG.
        if (auto board = d.events->picture_board()) {
            if (!on_board) board->restart();
            on_board = true;
            if (emit_on_board(d, *board, number + 1, *frame, conversions)) {
                ++number;
                catch_up_due = true;
                continue;
            }
        }
        on_board = false;
        // The decoder's I420 goes back to it once converted.
        conversions.last = {};
        DeliveryFrame bgra = conversions.bgra(std::move(*frame));
        frame.reset();
        vz::Lock lock(d.mutex);
        d.job[slot] = std::move(bgra);
        d.job_number[slot] = ++number;
        d.busy[slot] = true;
        d.changed.notify_all();
    }
    {
        vz::Lock lock(d.mutex);
        d.quit = true;
        d.changed.notify_all();
    }
    for (auto& t : converters) t.join();
    log::debug(kCommandsTarget, "JPEG delivery thread exited");
}

void spawn_jpeg_delivery_thread(FrameWatch::Reader reader, std::shared_ptr<ipc::EventSink> events,
                                std::shared_ptr<core::PipelineMetrics> metrics) {
    std::thread(run_jpeg_delivery_thread, std::move(reader), std::move(events), std::move(metrics))
        .detach();
}

}  // namespace vz::desktop
