#pragma once
// Carries backend events, emitted on any thread, to the page on the GTK main thread.
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include "base/lock.hpp"
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/ipc/dispatcher.hpp"
#include "desktop/ipc/text_pool.hpp"
#include "desktop/picture_board.hpp"

namespace vz::shell {

// Runs `fn` on the thread of the default GLib main context, always later (never inside the
// caller, which may hold locks).
void run_on_main(std::function<void()> fn);

using desktop::ipc::TextPool;

// Events from the backend, carried to the page on the main thread. "frame" events are bounded:
// at most `max_frames_in_flight` are on their way to the page (sent, its answer not back yet),
// so the next one is already there when the page is done with one; beyond that one frame waits,
// newer ones replacing it, and only the newest is delivered next. A frame that only names a
// picture in the shared memory ({"picture":N,...}) is a few bytes and the page reads the newest
// picture whichever event it handles, so up to kSharedPicturesInFlight of them go on their way:
// the page is not kept waiting for the answer to an earlier one while its engine paints.
class EventPump : public desktop::ipc::EventSink, public std::enable_shared_from_this<EventPump> {
  public:
    using Deliver = std::function<void(const std::string& name, std::string payload,
                                       std::function<void()> done)>;
    static constexpr unsigned kFramesInFlight = 2;
    static constexpr unsigned kSharedPicturesInFlight = 4;
    explicit EventPump(Deliver deliver, unsigned max_frames_in_flight = kFramesInFlight)
        : deliver_(std::move(deliver)), max_in_flight_(std::max(1u, max_frames_in_flight)) {}

    bool emit(std::string_view event, const json::Json& payload) override {
        return push(event, json::dump_compact(payload));
    }

    // Kept as the text it is (a frame's Base64 is most of it): the page reads it as JSON, as data
    // and never as code, so nothing is gained by reading and writing it once more here.
    bool emit_text(std::string_view event, std::string_view payload_json) override {
        return push(event, std::string(payload_json));
    }
    bool emit_owned_text(std::string_view event, std::string payload_json) override {
        return push(event, std::move(payload_json));
    }
    std::string text_buffer() override { return frame_texts_->take(); }

    // Pictures go through this memory while the page reads it.
    void set_pictures(std::shared_ptr<desktop::PictureBoard> board) {
        vz::Lock lock(mutex_);
        pictures_ = std::move(board);
    }
    std::shared_ptr<desktop::PictureBoard> picture_board() override {
        vz::Lock lock(mutex_);
        return pictures_ && pictures_->has_reader() ? pictures_ : nullptr;
    }
    // Where the deliverer gives a frame's text back once the page's side no longer needs it.
    const std::shared_ptr<TextPool>& frame_texts() const { return frame_texts_; }

    void close() {
        vz::Lock lock(mutex_);
        closed_ = true;
    }

  private:
    bool push(std::string_view event, std::string text) {
        vz::Lock lock(mutex_);
        if (closed_) return false;
        if (event == "frame") {
            if (pending_frame_) frame_texts_->give(std::move(*pending_frame_));
            pending_frame_ = std::move(text);
        } else {
            queue_.emplace_back(std::string(event), std::move(text));
        }
        schedule_locked();
        return true;
    }

    void schedule_locked() {
        if (scheduled_) return;
        scheduled_ = true;
        run_on_main([self = shared_from_this()] { self->drain(); });
    }

    void drain() {
        std::deque<std::pair<std::string, std::string>> batch;
        std::optional<std::string> frame;
        {
            vz::Lock lock(mutex_);
            scheduled_ = false;
            if (closed_) return;
            batch.swap(queue_);
            if (pending_frame_ && frames_in_flight_ < limit_for(*pending_frame_)) {
                frame = std::move(pending_frame_);
                pending_frame_.reset();
                ++frames_in_flight_;
            }
        }
        for (auto& [name, payload] : batch) deliver_(name, std::move(payload), [] {});
        if (frame)
            deliver_("frame", std::move(*frame), [self = shared_from_this()] {
                vz::Lock lock(self->mutex_);
                --self->frames_in_flight_;
                if (self->pending_frame_) self->schedule_locked();
            });
    }

    unsigned limit_for(const std::string& frame) const {
        return frame.starts_with(R"({"picture":)") ? std::max(max_in_flight_, kSharedPicturesInFlight)
                                                   : max_in_flight_;
    }

    Deliver deliver_;
    const std::shared_ptr<TextPool> frame_texts_ = std::make_shared<TextPool>();
    vz::Mutex mutex_;
    std::deque<std::pair<std::string, std::string>> queue_;
    std::optional<std::string> pending_frame_;
    std::shared_ptr<desktop::PictureBoard> pictures_;
    const unsigned max_in_flight_;
    unsigned frames_in_flight_ = 0;
    bool scheduled_ = false;
    bool closed_ = false;
};

}  // namespace vz::shell
