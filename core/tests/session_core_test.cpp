#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "core/channels.hpp"
#include "core/errors.hpp"
#include "core/session.hpp"
#include "tests/support/process.hpp"

using namespace vz::core;

TEST(CoreErrorText, PrefixNamesTheLayer) {
    const std::vector<std::pair<CoreError, std::string>> cases = {
        {CoreError::session("no server"), "session error: no server"},
        {CoreError::capture("frame capture failed: x"), "capture error: frame capture failed: x"},
        {CoreError::codec("no suitable codec found"), "codec error: no suitable codec found"},
        {CoreError::network("stream error: open uni failed: y"),
         "network error: stream error: open uni failed: y"},
        {CoreError::crypto("invalid key material"), "crypto error: invalid key material"},
        {CoreError::input(error_text::kPlatformNotSupported),
         "input error: platform not supported"},
        {CoreError::transfer("t"), "transfer error: t"},
        {CoreError::audit("recording failed: write audit record: disk full"),
         "audit error: recording failed: write audit record: disk full"},
        {CoreError::clipboard(error_text::clipboard_access("busy")),
         "clipboard error: clipboard access failed: busy"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

TEST(ChannelCiphers, LabelsHaveTheirLengthsAndDiffer) {
    const std::vector<std::pair<std::string_view, size_t>> labels = {
        {kClipboardLabel, 23}, {kTransferLabel, 22}, {kTransferRecvLabel, 27},
        {kAudioLabel, 19},     {kCursorLabel, 20},   {kControlLabel, 21}};
    for (const auto& [label, length] : labels) {
        EXPECT_EQ(label.size(), length) << label;
        EXPECT_EQ(label.rfind("vuzeruduze-", 0), 0u) << label;
    }
}

namespace {
std::array<uint8_t, 32> key_of(uint8_t seed) {
    std::array<uint8_t, 32> k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i * 7);
    return k;
}
}  // namespace

// Host (responder) and viewer (initiator) derive the same channel keys; each direction carries its
// own direction byte; a frame sealed for one channel does not open on another or in another
// session.
TEST(ChannelCiphers, PeersOpenEachOthersChannelsOnly) {
    auto host = derive_channel_ciphers(key_of(1), false);
    auto viewer = derive_channel_ciphers(key_of(1), true);
    const std::vector<uint8_t> msg = {1, 2, 3, 4};

    auto [host_audio_tx, host_audio_rx] = std::move(*host.audio).split();
    auto [viewer_audio_tx, viewer_audio_rx] = std::move(*viewer.audio).split();
    auto sealed = host_audio_tx.encrypt(msg);
    ASSERT_TRUE(sealed);
    EXPECT_EQ((*sealed)[0], 1);  // host direction
    auto opened = viewer_audio_rx.decrypt(*sealed);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, msg);

    auto [viewer_clip_tx, viewer_clip_rx] = std::move(*viewer.clipboard).split();
    auto [host_clip_tx, host_clip_rx] = std::move(*host.clipboard).split();
    auto up = viewer_clip_tx.encrypt(msg);
    ASSERT_TRUE(up);
    EXPECT_EQ((*up)[0], 0);  // viewer direction
    EXPECT_TRUE(host_clip_rx.decrypt(*up));
    // Not on another channel's key.
    auto [host_cursor_tx, host_cursor_rx] = std::move(*host.cursor).split();
    EXPECT_FALSE(host_cursor_rx.decrypt(*up));

    // A file the host seals with its transfer cipher opens with the viewer's key of the same
    // label (the viewer keeps it as its receiving transfer cipher), not with the other label.
    auto [host_tx, host_rx_unused] = std::move(*host.transfer).split();
    auto [viewer_tr_tx_unused, viewer_tr_rx] = std::move(*viewer.transfer).split();
    auto [viewer_trr_tx_unused, viewer_trr_rx] = std::move(*viewer.transfer_recv).split();
    auto file = host_tx.encrypt(msg);
    ASSERT_TRUE(file);
    EXPECT_FALSE(viewer_trr_rx.decrypt(*file));
    EXPECT_TRUE(viewer_tr_rx.decrypt(*file));

    // Another session key gives other channel keys.
    auto other = derive_channel_ciphers(key_of(2), true);
    auto [other_tx_unused, other_audio_rx] = std::move(*other.audio).split();
    auto again = host_audio_tx.encrypt(msg);
    EXPECT_FALSE(other_audio_rx.decrypt(*again));
}

TEST(DeviceContext, DefaultsAndAuditChainPresence) {
    auto d = SessionConfig::defaults();
    EXPECT_EQ(d.role, SessionRole::Viewer);
    EXPECT_EQ(d.codec, vz::codec::CodecKind::H264);
    EXPECT_EQ(d.quality, vz::codec::QualityPreset::High);
    EXPECT_EQ(d.target_fps, 60u);
    EXPECT_FALSE(d.audit_log_path);
    EXPECT_EQ(d.network.bind_addr.port(), 0);
    EXPECT_EQ(role_name(SessionRole::Host), "Host");

    vz::testing::TempDir dir;
    auto config = SessionConfig::defaults();
    config.identity_path = std::filesystem::path(dir.path()) / "identity.json";
    auto plain = DeviceContext::create(config);
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_FALSE((*plain)->audit());
    // The same identity file gives the same device.
    config.audit_log_path = std::filesystem::path(dir.path()) / "audit" / "session-1.jsonl";
    auto audited = DeviceContext::create(config);
    ASSERT_TRUE(audited);
    EXPECT_TRUE((*audited)->audit());
    EXPECT_EQ((*audited)->fingerprint(), (*plain)->fingerprint());
    EXPECT_EQ((*plain)->fingerprint().size(), 39u);

    // A file that is not an identity is never replaced: the session cannot be created.
    std::filesystem::path broken = std::filesystem::path(dir.path()) / "broken.json";
    ASSERT_TRUE(vz::file::write_atomic(broken, "{\"secret_key\": 5}"));
    config.identity_path = broken;
    auto failed = DeviceContext::create(config);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text().rfind("crypto error: ", 0), 0u) << failed.error().text();
}
