/*
 * Keeps chat lines in one shared list. Each list operation holds the same mutex, and readers get
 * their own copy, so they can walk it unlocked.
 */
#include "base/lock.hpp"
#include "desktop/chat.hpp"

namespace vz::desktop {

json::Json ChatMessage::to_json() const {
    json::Json j = json::Json::object();
    j["timestamp_us"] = timestamp_us;
    j["sender_name"] = sender_name;
    j["content"] = content;
    j["is_local"] = is_local;
    return j;
}

ChatLog& ChatLog::instance() {
    // Never deleted, so it stays usable during static destruction.
    static ChatLog* log = new ChatLog();
    return *log;
}

void ChatLog::append(ChatMessage m) {
    vz::Lock lock(mutex_);
    messages_.push_back(std::move(m));
}

std::vector<ChatMessage> ChatLog::copy() const {
    vz::Lock lock(mutex_);
    return messages_;
}

void ChatLog::clear() {
    vz::Lock lock(mutex_);
    messages_.clear();
}

}  // namespace vz::desktop
