// A real viewer that hands its pictures over through shared memory, as the window's page reads
// them (VUZERUDUZE_PICTURE_MEMORY=1), against a real host on its own X display: the reader maps
// the memory read-only from another process and sees the host's screen there; a reader that
// goes away holds nothing up; and without the ask the pictures still come as JPEG.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "desktop/picture_board.hpp"
#include "tests/e2e/backend.hpp"
#include "tests/e2e/control_helpers.hpp"
#include "tests/e2e/frames.hpp"

using namespace vz::e2e;

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;

// The viewer's picture memory as another process maps it: opened read-only by the path the
// "picture-memory" event names.
class MappedPictures {
  public:
    explicit MappedPictures(const Json& where) {
        fd_ = ::open(where["path"].get<std::string>().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return;
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || static_cast<uint64_t>(st.st_size) != where["bytes"]) return;
        size_ = static_cast<size_t>(st.st_size);
        void* at = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
        if (at != MAP_FAILED) data_ = static_cast<const uint8_t*>(at);
    }
    ~MappedPictures() {
        if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
        if (fd_ >= 0) ::close(fd_);
    }
    MappedPictures(const MappedPictures&) = delete;
    MappedPictures& operator=(const MappedPictures&) = delete;

    bool mapped() const { return data_ && vz::desktop::PictureReader({data_, size_}).valid(); }

    // The picture numbered `number`, while it is the newest one there.
    std::optional<FramePicture> picture(uint64_t number) {
        if (!data_) return std::nullopt;
        vz::desktop::PictureReader reader({data_, size_});
        auto read = reader.read(0, 0, 0, [&](uint32_t w, uint32_t h) {
            rgba_.resize(size_t(w) * h * 4);
            return rgba_.data();
        });
        if (!read || read->number != number || read->top != 0 || read->bottom != read->height)
            return std::nullopt;
        const int w = static_cast<int>(read->width), h = static_cast<int>(read->height);
        const uint8_t* p = &rgba_[(size_t(h / 2) * w + w / 2) * 4];
        return FramePicture{w, h, Rgb{p[0], p[1], p[2]}};
    }

  private:
    int fd_ = -1;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    std::vector<uint8_t> rgba_;
};

struct Case {
    const char* name;
    bool memory_asked;
};
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class PictureMemoryE2E : public ::testing::TestWithParam<Case> {
  protected:
    void paint(const std::string& colour) { ASSERT_EQ(paint_root(xvfb_.display(), colour), 0); }

    XvfbServer xvfb_{kWidth, kHeight};
    TempDir host_home_;
    TempDir viewer_home_;
};

TEST_P(PictureMemoryE2E, TheViewerHandsOverTheHostsPictureTheWayItWasAsked) {
    const bool asked = GetParam().memory_asked;
    paint("#d02020");
    Backend host(host_home_.path(), {{"DISPLAY", xvfb_.display()}});
    std::map<std::string, std::string> env;
    if (asked) env["VUZERUDUZE_PICTURE_MEMORY"] = "1";
    Backend viewer(viewer_home_.path(), env);
    // Told before the answer to the first request, or not at all.
    ASSERT_TRUE(viewer.call("get_connection_status").contains("ok")) << viewer.stderr_text();
    auto where = viewer.wait_event("picture-memory", std::chrono::milliseconds(0));
    ASSERT_EQ(where.has_value(), asked) << viewer.stderr_text();
    std::optional<MappedPictures> pictures;
    if (asked) {
        ASSERT_GE((*where)["bytes"].get<uint64_t>(), vz::desktop::picture_memory::memory_size());
        pictures.emplace(*where);
        ASSERT_TRUE(pictures->mapped()) << where->dump();
    }
    const std::string addr = start_host(host);
    connect_and_confirm(host, viewer, addr);

    // A frame event that shows `colour` at the centre of a whole host picture: in the memory,
    // under the number the event names, or as the event's JPEG.
    uint64_t last_number = 0;
    auto see = [&](const Rgb& colour) {
        return viewer.wait_event("frame", std::chrono::seconds(10), [&](const Json& p) {
            if (p["width"] != kWidth || p["height"] != kHeight) return false;
            std::optional<FramePicture> f;
            if (asked) {
                if (p.contains("frame") || !p.contains("picture") ||
                    !p["picture"].is_number_unsigned())
                    return false;
                last_number = p["picture"].get<uint64_t>();
                f = pictures->picture(last_number);
            } else {
                if (p.contains("picture")) return false;
                f = decode_frame(p);
            }
            return f && f->width == kWidth && f->height == kHeight && close_to(f->centre, colour);
        });
    };
    EXPECT_TRUE(see({0xd0, 0x20, 0x20})) << viewer.stderr_text() << host.stderr_text();
    paint("#2040e0");
    EXPECT_TRUE(see({0x20, 0x40, 0xe0})) << viewer.stderr_text() << host.stderr_text();

    if (asked) {
        // The reader goes away: pictures still come, and a reader that maps the memory anew
        // reads them.
        pictures.reset();
        const uint64_t before = last_number;
        paint("#20c040");
        auto later = viewer.wait_event("frame", std::chrono::seconds(10), [&](const Json& p) {
            return p.contains("picture") && p["picture"].get<uint64_t>() > before;
        });
        ASSERT_TRUE(later) << viewer.stderr_text();
        pictures.emplace(*where);
        ASSERT_TRUE(pictures->mapped());
        paint("#e0e0e0");
        EXPECT_TRUE(see({0xe0, 0xe0, 0xe0})) << viewer.stderr_text() << host.stderr_text();
    }
    EXPECT_EQ(viewer.call("disconnect")["ok"], nullptr);
}

INSTANTIATE_TEST_SUITE_P(Asked, PictureMemoryE2E,
                         ::testing::Values(Case{"SharedMemory", true}, Case{"Jpeg", false}),
                         [](const ::testing::TestParamInfo<Case>& c) {
                             return std::string(c.param.name);
                         });

}  // namespace
