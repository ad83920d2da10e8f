// File transfer journeys through two real windows in one session: an offer declined, a large file
// cancelled by its sender and then by its receiver (nothing kept, both panels saying who
// cancelled), then three files in a row each way, each arriving whole. Every file is chosen in
// the files panel's open dialog, as a person would.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/tests/e2e/two_windows.hpp"
#include "tests/support/process.hpp"

namespace vz::shell {
namespace {

using namespace std::chrono_literals;
using testing::choose_in_open_dialog;
using testing::click_button;
using testing::click_when_ready;
using testing::poll_until;
using testing::sha256_of;
using testing::TwoWindows;
using testing::Window;
using testing::write_random_file;
using testing::xpath_literal;
namespace fs = std::filesystem;

// The files panel of a window, and parts of it.
const std::string kPanel = "//*[@data-testid='files-panel']";
const std::string kOutcome = kPanel + "//*[@data-testid='transfer-outcome']";
const std::string kProgress = kPanel + "//*[@data-testid='transfer-progress']";

// The files panel tells how the transfer of `name` ended: `words`.
std::string outcome_xpath(const std::string& name, const std::string& words) {
    return kOutcome + "[.//*[normalize-space()=" + xpath_literal(name) +
           "] and .//*[@role='status' and normalize-space()=" + xpath_literal(words) + "]]";
}

bool shows(testing::WebDriverSession& wd, const std::string& xpath) {
    return wd.find(xpath).has_value();
}

// The percent the files panel's bar shows, or nothing when it shows no bar.
std::optional<int> percent_shown(testing::WebDriverSession& wd) {
    auto v = wd.execute(R"JS(
const e = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE,
                            null).singleNodeValue;
return e ? Number(e.getAttribute("aria-valuenow")) : null;
)JS",
                        testing::WdJson::array({kProgress + "//*[@role='progressbar']"}));
    if (!v.is_number()) return std::nullopt;
    return v.get<int>();
}

// The names in a window's downloads folder (the temporary files of transfers under way too).
std::vector<std::string> downloads_of(const Window& w) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(w.data_dir() / "downloads", ec))
        names.push_back(e.path().filename().string());
    return names;
}

class FilesJourney {
  public:
    explicit FilesJourney(TwoWindows& w) : w_(w) {}

    // `button` in the sending window's files panel, then `file` chosen in the open dialog.
    void choose(Window& from, const std::string& button, const fs::path& file) {
        click_when_ready(from.wd(), kPanel + testing::button_xpath(button));
        if (!choose_in_open_dialog(from.display(), "Select file to send", file.string()))
            w_.fail("the open dialog did not take " + file.string());
    }

    // The offer of `name` shown in the receiving window, answered with `answer`.
    void answer(Window& to, const std::string& name, const std::string& answer) {
        const std::string card =
            "//*[@data-testid='file-offer'][.//*[normalize-space()=" + xpath_literal(name) + "]]";
        if (!poll_until([&] { return shows(to.wd(), card); }, 60s))
            w_.fail("no offer of " + name + " was shown");
        click_when_ready(to.wd(), card + testing::button_xpath(answer));
    }

    // Polls until the window's files panel tells how `name` ended.
    void expect_outcome(Window& in, const std::string& name, const std::string& words) {
        EXPECT_TRUE(poll_until([&] { return shows(in.wd(), outcome_xpath(name, words)); }, 120s))
            << "expected \"" << words << "\" for " << name
            << ", the panel shows: " << testing::page_text(in.wd()) << w_.logs();
    }

    // Waits until the files panel shows the transfer under way, part of the file moved.
    void wait_midway(Window& in) {
        EXPECT_TRUE(poll_until(
            [&] {
                auto now = percent_shown(in.wd());
                return now && *now > 0 && *now < 100;
            },
            60s))
            << testing::page_text(in.wd()) << w_.logs();
    }

    // `name` was stored in the receiving window's downloads with the content of `file`.
    void expect_stored(Window& to, const std::string& name, const fs::path& file) {
        const fs::path stored = to.data_dir() / "downloads" / name;
        EXPECT_TRUE(poll_until([&] { return sha256_of(stored) == sha256_of(file); }, 120s))
            << name << w_.logs();
    }

  private:
    TwoWindows& w_;
};

TEST(JourneysFiles, DeclineCancelEitherWayAndThreeFilesEachWayInOneSession) {
    TwoWindows w;
    w.host_and_connect();
    FilesJourney j(w);
    vz::testing::TempDir files;
    const fs::path dir = fs::path(files.path());
    // Large enough that the transfer is still under way when Cancel lands, whatever the
    // machine's speed; a sparse file costs nothing to make.
    const fs::path big = dir / "big.iso";
    std::ofstream(big).close();
    fs::resize_file(big, uint64_t{4} << 30);

    // Declined on the host: the viewer's panel says so.
    const fs::path offer = dir / "offer.txt";
    write_random_file(offer, 100u << 10, 1);
    click_button(w.viewer.wd(), "Files");
    j.choose(w.viewer, "Select File to Send", offer);
    j.answer(w.host, "offer.txt", "Reject");
    j.expect_outcome(w.viewer, "offer.txt", "The receiver declined the file");
    EXPECT_TRUE(downloads_of(w.host).empty());

    // Cancelled part way by its sender, then by its receiver: the other side stops too, both
    // panels say who cancelled, and the host keeps nothing.
    struct Cancel {
        Window& by;
        std::string viewer_words;
        std::string host_words;
    };
    for (const Cancel& c :
         {Cancel{w.viewer, "You cancelled the transfer", "The sender cancelled the transfer"},
          Cancel{w.host, "The receiver cancelled the transfer", "You cancelled the transfer"}}) {
        j.choose(w.viewer, "Send Another", big);
        j.answer(w.host, "big.iso", "Accept");
        j.wait_midway(c.by);
        click_when_ready(c.by.wd(), kProgress + testing::button_xpath("Cancel Transfer"));
        j.expect_outcome(w.viewer, "big.iso", c.viewer_words);
        j.expect_outcome(w.host, "big.iso", c.host_words);
        EXPECT_TRUE(poll_until([&] { return downloads_of(w.host).empty(); }, 20s))
            << ::testing::PrintToString(downloads_of(w.host));
    }

    // Three files in a row from the viewer, then three from the host, each whole.
    struct Way {
        Window& from;
        Window& to;
        std::string prefix;
        unsigned seed;
    };
    for (const Way& way :
         {Way{w.viewer, w.host, "to-host-", 10}, Way{w.host, w.viewer, "to-viewer-", 20}}) {
        for (unsigned i = 0; i < 3; ++i) {
            const std::string name = way.prefix + std::to_string(i) + ".bin";
            const fs::path file = dir / name;
            write_random_file(file, (1u << 20) + i * 4099u, way.seed + i);
            j.choose(way.from, "Send Another", file);
            j.answer(way.to, name, "Accept");
            j.expect_stored(way.to, name, file);
            j.expect_outcome(way.from, name, "Transfer complete");
            j.expect_outcome(way.to, name, "Transfer complete");
        }
    }
}

}  // namespace
}  // namespace vz::shell
