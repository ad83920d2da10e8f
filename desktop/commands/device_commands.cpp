/*
 * Turns the capture module's lists of displays and windows into JSON arrays, one object per entry,
 * in the order the enumeration gave them. A failed enumeration becomes the command's error text,
 * never an empty array, so a caller can tell a failure from finding nothing.
 */
#include "desktop/commands/device_commands.hpp"

#include "capture/capture.hpp"

namespace vz::desktop::commands {

using json::Json;

ipc::CommandResult list_displays(ipc::CommandContext&, ipc::Args&) {
    auto displays = capture::enumerate_displays();
    if (!displays) return std::unexpected("Failed to enumerate displays: " + displays.error().text());
    Json list = Json::array();
    uint32_t index = 0;
    for (const auto& d : *displays) {
        Json j = Json::object();
        // Counted here from 0, so two displays get 0 and 1: a position in this one enumeration,
        // not a lasting identifier.
        j["index"] = index++;
        j["name"] = d.name;
        j["width"] = d.width;
        j["height"] = d.height;
        j["x"] = d.x;
        j["y"] = d.y;
        j["is_primary"] = d.is_primary;
        list.push_back(std::move(j));
    }
    return list;
}

ipc::CommandResult list_windows(ipc::CommandContext&, ipc::Args&) {
    auto windows = capture::enumerate_windows();
    if (!windows) return std::unexpected("Failed to enumerate windows: " + windows.error().text());
    Json list = Json::array();
    for (const auto& w : *windows) {
        Json j = Json::object();
        j["handle"] = w.handle;
        j["title"] = w.title;
        j["process_name"] = w.process_name;
        j["width"] = w.width;
        j["height"] = w.height;
        list.push_back(std::move(j));
    }
    return list;
}

}  // namespace vz::desktop::commands
