/*
 * Builds transfer errors from system error numbers and turns each kind into its display text.
 */
#include "transfer/error.hpp"

#include <fmt/format.h>

namespace vz::transfer {

// The number stays in the text beside the system's message; on Linux, 2 reads "io error: No such
// file or directory (os error 2)".
TransferError TransferError::os(int error_number) {
    return io(fmt::format("{} (os error {})", std::system_category().message(error_number),
                          error_number));
}

std::string TransferError::text() const {
    switch (kind_) {
        case Kind::FileNotFound:
            return "file not found: " + detail_;
        case Kind::PermissionDenied:
            return "permission denied: " + detail_;
        case Kind::PathTraversal:
            return "path traversal attempt blocked: " + detail_;
        case Kind::IntegrityCheckFailed:
            return "integrity check failed: " + detail_;
        case Kind::Interrupted:
            // The only listed kind whose text leaves out detail_.
            return "transfer interrupted";
        case Kind::Io:
            return "io error: " + detail_;
    }
    return detail_;
}

}  // namespace vz::transfer
