/*
 * Loads the device's key pair from a JSON file, or generates and stores one when the file does not
 * exist. A loaded document is parsed, its secret unprotected if needed, and both keys checked for
 * length before the identity is returned. A file that still holds the secret as plain bytes is
 * then rewritten through the same protected form that new identities use. The file also derives
 * the short printable fingerprint of a byte sequence, which needs no stored identity.
 */
#include "crypto/identity.hpp"

#include <fmt/format.h>

#include <system_error>

#include "base/encoding.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "crypto/blake3.hpp"
#include "crypto/noise.hpp"
#include "crypto/primitives.hpp"
#include "crypto/protect.hpp"

namespace vz::crypto {
namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr std::string_view kIdentityTarget = "vuzeruduze_crypto::identity";

// Holds what the file contained before any unprotecting or length check; secret_protected tells
// how secret must be read.
struct StoredIdentity {
    std::vector<uint8_t> secret;  // plain bytes or the protected blob
    bool secret_protected = false;
    std::vector<uint8_t> pub;
};

// A JSON array of integers 0..255.
std::optional<std::vector<uint8_t>> byte_array(const Json& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        // Unsigned and signed values are read through their own types, so the range check sees the
        // real number before it is narrowed. One bad element, such as 256, -1 or 1.5, fails the
        // whole array instead of being cut to a byte.
        if (e.is_number_unsigned()) {
            auto n = e.get<uint64_t>();
            if (n > 255) return std::nullopt;
            out.push_back(static_cast<uint8_t>(n));
        } else if (e.is_number_integer()) {
            auto n = e.get<int64_t>();
            if (n < 0 || n > 255) return std::nullopt;
            out.push_back(static_cast<uint8_t>(n));
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// The document: an object with both keys (either order, others ignored) or the array
// [secret_key, public_key].
std::optional<StoredIdentity> parse_document(std::string_view text) {
    auto doc = json::parse_strict(text);
    if (!doc) return std::nullopt;
    const Json* secret = nullptr;
    const Json* pub = nullptr;
    if (doc->is_object()) {
        auto s = doc->find("secret_key");
        auto p = doc->find("public_key");
        // Both keys are required: an object with only one of them is treated as invalid, not as a
        // partial identity.
        if (s == doc->end() || p == doc->end()) return std::nullopt;
        secret = &*s;
        pub = &*p;
    } else if (doc->is_array() && doc->size() == 2) {
        secret = &(*doc)[0];
        pub = &(*doc)[1];
    } else {
        return std::nullopt;
    }
    StoredIdentity out;
    // The JSON type alone tells the two forms apart: a string is the base64 of a protected blob,
    // an array is the plain secret. The public key is an array in both.
    if (secret->is_string()) {
        auto blob = encoding::base64_decode(secret->get_ref<const std::string&>());
        if (!blob) return std::nullopt;
        out.secret = std::move(*blob);
        out.secret_protected = true;
    } else {
        auto bytes = byte_array(*secret);
        if (!bytes) return std::nullopt;
        out.secret = std::move(*bytes);
    }
    auto p = byte_array(*pub);
    if (!p) return std::nullopt;
    out.pub = std::move(*p);
    return out;
}

// The protected document, pretty-printed.
CryptoResult<std::string> protected_document(const DeviceIdentity& id) {
    auto blob = detail::protect_secret(id.secret_key);
    if (!blob)
        return crypto_fail(
            CryptoError::handshake_failed("failed to protect secret key: " + blob.error().message));
    // Building or dumping the JSON can throw; the exception is turned into an error result here,
    // since callers only check the returned value.
    try {
        Json doc = Json::object();
        doc["secret_key"] = encoding::base64_encode(*blob);
        Json pub = Json::array();
        for (uint8_t b : id.public_key) pub.push_back(b);
        doc["public_key"] = std::move(pub);
        return json::dump_pretty(doc);
    } catch (const std::exception& e) {
        return crypto_fail(
            CryptoError::handshake_failed(fmt::format("failed to serialize: {}", e.what())));
    }
}

CryptoResult<> save_identity(const fs::path& path, const DeviceIdentity& id) {
    fs::path folder = path.parent_path();
    // A bare file name has an empty parent path, and then there is no directory to create.
    if (!folder.empty()) {
        if (auto made = file::create_private_directories(folder); !made)
            return crypto_fail(CryptoError::handshake_failed("failed to create directory: " +
                                                             made.error().message));
    }
    auto text = protected_document(id);
    if (!text) return std::unexpected(text.error());
    // The file carries the device's secret, so it is written with owner-only access.
    auto written = file::write_atomic(path, *text, {.owner_only = true});
    if (!written)
        return crypto_fail(
            CryptoError::handshake_failed("failed to write identity: " + written.error().message));
    log::debug(kIdentityTarget, fmt::format("saved device identity to {}", path.string()));
    return {};
}

CryptoResult<DeviceIdentity> create_identity(const fs::path& path) {
    auto params = noise_params();
    if (!params) return std::unexpected(params.error());
    auto pair = generate_keypair(*params);
    if (!pair) return std::unexpected(pair.error());
    DeviceIdentity id({pair->secret_key.begin(), pair->secret_key.end()},
                      {pair->public_key.begin(), pair->public_key.end()});
    // The identity has its own copy of the secret by now, so the generated pair's copy is wiped
    // before anything below can return early.
    prim::cleanse(pair->secret_key);
    log::debug(kIdentityTarget, "generated new device identity");
    // An identity that could not be stored is not handed out: the next start would not find it and
    // would generate a different key, giving the device another fingerprint.
    auto saved = save_identity(path, id);
    if (!saved) return std::unexpected(saved.error());
    return id;
}

}  // namespace

DeviceIdentity::~DeviceIdentity() {
    // A moved-from or default-made identity has no secret bytes, so there is nothing to wipe.
    if (!secret_key.empty()) prim::cleanse(secret_key.data(), secret_key.size());
}

CryptoResult<DeviceIdentity> load_or_create_identity(const fs::path& path) {
    auto content = file::read_all(path);
    if (!content) {
        // Only a file that does not exist leads to a new identity. Any other read failure is
        // reported, because creating one then could replace a key pair that is still there.
        if (content.error().kind == file::ReadFailure::NotFound) return create_identity(path);
        return crypto_fail(
            CryptoError::handshake_failed("failed to read identity: " + content.error().message));
    }
    auto stored = parse_document(*content);
    // A malformed document is an error as well, and the file is left untouched.
    if (!stored) return crypto_fail(CryptoError::invalid_key_material());

    DeviceIdentity id;
    if (stored->secret_protected) {
        auto secret = detail::unprotect_secret(stored->secret);
        // The cause of a failed unprotect is not passed on; the caller sees the same error as for
        // a malformed file.
        if (!secret) return crypto_fail(CryptoError::invalid_key_material());
        id.secret_key = std::move(*secret);
    } else {
        // Copied rather than moved, so that the buffer in stored keeps its bytes and the wipe
        // below reaches them.
        id.secret_key = stored->secret;
    }
    prim::cleanse(stored->secret.data(), stored->secret.size());
    id.public_key = std::move(stored->pub);
    // Lengths are checked after unprotecting, since a protected blob's own size says nothing about
    // the key inside. A 31-byte key, for example, is refused in either form.
    if (id.secret_key.size() != 32 || id.public_key.size() != 32)
        return crypto_fail(CryptoError::invalid_key_material());

    log::debug(kIdentityTarget, fmt::format("loaded device identity from {}", path.string()));

    if (!stored->secret_protected) {
        // Bring a plain-form file into the protected form; on failure keep it as it is.
        auto text = protected_document(id);
        // Collects the message of whichever step failed. The identity is already usable, so a
        // failure is only logged and the load still succeeds; while the file stays in plain form,
        // the next load tries again.
        std::string problem;
        if (!text) {
            problem = text.error().text();
        } else if (auto written = file::write_atomic(path, *text, {.owner_only = true}); !written) {
            problem = written.error().message;
        }
        if (!problem.empty())
            log::warn(
                kIdentityTarget,
                "could not rewrite the identity file in the protected form; keeping it as it is",
                {{"path", path.string()}, {"error", problem}});
    }
    return id;
}

std::string compute_fingerprint(std::span<const uint8_t> bytes) {
    // Only the first 16 of the digest's 32 bytes are shown, two per group. Eight groups of four
    // hex digits and seven colons make the 39 characters reserved below.
    auto hash = blake3(bytes);
    std::string out;
    out.reserve(39);
    for (int group = 0; group < 8; ++group) {
        if (group > 0) out.push_back(':');
        // Each byte is padded to two lower-case digits, so the length is constant: bytes 0x0a and
        // 0x05 give 0a05.
        out += fmt::format("{:02x}{:02x}", hash[2 * group], hash[2 * group + 1]);
    }
    return out;
}

}  // namespace vz::crypto
