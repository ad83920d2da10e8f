#pragma once
// Large event texts kept once delivered, to write later ones into.
#include <cstddef>
#include "base/lock.hpp"
#include <string>
#include <utility>
#include <vector>

namespace vz::desktop::ipc {

// Frame texts a sink is done with, kept to write later frames into (a frame's text is large;
// reusing its memory spares allocating and touching it anew for every picture). Any thread.
class TextPool {
  public:
    // Empty, with the room of a text given back when one is kept.
    std::string take() {
        vz::Lock lock(mutex_);
        if (kept_.empty()) return {};
        std::string text = std::move(kept_.back());
        kept_.pop_back();
        return text;
    }
    void give(std::string text) {
        text.clear();
        vz::Lock lock(mutex_);
        if (kept_.size() < kKept) kept_.push_back(std::move(text));
    }

  private:
    // As many as can be out at once: being written, waiting, on their way to the page.
    static constexpr size_t kKept = 6;
    vz::Mutex mutex_;
    std::vector<std::string> kept_;
};

}  // namespace vz::desktop::ipc
