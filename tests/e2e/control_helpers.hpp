#pragma once
// Steps the remote-control end-to-end tests share: hosting on a free port, admitting a viewer on
// both sides, input requests and polling.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "tests/e2e/backend.hpp"

namespace vz::e2e {

// The arguments of send_input for one event.
inline Json input(const std::string& type, Json fields = Json::object()) {
    fields["eventType"] = type;
    return Json{{"params", fields}};
}

// Polls `cond` until it holds.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

// Starts hosting on a free port (with `args` besides) and returns the address a viewer dials;
// empty when the host refused.
inline std::string start_host(Backend& host, Json args = Json::object()) {
    args["quality"] = "high";
    args["port"] = 0;
    auto r = host.call("start_host", args);
    EXPECT_TRUE(r.contains("ok")) << r.dump() << host.stderr_text();
    if (!r.contains("ok")) return "";
    std::string addr = r["ok"].get<std::string>();
    return "127.0.0.1" + addr.substr(addr.rfind(':'));
}

// connect_to_peer, the host's prompt and both confirmations, until the host is Connected.
inline void connect_and_confirm(Backend& host, Backend& viewer, const std::string& addr) {
    auto info = viewer.call("connect_to_peer", {{"addr", addr}});
    ASSERT_TRUE(info.contains("ok")) << info.dump() << viewer.stderr_text();
    ASSERT_TRUE(host.wait_event("viewer-fingerprint", std::chrono::seconds(20))) << host.stderr_text();
    ASSERT_EQ(host.call("confirm_host_fingerprint", {{"accepted", true}})["ok"], nullptr);
    auto confirmed = viewer.call("confirm_fingerprint", {{"accepted", true}});
    ASSERT_EQ(confirmed["ok"], nullptr) << confirmed.dump() << viewer.stderr_text();
    ASSERT_TRUE(host.wait_status("Connected", std::chrono::seconds(20))) << host.stderr_text();
}

}  // namespace vz::e2e
