/*
 * Turns store files into checked values and writes them back without losing a damaged file. On
 * loading, read_text supplies the text, parse makes JSON of it, and read_record hands each value
 * to its field's reader, for which the read_ conversions serve. Those conversions return nothing
 * on success and a message on a mismatch, leaving `out` untouched then. save_text uses read_text
 * again to judge the file it is about to replace.
 */
#include "desktop/store_format.hpp"

#include <fmt/format.h>

#include <set>
#include <system_error>
#include <vector>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace vz::desktop::store {
namespace fs = std::filesystem;

std::expected<std::string, Unreadable> read_text(const fs::path& path, size_t max_bytes) {
    auto data = vz::file::read_all(path, max_bytes);
    if (!data) {
        const auto kind = data.error().kind;
        // Only these two kinds mean that something unusable is there. Other failures, such as a
        // missing file, leave `corrupt` false, and save_text then writes without keeping anything
        // aside.
        const bool corrupt =
            kind == vz::file::ReadFailure::NotRegular || kind == vz::file::ReadFailure::TooLarge;
        return std::unexpected(Unreadable{corrupt, data.error().message});
    }
    if (!vz::utf8::is_valid(*data)) return std::unexpected(Unreadable{true, "not UTF-8 text"});
    return std::move(*data);
}

Result<Json> parse(std::string_view text, int last_wins_depth) {
    return vz::json::parse_strict(text, last_wins_depth);
}

std::optional<std::string> read_string(const Json& value, std::string& out) {
    if (!value.is_string())
        return fmt::format("invalid type: {}, expected a string", vz::json::describe(value));
    out = value.get<std::string>();
    return std::nullopt;
}

std::optional<std::string> read_bool(const Json& value, bool& out) {
    if (!value.is_boolean())
        return fmt::format("invalid type: {}, expected a boolean", vz::json::describe(value));
    out = value.get<bool>();
    return std::nullopt;
}

std::optional<std::string> read_unsigned(const Json& value, uint64_t max, std::string_view type_name,
                                         uint64_t& out) {
    // Tested before the signed branch so that values above the int64_t maximum are never read
    // through int64_t.
    if (value.is_number_unsigned()) {
        uint64_t u = value.get<uint64_t>();
        if (u > max) return fmt::format("invalid value: integer `{}`, expected {}", u, type_name);
        out = u;
        return std::nullopt;
    }
    if (value.is_number_integer()) {
        int64_t i = value.get<int64_t>();
        // The sign is tested before the cast, which would turn -1 into 18446744073709551615 and
        // let it pass when `max` is the largest uint64_t.
        if (i < 0 || static_cast<uint64_t>(i) > max)
            return fmt::format("invalid value: integer `{}`, expected {}", i, type_name);
        out = static_cast<uint64_t>(i);
        return std::nullopt;
    }
    return fmt::format("invalid type: {}, expected {}", vz::json::describe(value), type_name);
}

// Stops at the first error. Fields read before it may already have stored their values, so the
// caller should not use the record after a failure.
Result<> read_record(const Json& value, std::string_view struct_name, std::span<const Field> fields) {
    if (value.is_object()) {
        // Runs parallel to `fields`: it catches a key given twice and later shows which fields
        // never came.
        std::vector<bool> seen(fields.size(), false);
        for (const auto& [key, item] : value.items()) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].name != key) continue;
                if (seen[i]) return fail(fmt::format("duplicate field `{}`", key));
                if (auto err = fields[i].read(item)) return fail(std::move(*err));
                seen[i] = true;
                break;
            }
        }
        // A separate pass in field order, so the missing field reported does not depend on the
        // order of keys in the text.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].required && !seen[i])
                return fail(fmt::format("missing field `{}`", fields[i].name));
        }
        return {};
    }
    if (value.is_array()) {
        const std::size_t n = value.size();
        // With four fields, the last two optional, lengths 2 to 4 pass; 1 fails because fields[1]
        // is required, and 5 is too long. Only the first field left out is checked, so optional
        // fields must stand last. The length comparison before it keeps fields[n] within bounds.
        if (n > fields.size() || (n < fields.size() && fields[n].required)) {
            return fail(fmt::format("invalid length {}, expected struct {} with {} elements", n,
                                    struct_name, fields.size()));
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (auto err = fields[i].read(value[i])) return fail(std::move(*err));
        }
        return {};
    }
    return fail(fmt::format("invalid type: {}, expected struct {}", vz::json::describe(value),
                            struct_name));
}

std::expected<void, SaveError> save_text(const fs::path& path, std::string_view text,
                                         const std::function<bool(std::string_view)>& still_valid,
                                         std::string_view log_target, size_t max_bytes,
                                         vz::file::SaveOptions options) {
    const fs::path parent = path.parent_path();
    // A bare file name has an empty parent, and then there is no folder to create.
    if (!parent.empty()) {
        if (auto made = vz::file::create_private_directories(parent); !made)
            return std::unexpected(SaveError{SaveStep::CreateDirectory, made.error().message});
    }
    // A file that no longer reads as this store is kept aside rather than overwritten, so a
    // damaged store can still be repaired by hand.
    auto existing = read_text(path, max_bytes);
    // Readable text is judged by `still_valid`, unreadable content by its `corrupt` mark. A
    // missing file meets neither condition and goes straight to the write.
    if (existing ? !still_valid(*existing) : existing.error().corrupt) {
        auto kept = vz::file::keep_aside_corrupt(path);
        // Failing to keep the old file aside ends the save here, before the write could replace
        // it. It is reported as a Write failure, since SaveStep has no step of its own for this.
        if (!kept) return std::unexpected(SaveError{SaveStep::Write, kept.error().message});
        vz::log::warn(log_target, "kept unreadable store file aside", {{"path", kept->string()}});
    }
    if (auto written = vz::file::write_atomic(path, text, options); !written)
        return std::unexpected(SaveError{SaveStep::Write, written.error().message});
    return {};
}

}  // namespace vz::desktop::store
