#include "desktop/shell/event_pump.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vz::shell {
namespace {

struct Page {
    std::vector<std::pair<std::string, std::string>> seen;
    std::vector<std::function<void()>> unfinished;  // frames the page is still drawing
};

void settle() {
    for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
}

std::shared_ptr<EventPump> pump_for(Page& page) {
    return std::make_shared<EventPump>(
        [&page](const std::string& name, const std::string& payload, std::function<void()> done) {
            page.seen.emplace_back(name, payload);
            if (name == "frame")
                page.unfinished.push_back(std::move(done));
            else
                done();
        });
}

TEST(EventPump, SlowPageGetsOnlyTheNewestFrameNextAndEveryOtherEventInOrder) {
    Page page;
    auto pump = pump_for(page);
    std::thread backend([&] {
        for (int i = 1; i <= 50; ++i) {
            pump->emit("frame", json::Json{{"n", i}});
            if (i % 10 == 0) pump->emit("chat-message", json::Json{{"n", i}});
        }
    });
    backend.join();
    settle();
    // One frame is on its way; the others wait as one, the newest.
    ASSERT_EQ(page.unfinished.size(), 1u);
    std::vector<std::string> chats;
    for (auto& [name, payload] : page.seen)
        if (name == "chat-message") chats.push_back(payload);
    EXPECT_EQ(chats, (std::vector<std::string>{R"({"n":10})", R"({"n":20})", R"({"n":30})",
                                               R"({"n":40})", R"({"n":50})"}));

    for (int i = 51; i <= 60; ++i) pump->emit("frame", json::Json{{"n", i}});
    settle();
    EXPECT_EQ(page.unfinished.size(), 1u) << "no frame is sent while the page draws one";

    page.unfinished.front()();  // the page finished drawing
    settle();
    ASSERT_EQ(page.unfinished.size(), 2u);
    EXPECT_EQ(page.seen.back(), (std::pair<std::string, std::string>{"frame", R"({"n":60})"}));
    size_t frames = 0;
    for (auto& [name, payload] : page.seen) frames += name == "frame";
    EXPECT_EQ(frames, 2u);

    page.unfinished.back()();
    settle();
    EXPECT_EQ(page.unfinished.size(), 2u) << "nothing newer to send";
}

TEST(EventPump, TextPayloadsGoOnAsWrittenAndFramesOfBothKindsReplaceEachOther) {
    Page page;
    auto pump = pump_for(page);
    pump->emit("frame", json::Json{{"n", 1}});
    settle();  // the page draws frame 1
    EXPECT_TRUE(pump->emit_text("frame", R"({"n":2})"));
    pump->emit("frame", json::Json{{"n", 3}});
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
