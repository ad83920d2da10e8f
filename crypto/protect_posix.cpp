// Per-user data protection where the platform has none: the secret is sealed with AES-256-GCM
// under a random per-user key kept in the user's configuration folder
// ($XDG_CONFIG_HOME/VuzeRuduze, else $HOME/.config/VuzeRuduze), outside the data folder, in a
// file only the user can read. A copied identity file is useless without that key.
//
// Blob: "VZP1", 12-byte nonce, 32-byte ciphertext, 16-byte tag. The associated data names the
// purpose and the user id.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "crypto/primitives.hpp"
#include "crypto/protect.hpp"

namespace vz::crypto::detail {
namespace {

namespace fs = std::filesystem;
using Key = std::array<uint8_t, 32>;

// The format marker at the start of a blob. It is compared before any key is looked up, but it is
// not part of the associated data.
constexpr std::string_view kMagic = "VZP1";
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
constexpr const char* kKeyFileName = "secret-protection.key";

// An empty or relative XDG_CONFIG_HOME counts as unset, so a value such as "cfg" falls through to
// HOME and the key does not depend on the working directory. With neither usable there is no
// folder and the callers fail.
std::optional<fs::path> key_folder() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / "VuzeRuduze";
    const char* home = std::getenv("HOME");
    if (home && *home) return fs::path(home) / ".config" / "VuzeRuduze";
    return std::nullopt;
}

std::string errno_text(int err) {
    return std::strerror(err);
}

// Reads the key file; nullopt with *missing set when there is none.
Result<Key> read_key(const fs::path& path, bool* missing) {
    *missing = false;
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so the
    // checks below apply to the file at this very path.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        int err = errno;
        // Only ENOENT counts as missing. Errors such as ENOTDIR or EACCES leave the flag false,
        // which keeps user_key from making a new key.
        if (err == ENOENT) *missing = true;
        return fail(fmt::format("open {}: {}", path.string(), errno_text(err)));
    }
    struct stat st {};
    // The checks use the open descriptor and not the path, so they describe the same file that is
    // read afterwards.
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return fail(fmt::format("stat {}: {}", path.string(), errno_text(err)));
    }
    // Mask 077 covers the group and other bits: 0600 passes, while 0640 leaves 040 and is refused.
    // The exact size rules out truncated or foreign files.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
        st.st_size != static_cast<off_t>(sizeof(Key))) {
        ::close(fd);
        return fail(fmt::format("{}: not a private key file of this user (owner only, 32 bytes)",
                                path.string()));
    }
    Key key{};
    size_t got = 0;
    // A read may return fewer bytes than asked, so the loop goes on until all 32 are in, and a
    // signal just repeats the call.
    while (got < key.size()) {
        ssize_t n = ::read(fd, key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // End of file sets no errno, so a file that ends early is reported as an I/O error.
            int err = n < 0 ? errno : EIO;
            ::close(fd);
            prim::cleanse(key);
            return fail(fmt::format("read {}: {}", path.string(), errno_text(err)));
        }
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    return key;
}

// Makes a new key file. Two processes racing here agree on one key: the file appears only
// through link(), which refuses to replace an existing one.
Result<Key> create_key(const fs::path& folder, const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
        fs::create_directories(folder, ec);
        if (ec) return fail(fmt::format("create {}: {}", folder.string(), ec.message()));
        ::chmod(folder.c_str(), 0700);
    }
    Key key{};
    if (!prim::random_bytes(key)) return fail("random source unavailable");
    // The temporary file sits in the target folder because link() cannot cross file systems.
    std::string tmp_name = (folder / (std::string(kKeyFileName) + ".XXXXXX")).string();
    int fd = ::mkstemp(tmp_name.data());
    if (fd < 0) {
        int err = errno;
        prim::cleanse(key);
        return fail(fmt::format("create key file in {}: {}", folder.string(), errno_text(err)));
    }
    ::fchmod(fd, 0600);
    // The contents are flushed before the final name is linked, so the name is not given to a key
    // that is still unwritten.
    bool ok =
        ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
    // The close and unlink below may overwrite errno, so it is saved first.
    int err = errno;
    ::close(fd);
    if (!ok) {
        ::unlink(tmp_name.c_str());
        prim::cleanse(key);
        return fail(fmt::format("write {}: {}", tmp_name, errno_text(err)));
    }
    // On success the file has two names, and removing the temporary one leaves the key under its
    // final name.
    int linked = ::link(tmp_name.c_str(), path.c_str());
    err = errno;
    ::unlink(tmp_name.c_str());
    if (linked != 0) {
        // This process lost the race or could not link, so its own key must not be used: a blob
        // sealed with it could not be opened later.
        prim::cleanse(key);
        if (err != EEXIST) return fail(fmt::format("link {}: {}", path.string(), errno_text(err)));
        bool missing = false;
        return read_key(path, &missing);  // another process was first: use its key
    }
    // Flushes the folder so that the new name survives a crash. This is best effort, as the key is
    // already in place.
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return key;
}

