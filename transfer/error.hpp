#pragma once
// The error type of the transfer library.
#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace vz::transfer {

class TransferError {
  public:
    enum class Kind {
        FileNotFound,
        PermissionDenied,
        PathTraversal,
        IntegrityCheckFailed,
        Interrupted,
        Io
    };

    static TransferError file_not_found(std::string t) {
        return {Kind::FileNotFound, std::move(t)};
    }
    static TransferError permission_denied(std::string t) {
        return {Kind::PermissionDenied, std::move(t)};
    }
    static TransferError path_traversal(std::string t) {
        return {Kind::PathTraversal, std::move(t)};
    }
    static TransferError integrity_check_failed(std::string t) {
        return {Kind::IntegrityCheckFailed, std::move(t)};
    }
    static TransferError interrupted() { return {Kind::Interrupted, {}}; }
    // An input/output error with a text of its own.
    static TransferError io(std::string t) { return {Kind::Io, std::move(t)}; }
    // An input/output error from the operating system's error number.
    static TransferError os(int error_number);

    Kind kind() const { return kind_; }
    // The carried text (empty for `Interrupted`).
    const std::string& detail() const { return detail_; }
    // "file not found: ...", "transfer interrupted", "io error: ...".
    std::string text() const;
    bool operator==(const TransferError&) const = default;

  private:
    TransferError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
    Kind kind_;
    std::string detail_;
};

template <class T = void>
using TransferResult = std::expected<T, TransferError>;

}  // namespace vz::transfer
