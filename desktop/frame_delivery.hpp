#pragma once
// The viewer's frame delivery: takes the newest decoded picture, encodes it as JPEG and emits
// the "frame" event with the Base64 text; or, where the front end's page reads pictures from
// shared memory (the window's PictureBoard), puts it there and emits a "frame" event that names
// it: {"picture":N,"width":W,"height":H}.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/buffer.hpp"
#include "capture/types.hpp"
#include "core/latest.hpp"
#include "core/metrics.hpp"
#include "desktop/ipc/dispatcher.hpp"

namespace vz::codec {
class RowWorkers;
}

namespace vz::desktop {

class PictureBoard;

// One decoded picture, shared with the decoder without copying: BGRA rows of width × 4 bytes, or
// packed I420, which the delivery converts straight into the memory the page reads (or into BGRA
// for the JPEG way).
struct DeliveryFrame {
    capture::SharedBuffer data;
    uint32_t width = 0;
    uint32_t height = 0;
    capture::PixelFormat format = capture::PixelFormat::Bgra8;
    // Which rows differ from the decoder's picture before (see capture::PictureChanges).
    capture::PictureChanges changes{};
};

using FrameWatch = core::LatestValue<DeliveryFrame>;

// Baseline JPEG (quality 75, no chroma subsampling, JFIF 1.02) of BGRA pictures, keeping its
// compressors, threads and output buffer from one picture to the next.
//
// A tall picture is compressed in horizontal bands at the same time, each band by its own
// compressor, and the bands are joined into one baseline JPEG: the file restarts its entropy
// coding at every row of 8x8 blocks (a DRI segment and RSTn markers), so a band's coded data,
// which starts with fresh DC predictions, is exactly what the single file holds there. Bands are
// eight block rows (64 pixel rows) high, so the marker numbers inside every band already are
// those of the joined file. A band whose pixels have not changed since it was last compressed
// keeps its coded bytes.
class JpegEncoder {
  public:
    // `threads`: how many bands are compressed at once (at least 1; 1 compresses every picture
    // in one pass, without restart markers).
    explicit JpegEncoder(unsigned threads = default_threads());
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // The JPEG, valid until the next call; nothing when the picture is unusable (a dimension of
    // 0 or above 65535, data shorter than the size needs).
    std::optional<std::span<const uint8_t>> encode(const DeliveryFrame& frame);

    static unsigned default_threads();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// One picture with a compressor of its own (see JpegEncoder).
std::optional<std::vector<uint8_t>> encode_jpeg_bgra(const DeliveryFrame& frame);

// The I420 picture published last on a board and its number there (0: none).
struct LastPicture {
    DeliveryFrame frame;
    uint64_t number = 0;
};

// Publishes a decoded picture on the board as RGBA: a BGRA one through PictureBoard::publish, an
// I420 one converted straight into the board's memory (with `workers`, in parts at once), only
// the bands that changed where `last` holds the picture published before (those its changes name
// when they count from that picture, else those whose planes differ from it); `last` then holds
// this one. Its number there; nothing when it does not fit the memory or its data is shorter than
// its size.
std::optional<uint64_t> publish_picture(PictureBoard& board, const DeliveryFrame& frame,
                                        codec::RowWorkers* workers = nullptr,
                                        LastPicture* last = nullptr);

// The thread body. Ends when the writer end is gone or after ten failed emits in a row.
void run_jpeg_delivery_thread(FrameWatch::Reader reader, std::shared_ptr<ipc::EventSink> events,
                              std::shared_ptr<core::PipelineMetrics> metrics);

// Starts the thread detached.
void spawn_jpeg_delivery_thread(FrameWatch::Reader reader, std::shared_ptr<ipc::EventSink> events,
                                std::shared_ptr<core::PipelineMetrics> metrics);

}  // namespace vz::desktop