// Returns the existing key, or makes one only when the file is missing and `create` is set. A key
// file that exists but fails the checks gives an error and is not replaced, since a new key would
// make existing blobs unreadable.
Result<Key> user_key(bool create) {
    auto folder = key_folder();
    if (!folder) return fail("no per-user configuration folder (HOME is not set)");
    fs::path path = *folder / kKeyFileName;
    bool missing = false;
    auto key = read_key(path, &missing);
    if (key || !missing || !create) return key;
    return create_key(*folder, path);
}

// Both directions rebuild this text and it is not stored in the blob. Changing its wording, or
// running under another user id, makes existing blobs fail authentication.
std::string associated_data() {
    return fmt::format("VuzeRuduze device secret, uid {}", ::geteuid());
}

// Frees the cipher context on each way out. Allocation may fail, so users test `c` before the
// first call.
struct CipherCtx {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

Result<std::vector<uint8_t>> protect_secret(std::span<const uint8_t> secret) {
    auto key = user_key(true);
    if (!key) return fail("per-user key: " + key.error().message);
    // The blob is allocated whole and filled in place: a 32-byte secret takes 4 + 12 + 32 + 16 =
    // 64 bytes.
    std::vector<uint8_t> blob(kMagic.size() + kNonceLen + secret.size() + kTagLen);
    std::copy(kMagic.begin(), kMagic.end(), blob.begin());
    uint8_t* nonce = blob.data() + kMagic.size();
    uint8_t* ct = nonce + kNonceLen;
    std::string ad = associated_data();
    CipherCtx ctx;
    int len = 0;
    // The chain stops at the first failure and its order matters: fresh nonce, key setup,
    // associated data, secret, final step, then the tag. A new random nonce for each call is what
    // allows the same key to seal many times.
    bool ok =
        prim::random_bytes(std::span(nonce, kNonceLen)) && ctx.c &&
        EVP_EncryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
        EVP_EncryptUpdate(ctx.c, nullptr, &len, reinterpret_cast<const uint8_t*>(ad.data()),
                          static_cast<int>(ad.size())) == 1 &&
        EVP_EncryptUpdate(ctx.c, ct, &len, secret.data(), static_cast<int>(secret.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.c, ct + len, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_GET_TAG, kTagLen, ct + secret.size()) == 1;
    // Wiped before the result is looked at, so success and failure both clear the key.
    prim::cleanse(*key);
    if (!ok) return fail("AES-256-GCM: " + prim::openssl_error_text("sealing failed"));
    return blob;
}

Result<std::vector<uint8_t>> unprotect_secret(std::span<const uint8_t> blob) {
    // The least valid size is 32 bytes, for an empty secret. The size test comes first, so the
    // marker comparison cannot read past the end. The length of the secret is left to the caller
    // to check.
    if (blob.size() < kMagic.size() + kNonceLen + kTagLen ||
        !std::equal(kMagic.begin(), kMagic.end(), blob.begin()))
        return fail("not a protected secret");
    // Opening does not create a key, because a new one could not match an existing blob.
    auto key = user_key(false);
    if (!key) return fail("per-user key: " + key.error().message);
    const uint8_t* nonce = blob.data() + kMagic.size();
    const uint8_t* ct = nonce + kNonceLen;
    size_t n = blob.size() - kMagic.size() - kNonceLen - kTagLen;
    std::vector<uint8_t> secret(n);
    std::array<uint8_t, kTagLen> tag;
    // The tag is copied because the OpenSSL control call takes a non-const pointer.
    std::copy_n(ct + n, kTagLen, tag.begin());
    std::string ad = associated_data();
    CipherCtx ctx;
    int len = 0;
    // The final step compares the tag, so the tag has to be set before it. Until that succeeds the
    // bytes in `secret` are unauthenticated.
    bool ok = ctx.c &&
              EVP_DecryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
              EVP_DecryptUpdate(ctx.c, nullptr, &len, reinterpret_cast<const uint8_t*>(ad.data()),
                                static_cast<int>(ad.size())) == 1 &&
              EVP_DecryptUpdate(ctx.c, secret.data(), &len, ct, static_cast<int>(n)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx.c, secret.data() + len, &len) == 1;
    prim::cleanse(*key);
    if (!ok) {
        ERR_clear_error();
        // Decryption wrote its output before the tag check failed, so the buffer is wiped.
        prim::cleanse(secret.data(), secret.size());
        return fail("the secret was protected by another user or machine");
    }
    return secret;
}

}  // namespace vz::crypto::detail
