#pragma once
// The process-wide chat log: local lines only, emptied by `disconnect`.
#include <cstdint>
#include "base/lock.hpp"
#include <string>
#include <vector>

#include "base/json.hpp"

namespace vz::desktop {

struct ChatMessage {
    uint64_t timestamp_us = 0;
    std::string sender_name;
    std::string content;
    bool is_local = true;

    json::Json to_json() const;
};

class ChatLog {
public:
    static ChatLog& instance();

    void append(ChatMessage m);
    std::vector<ChatMessage> copy() const;
    void clear();

private:
    ChatLog() = default;
    mutable vz::Mutex mutex_;
    std::vector<ChatMessage> messages_;
};

}  // namespace vz::desktop
