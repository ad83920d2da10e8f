/*
 * Turns a password into a salted hash and carries the record holding it between memory and a small
 * JSON file. Setting a password fills hash and salt together; the accept decision then needs just
 * the record and the caller's trust flag. Saving runs the file already on disk through the parser
 * that loading uses, so both agree on what counts as a configuration. Loading falls back to the
 * default, disarmed record, while saving moves a refused file aside before it writes.
 */
#include "core/unattended.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <functional>
#include <optional>
#include <system_error>

#include "base/encoding.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace vz::core {
namespace fs = std::filesystem;
using vz::json::Json;

namespace {

bool sodium_ready() {
    // The static runs sodium_init once, on first use. It returns 1 when the library was already
    // initialised, so 0 and above both mean ready.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// An empty optional means success; a returned string is the error text, and `out` is then
// untouched.
std::optional<std::string> read_bool(const Json& v, bool& out) {
    if (!v.is_boolean())
        return fmt::format("invalid type: {}, expected a boolean", vz::json::describe(v));
    out = v.get<bool>();
    return std::nullopt;
}

std::optional<std::string> read_string(const Json& v, std::string& out) {
    if (!v.is_string()) return fmt::format("invalid type: {}, expected a string", vz::json::describe(v));
    out = v.get<std::string>();
    return std::nullopt;
}

}  // namespace

Result<std::array<uint8_t, kUnattendedHashBytes>> hash_unattended_password(
    std::span<const uint8_t, kUnattendedSaltBytes> salt, std::string_view password) {
    // crypto_pwhash takes the salt as a bare pointer, so its length has to be tied to the span's
    // here.
    static_assert(kUnattendedSaltBytes == crypto_pwhash_SALTBYTES);
    std::array<uint8_t, kUnattendedHashBytes> out{};
    if (!sodium_ready()) return fail("password hashing unavailable");
    // The limits and algorithm are not stored with the hash. Changing one gives another digest for
    // the same password and salt, and hashes already on disk stop matching.
    if (crypto_pwhash(out.data(), out.size(), password.data(), password.size(), salt.data(),
                      crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE,
                      crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return fail("password hashing failed: out of memory");
    }
    return out;
}

Result<> UnattendedConfig::set_password(std::string_view password) {
    if (!sodium_ready()) return fail("password hashing unavailable");
    std::array<uint8_t, kUnattendedSaltBytes> new_salt{};
    randombytes_buf(new_salt.data(), new_salt.size());
    // Hashing into locals first lets a failure return before a member changes, so an old hash
    // never sits beside a new salt.
    auto digest = hash_unattended_password(new_salt, password);
    if (!digest) return std::unexpected(digest.error());
    salt = vz::encoding::hex_lower(new_salt);
    password_hash = vz::encoding::hex_lower(*digest);
    // Unlike a plain memset on a dying buffer, this wipe is not optimised away. The hex copy stays
    // in the record.
    sodium_memzero(digest->data(), digest->size());
    enabled = true;
    vz::log::info(kUnattendedTarget, "unattended access password set");
    return {};
}

void UnattendedConfig::disable() {
    password_hash.clear();
    salt.clear();
    enabled = false;
    vz::log::info(kUnattendedTarget, "unattended access disabled");
}

bool auto_accepts(const UnattendedConfig& config, bool is_trusted) {
    // A parsed file can say enabled with an empty password_hash, so the flag alone does not prove
    // that a password is set.
    return config.enabled && !config.password_hash.empty() && config.auto_accept_trusted && is_trusted;
}

std::string unattended_file_text(const UnattendedConfig& c) {
    Json j = Json::object();
    j["enabled"] = c.enabled;
    j["password_hash"] = c.password_hash;
    j["salt"] = c.salt;
    j["auto_accept_trusted"] = c.auto_accept_trusted;
    return vz::json::dump_pretty(j);
}

Result<UnattendedConfig> parse_unattended_text(std::string_view text) {
    auto json = vz::json::parse_strict(text);
    if (!json) return std::unexpected(json.error());
    UnattendedConfig c;
    struct Slot {
        std::string_view name;
        std::function<std::optional<std::string>(const Json&)> read;
    };
    // Order matters: objects find a slot by name, arrays by position, so [true, "ab", "cd", false]
    // fills enabled, password_hash, salt and auto_accept_trusted in turn.
    const Slot slots[4] = {
        {"enabled", [&c](const Json& v) { return read_bool(v, c.enabled); }},
        {"password_hash", [&c](const Json& v) { return read_string(v, c.password_hash); }},
        {"salt", [&c](const Json& v) { return read_string(v, c.salt); }},
        {"auto_accept_trusted", [&c](const Json& v) { return read_bool(v, c.auto_accept_trusted); }},
    };
    if (json->is_object()) {
        // Presence is tracked apart from value, so an absent key is an error and not silently
        // filled from the defaults in `c`.
        bool seen[4] = {false, false, false, false};
        for (const auto& [key, value] : json->items()) {
            for (int i = 0; i < 4; ++i) {
                if (slots[i].name != key) continue;
                // A wrong type ends parsing before absent keys are looked for: {"enabled": 1}
                // reports the type, not the missing password_hash.
                if (auto err = slots[i].read(value)) return fail(std::move(*err));
                seen[i] = true;
                break;
            }
        }
        for (int i = 0; i < 4; ++i) {
            if (!seen[i]) return fail(fmt::format("missing field `{}`", slots[i].name));
        }
        return c;
    }
    if (json->is_array()) {
        if (json->size() != 4) {
            return fail(fmt::format("invalid length {}, expected struct UnattendedConfig with 4 elements",
                                    json->size()));
        }
        for (int i = 0; i < 4; ++i) {
            if (auto err = slots[i].read((*json)[i])) return fail(std::move(*err));
        }
        return c;
    }
    return fail(fmt::format("invalid type: {}, expected struct UnattendedConfig",
                            vz::json::describe(*json)));
}

namespace {
// A file that is there but cannot be a configuration: not a regular file, or too large.
bool no_configuration_file(const vz::file::ReadError& e) {
    return e.kind == vz::file::ReadFailure::NotRegular || e.kind == vz::file::ReadFailure::TooLarge;
}
}  // namespace

UnattendedConfig load_unattended_config(const fs::path& path) {
    auto data = vz::file::read_all(path, kMaxUnattendedFileBytes);
    if (!data && !no_configuration_file(data.error())) return {};  // no file
    // Stands for the case where neither branch below runs. Each failure thus reaches the one check
    // that logs and falls back.
    Result<UnattendedConfig> config = fail("not UTF-8 text");
    if (!data)
        config = fail(data.error().message);
    else if (vz::utf8::is_valid(*data))
        config = parse_unattended_text(*data);
    if (!config) {
        vz::log::warn(kUnattendedTarget,
                      fmt::format("corrupted unattended access file, using defaults: {}",
                                  config.error().message));
        return {};
    }
    return std::move(*config);
}

Result<> save_unattended_config(const UnattendedConfig& config, const fs::path& path) {
    const fs::path parent = path.parent_path();
    // A bare file name has an empty parent, and there is then no folder to create.
    if (!parent.empty()) {
        if (auto made = vz::file::create_private_directories(parent); !made) return made;
    }
    // A file that no longer reads as a configuration is kept aside, never silently replaced.
    auto existing = vz::file::read_all(path, kMaxUnattendedFileBytes);
    // Bytes that were read are corrupt if they are not UTF-8 or the parser refuses them; a failed
    // read counts only when the file is not regular or too large.
    const bool corrupt = existing ? !vz::utf8::is_valid(*existing) ||
                                        !parse_unattended_text(*existing).has_value()
                                  : no_configuration_file(existing.error());
    if (corrupt) {
        auto kept = vz::file::keep_aside_corrupt(path);
        // If the old file cannot be moved aside, the save stops before anything is written over
        // it.
        if (!kept) return std::unexpected(kept.error());
        vz::log::warn(kUnattendedTarget, "kept unreadable store file aside",
                      {{"path", kept->string()}});
    }
    return vz::file::write_atomic(path, unattended_file_text(config), {.owner_only = true});
}

}  // namespace vz::core
