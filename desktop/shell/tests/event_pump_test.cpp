/*
 * Runs an EventPump against a recording page that keeps each frame's done callback, so that a test
 * decides how many frames count as still being drawn. Emitting only queues an event; delivery
 * happens when settle() turns the default GLib main context, which is why the tests settle before
 * they look at the page. Calling a kept callback and settling again lets a waiting frame go out.
 * The cases cover which frames are replaced, the order of the other events, the two in-flight
 * limits, the reuse of text memory and the refusal after close().
 */
#include "desktop/shell/event_pump.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vz::shell {
namespace {

struct Page {
    std::vector<std::pair<std::string, std::string>> seen;
    // Callbacks stay here after they are called, so the size counts the frames delivered so far,
    // not those still open.
    std::vector<std::function<void()>> unfinished;  // frames the page is still drawing
};

// Turns the main context without blocking until nothing is ready; the cap of 1000 turns ends the
// loop even if some source stays ready.
void settle() {
    for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
}

// The callback holds `page` by reference, so the page must outlive every delivery. Only frames
// keep their done callback; any other event is finished at once and takes up no frame slot for
// long.
std::shared_ptr<EventPump> pump_for(Page& page, unsigned in_flight = EventPump::kFramesInFlight) {
    return std::make_shared<EventPump>(
        [&page](const std::string& name, const std::string& payload, std::function<void()> done) {
            page.seen.emplace_back(name, payload);
            if (name == "frame")
                page.unfinished.push_back(std::move(done));
            else
                done();
        },
        in_flight);
}

size_t frames_seen(const Page& page) {
    size_t n = 0;
    for (auto& [name, payload] : page.seen) n += name == "frame";
    return n;
}

TEST(EventPump, SlowPageGetsOnlyTheNewestFrameNextAndEveryOtherEventInOrder) {
    for (unsigned limit : {1u, 2u, 3u}) {
        SCOPED_TRACE(limit);
        Page page;
        auto pump = pump_for(page, limit);
        std::thread backend([&] {
            for (int i = 1; i <= 50; ++i) {
                // Nothing turns the main context while this thread emits, so the frames pile up
                // behind each other and only number 50 is left to deliver.
                pump->emit("frame", json::Json{{"n", i}});
                if (i % 10 == 0) pump->emit("chat-message", json::Json{{"n", i}});
            }
        });
        backend.join();
        settle();
        // The newest frame is on its way; the others were replaced before they left.
        ASSERT_EQ(page.unfinished.size(), 1u);
        // Chat 50 was emitted after frame 50, yet the frame arrives last: a waiting frame lets the
        // other events pass.
        EXPECT_EQ(page.seen.back(), (std::pair<std::string, std::string>{"frame", R"({"n":50})"}));
        std::vector<std::string> chats;
        for (auto& [name, payload] : page.seen)
            if (name == "chat-message") chats.push_back(payload);
        EXPECT_EQ(chats, (std::vector<std::string>{R"({"n":10})", R"({"n":20})", R"({"n":30})",
                                                   R"({"n":40})", R"({"n":50})"}));

        // Frames that come one by one go out until `limit` are on their way ...
        int n = 50;
        // With a limit of 3 this sends frames 51 and 52 on top of 50; with a limit of 1 the loop
        // does not run.
        while (page.unfinished.size() < limit) {
            pump->emit("frame", json::Json{{"n", ++n}});
            settle();
        }
        EXPECT_EQ(frames_seen(page), limit);
        // ... and then wait, replacing each other.
        for (int i = 0; i < 10; ++i) pump->emit("frame", json::Json{{"n", ++n}});
        settle();
        EXPECT_EQ(frames_seen(page), limit) << "no more frames than the limit are on their way";

        // Frees one slot, so the newest waiting frame goes out. For a limit of 3 that is frame 62,
        // and the list grows from 3 to 4.
        page.unfinished.front()();  // the page is done with the oldest
        settle();
        ASSERT_EQ(page.unfinished.size(), limit + 1);
        EXPECT_EQ(page.seen.back(), (std::pair<std::string, std::string>{
                                        "frame", "{\"n\":" + std::to_string(n) + "}"}));

        // Starts at 1 because the oldest callback has already been called.
        for (size_t i = 1; i < page.unfinished.size(); ++i) page.unfinished[i]();
        settle();
        EXPECT_EQ(frames_seen(page), limit + 1) << "nothing newer to send";
    }
}

TEST(EventPump, FramesNamingASharedPictureGoOnUpToTheirOwnLimitAndAJpegFrameKeepsItsOwn) {
    static_assert(EventPump::kSharedPicturesInFlight > EventPump::kFramesInFlight);
    Page page;
    auto pump = pump_for(page, EventPump::kFramesInFlight);
    int n = 0;
    auto picture = [&] {
        return R"({"picture":)" + std::to_string(++n) + R"(,"width":4,"height":4})";
    };
    // The bound on `n` ends the loop if the pump stops sending before the limit is reached; the
    // check below then fails instead of hanging.
    while (page.unfinished.size() < EventPump::kSharedPicturesInFlight && n < 100) {
        pump->emit_text("frame", picture());
        settle();
    }
    EXPECT_EQ(frames_seen(page), EventPump::kSharedPicturesInFlight);
    for (int i = 0; i < 5; ++i) pump->emit_text("frame", picture());
    settle();
    EXPECT_EQ(frames_seen(page), EventPump::kSharedPicturesInFlight) << "no more than their limit";
    // A JPEG frame waits until fewer than its own limit are on their way.
    const std::string jpeg = R"({"frame":"/9j/","width":1,"height":1})";
    // Replaces the last of the five waiting pictures, so just one more frame is delivered in the
    // end.
    pump->emit_text("frame", jpeg);
    settle();
    size_t done = 0;
    // Finishes the oldest frames one by one. Were the limits 6 and 3, the JPEG would still wait
    // with 3 on their way and leave after the fourth is done, with 2 left.
    while (page.seen.back().second != jpeg &&
           EventPump::kSharedPicturesInFlight - done >= EventPump::kFramesInFlight) {
        EXPECT_EQ(frames_seen(page), EventPump::kSharedPicturesInFlight);
        page.unfinished[done++]();
        settle();
    }
    EXPECT_EQ(EventPump::kSharedPicturesInFlight - done, EventPump::kFramesInFlight - 1);
    EXPECT_EQ(page.seen.back().second, jpeg);
    EXPECT_EQ(frames_seen(page), EventPump::kSharedPicturesInFlight + 1);
    for (size_t i = done; i < page.unfinished.size(); ++i) page.unfinished[i]();
    pump->close();
}

TEST(EventPump, AFrameHandedOverReachesThePageWithoutACopy) {
    Page page;
    const char* at = nullptr;
    auto pump = std::make_shared<EventPump>(
        [&](const std::string&, std::string payload, std::function<void()> done) {
            at = payload.data();
            done();
        });
    // The text must be this long to live on the heap: a short string sits inside the string
    // object, and its address would change with each move.
    std::string text = R"({"frame":")" + std::string(1 << 20, 'A') + R"(","width":1,"height":1})";
    const char* original = text.data();
    EXPECT_TRUE(pump->emit_owned_text("frame", std::move(text)));
    settle();
    EXPECT_EQ(at, original);
}

TEST(EventPump, FrameTextsGivenBackOrReplacedAreWrittenIntoAgain) {
    std::vector<std::function<void()>> unfinished;
    std::shared_ptr<EventPump> pump;
    // The callback refers to the `pump` variable itself, which is set by the time anything is
    // delivered; holding a copy of the pointer would make the pump own itself.
    pump = std::make_shared<EventPump>(
        [&](const std::string&, std::string payload, std::function<void()> done) {
            pump->frame_texts()->give(std::move(payload));  // as the window does once sent
            unfinished.push_back(std::move(done));
        },
        1);
    auto frame_text = [&](char fill) {
        // Every text has the same length, so a reused buffer has room enough and assign and append
        // keep its address.
        std::string text = pump->text_buffer();
        text.assign(R"({"frame":")").append(1 << 20, fill).append(R"(","width":1,"height":1})");
        return text;
    };
    std::string first = frame_text('A');
    const char* first_at = first.data();
    ASSERT_TRUE(pump->emit_owned_text("frame", std::move(first)));
    settle();
    // Delivered and given back: the next frame is written into the same memory.
    std::string second = frame_text('B');
    EXPECT_EQ(second.data(), first_at);
    const char* second_at = second.data();
    // With the first still on its way, the second waits and is replaced by a third.
    ASSERT_TRUE(pump->emit_owned_text("frame", std::move(second)));
    // C takes the waiting place of B, and B's memory returns to the store that text_buffer() draws
    // from.
    ASSERT_TRUE(pump->emit_owned_text("frame", frame_text('C')));
    std::string again = pump->text_buffer();
    EXPECT_EQ(again.data(), second_at);
    EXPECT_TRUE(again.empty());
    for (auto& done : unfinished) done();
    pump->close();
}

TEST(EventPump, TextPayloadsGoOnAsWrittenAndFramesOfBothKindsReplaceEachOther) {
    Page page;
    auto pump = pump_for(page, 1);
    pump->emit("frame", json::Json{{"n", 1}});
    settle();  // the page draws frame 1
    EXPECT_TRUE(pump->emit_text("frame", R"({"n":2})"));
    pump->emit("frame", json::Json{{"n", 3}});
    // Replaces frame 3, which had itself replaced frame 2, so neither reaches the page.
    pump->emit_text("frame", R"({"frame":"/9j/","width":1,"height":1})");
    pump->emit_text("chat-message", R"({"text":"hi"})");
    settle();
    ASSERT_EQ(page.unfinished.size(), 1u);
    page.unfinished.front()();
    settle();
    using Seen = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(page.seen, (Seen{{"frame", R"({"n":1})"},
                               {"chat-message", R"({"text":"hi"})"},
                               {"frame", R"({"frame":"/9j/","width":1,"height":1})"}}));
    pump->close();
    EXPECT_FALSE(pump->emit_text("frame", R"({"n":4})"));
}

TEST(EventPump, ClosedPumpRefusesEvents) {
    Page page;
    auto pump = pump_for(page);
    pump->close();
    EXPECT_FALSE(pump->emit("viewer-joined", json::Json::object()));
    settle();
    EXPECT_TRUE(page.seen.empty());
}

}  // namespace
}  // namespace vz::shell
