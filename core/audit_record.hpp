#pragma once
// Writing one security-relevant event of a session to the session's audit file.
#include <expected>
#include <filesystem>
#include <optional>

#include "audit/chain.hpp"
#include "base/async.hpp"

namespace vz::core {

// Appends `event` to the session's chain and writes the record as one line of the session's audit
// file (`audit_log_path`, its folder created when missing), holding the chain's lock throughout,
// so a session's lines reach the file one at a time and in sequence order.
//
// Does nothing and succeeds when the session has no chain or no path. The chain head advances only
// once the whole line is in the file: after a failed open or write the next record takes the same
// sequence number and links to the last record that was really written, and a partly written line
// is cut off again, so a failure never breaks the chain for the records after it.
//
// Errors are AuditError::Recording with "open audit file: {}" or "write audit record: {}" (the
// system's text), or the chain's own error; the session core shows them as "audit error: " and
// the error's message.
vz::async::Task<std::expected<void, vz::audit::AuditError>> persist_audit_record(
    vz::audit::SharedAuditChain chain, std::optional<std::filesystem::path> audit_log_path,
    vz::audit::AuditEvent event);

}  // namespace vz::core
