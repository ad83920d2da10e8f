/*
 * Finds, downloads and installs a newer version of the program. A check expands the endpoint's
 * placeholders, fetches a JSON description and compares its version with the running one; an
 * install fetches the file it names, verifies the signature over the whole body in memory and only
 * then swaps it in. Both go through one bounded https fetch, and failures travel back as text in
 * std::expected. No state is kept between calls: the caller carries the UpdateInfo from the check
 * to the install.
 */
#include "desktop/shell/updater.hpp"

#include <fcntl.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/json.hpp"
#include "desktop/shell/minisign.hpp"

namespace vz::shell {
namespace {

template <class T>
struct GObjectDeleter {
    void operator()(T* p) const {
        if (p) g_object_unref(p);
    }
};
// Owns one reference to a GObject, so the early returns in fetch release the session, message and
// stream.
template <class T>
using GPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// Takes ownership of the error: the message is copied before the error is freed, so the caller
// must not use the pointer afterwards.
std::string take_error(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// Returns null with `problem` filled when the file of trust anchors cannot be read. With no such
// file configured, the session keeps its default trust.
GPtr<SoupSession> make_session(const UpdaterConfig& config, std::string& problem) {
    GPtr<SoupSession> session(soup_session_new_with_options(
        "timeout", config.timeout_secs, "idle-timeout", config.timeout_secs, nullptr));
    if (!config.ca_file.empty()) {
        GError* error = nullptr;
        GTlsDatabase* db = g_tls_file_database_new(config.ca_file.c_str(), &error);
        if (!db) {
            problem = "cannot read trust anchors: " + take_error(error);
            return nullptr;
        }
        soup_session_set_tls_database(session.get(), db);
        // The session holds its own reference to the database, so the one from creation is dropped
        // here.
        g_object_unref(db);
    }
    return session;
}

bool is_https(std::string_view url) {
    return url.starts_with("https://");
}

// Reads up to three numbers separated by dots and stops at anything else; missing parts count as
// 0. So "1.12.3-beta" gives {1, 12, 3} and "2.x" gives {2, 0, 0}. The bound on n ends a number
// after at most seven digits once leading zeros are past, which keeps it within a long.
std::array<long, 3> version_parts(std::string_view v) {
    std::array<long, 3> parts{0, 0, 0};
    for (size_t i = 0; i < 3 && !v.empty(); ++i) {
        long n = 0;
        size_t k = 0;
        while (k < v.size() && v[k] >= '0' && v[k] <= '9' && n < 1'000'000)
            n = n * 10 + (v[k++] - '0');
        parts[i] = n;
        v.remove_prefix(k);
        if (v.empty() || v[0] != '.') break;
        v.remove_prefix(1);
    }
    return parts;
}

// GET `url`; the body (bounded by `limit`) and the HTTP status.
std::expected<std::pair<unsigned, std::string>, std::string> fetch(const UpdaterConfig& config,
                                                                   const std::string& url,
                                                                   uint64_t limit,
                                                                   const DownloadEvents* events) {
    if (!is_https(url)) return std::unexpected("only https addresses are used: " + url);
    std::string problem;
    auto session = make_session(config, problem);
    if (!session) return std::unexpected(problem);
    GPtr<SoupMessage> msg(soup_message_new("GET", url.c_str()));
    if (!msg) return std::unexpected("invalid address: " + url);
    GError* error = nullptr;
    GPtr<GInputStream> in(soup_session_send(session.get(), msg.get(), nullptr, &error));
    if (!in) return std::unexpected(take_error(error));
    unsigned status = soup_message_get_status(msg.get());
    goffset length =
        soup_message_headers_get_content_length(soup_message_get_response_headers(msg.get()));
    // A declared length over the limit is refused before any of the body is read. A length of 0
    // may also mean that none was given, so it is reported as unknown below.
    if (length > 0 && static_cast<uint64_t>(length) > limit)
        return std::unexpected("response too large");
    // Events fire only for status 200, so the body of an error answer does not count as download
    // progress.
    if (events && events->started && status == 200)
        events->started(length > 0 ? std::optional<uint64_t>(length) : std::nullopt);
    std::string body;
    std::array<char, 65536> buf;
    for (;;) {
        gssize n = g_input_stream_read(in.get(), buf.data(), buf.size(), nullptr, &error);
        if (n < 0) return std::unexpected(take_error(error));
        if (n == 0) break;
        // The declared length may be absent, so the bytes that really arrive are bounded too,
        // before they are appended.
        if (body.size() + static_cast<size_t>(n) > limit)
            return std::unexpected("response too large");
        body.append(buf.data(), static_cast<size_t>(n));
        if (events && events->progress && status == 200) events->progress(static_cast<uint64_t>(n));
    }
    g_input_stream_close(in.get(), nullptr, nullptr);
    return std::pair{status, std::move(body)};
}

}  // namespace

bool update_service_configured(const UpdaterConfig& config) {
    std::string_view url = config.endpoint;
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return false;
    std::string_view host = url.substr(scheme + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    // A bracketed IPv6 address has colons of its own, so it is not cut at the first one.
    if (!host.starts_with('[')) host = host.substr(0, host.find(':'));
    // A fully qualified name may end in a dot, which would hide the ".invalid" ending.
    if (host.ends_with('.')) host.remove_suffix(1);
    std::string lower(host);
    for (auto& c : lower) c = static_cast<char>(g_ascii_tolower(c));
    return !lower.empty() && lower != "invalid" && !lower.ends_with(".invalid");
}

std::string expand_endpoint(const UpdaterConfig& config) {
    std::string url = config.endpoint;
    // Each search starts again from the front, so a value must not contain the placeholder it
    // replaces.
    auto replace = [&](std::string_view what, const std::string& with) {
        for (size_t pos; (pos = url.find(what)) != std::string::npos;)
            url.replace(pos, what.size(), with);
    };
    replace("{{target}}", config.target);
    replace("{{current_version}}", config.current_version);
    return url;
}

// Has three outcomes: an error for a malformed description, nullopt when the version offered is
// not newer, and the filled info otherwise.
std::expected<std::optional<UpdateInfo>, std::string> parse_update_manifest(
    const UpdaterConfig& config, std::string_view body) {
    auto doc = json::parse_strict(body);
    if (!doc) return std::unexpected("invalid update description: " + doc.error().message);
    if (!doc->is_object()) return std::unexpected("invalid update description: not an object");
    // A missing key and a value that is not a string both read as empty, so the check for required
    // fields catches either.
    auto text = [](const json::Json& obj, const char* key) -> std::string {
        auto it = obj.find(key);
        return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    UpdateInfo info;
    info.version = text(*doc, "version");
    // version_parts would read "v1.4.0" as {0, 0, 0}, because it stops at the letter.
    if (info.version.starts_with("v")) info.version.erase(0, 1);
    info.notes = text(*doc, "notes");
    info.date = text(*doc, "pub_date");
    // Without a "platforms" object, url and signature come from the top level; with one, the
    // configured target must have an entry there.
    const json::Json* entry = &*doc;
    if (auto p = doc->find("platforms"); p != doc->end() && p->is_object()) {
        auto t = p->find(config.target);
        if (t == p->end() || !t->is_object())
            return std::unexpected("invalid update description: no entry for " + config.target);
        entry = &*t;
    }
    info.url = text(*entry, "url");
    info.signature = text(*entry, "signature");
    if (info.version.empty() || info.url.empty() || info.signature.empty())
        return std::unexpected(
            "invalid update description: version, url and signature are required");
    // Arrays compare part by part as numbers, so 1.10.0 is newer than 1.9.9. Suffixes are not
    // read: 1.4.0-beta and 1.4.0 are equal, and no update is offered between them.
    if (version_parts(info.version) <= version_parts(config.current_version)) return std::nullopt;
    return info;
}

std::expected<std::optional<UpdateInfo>, std::string> check_for_update(
    const UpdaterConfig& config) {
    auto fail = [](std::string detail) {
        return std::unexpected("update check failed: " + detail);
    };
    if (!update_service_configured(config)) return fail("no update service is configured");
    // The description may take at most 1 MiB.
    auto answer = fetch(config, expand_endpoint(config), 1 << 20, nullptr);
    if (!answer) return fail(answer.error());
    // 204 carries no body and means there is no update, which is not a failure.
    if (answer->first == 204) return std::nullopt;
    if (answer->first != 200)
        return fail("the update service answered HTTP " + std::to_string(answer->first));
    auto info = parse_update_manifest(config, answer->second);
    if (!info) return fail(info.error());
    return *info;
}

std::expected<void, std::string> download_and_install(const UpdaterConfig& config,
                                                      const UpdateInfo& update,
                                                      const DownloadEvents& events) {
    auto fail = [](std::string detail) {
        return std::unexpected("update install failed: " + detail);
    };
    // The key and the install path are checked first, so a bad configuration fails before anything
    // is downloaded.
    auto key = parse_minisign_public_key(config.pubkey);
    if (!key) return fail(key.error());
    if (config.install_path.empty()) return fail("no install location");
    auto answer = fetch(config, update.url, config.max_download, &events);
    if (!answer) return fail(answer.error());
    if (answer->first != 200)
        return fail("download answered HTTP " + std::to_string(answer->first));
    // Must stay ahead of the replacement: the downloaded bytes reach the disk only once their
    // signature holds. The finished event also waits for it.
    if (auto ok = verify_minisign(*key, answer->second, update.signature); !ok)
        return fail(ok.error());
    if (events.finished) events.finished();
    if (auto ok = replace_file_atomically(config.install_path, answer->second); !ok)
        return fail(ok.error());
    return {};
}

std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& path,
                                                         std::string_view data) {
    // The temporary file lies beside the target, so the rename stays within one directory, and
    // whoever opens the path gets either the old file or the new one whole.
    std::string tmp = path.string() + ".update-XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) return std::unexpected("cannot create " + tmp + ": " + std::strerror(errno));
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as failure too, as it would otherwise repeat without end.
        if (n <= 0) {
            // Saved first, because close and unlink may overwrite errno.
            int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return std::unexpected("cannot write " + tmp + ": " + std::strerror(e));
        }
        done += static_cast<size_t>(n);
    }
    // mkstemp creates the file for its owner alone, so the mode is widened to let it be run. The
    // sync comes before the rename so that the final name is not given to data still unwritten.
    if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(std::string("cannot finish the new file: ") + std::strerror(e));
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return std::unexpected("cannot replace " + path.string() + ": " + std::strerror(e));
    }
    return {};
}

}  // namespace vz::shell
