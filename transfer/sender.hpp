#pragma once
// The sending side of one file transfer: offer, wait for the answer, then the chunks in order,
// read from disk one at a time (memory stays flat whatever the file's size).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "base/async.hpp"
#include "network/quic/engine.hpp"
#include "transfer/channel.hpp"
#include "transfer/chunker.hpp"
#include "transfer/progress.hpp"
#include "transfer/quic_channel.hpp"

namespace vz::transfer {

// A failed send. The session shows it with its own prefix: kind Session as "session error: ",
// Network as "network error: ", Transfer as "transfer error: ", followed by `detail`.
struct SendError {
    enum class Kind { Session, Network, Transfer };
    Kind kind = Kind::Session;
    std::string detail;
    std::string text() const;
    bool operator==(const SendError&) const = default;
};

// How a send that did not fail ended: stored by the receiver, declined by its person, refused by
// its program without asking (the record's reason says why), cancelled on this side, cancelled
// on the receiver's side.
enum class SendOutcome { Complete, Rejected, Refused, Cancelled, CancelledByPeer };

using SendResult = std::expected<SendOutcome, SendError>;

// Offers `file` on `channel` as `filename` and, once the receiver accepts, sends its chunks from
// the receiver's resume point on. Publishes "sending" after each chunk and one last record:
// "complete", "rejected", "refused", "cancelled" (reason local or peer) or "failed" (reason: the
// error's text). "complete" comes only with the receiver's word that it stored the file (the
// clean end of its side of the stream), which is awaited as long as the answer is. A resume point
// at or past the end of a file that has chunks is a failure, as no byte of it was sent. A stop
// requested on `cancel` ends the transfer at once in every phase until that word (waiting for the
// answer, for flow control, for the last bytes to arrive or for the word itself) and tells the
// receiver so; so does the receiver's cancel (a stop of our stream, with or without its reset).
// The channel is released on every way out.
async::Task<SendResult> send_file_chunked(std::unique_ptr<MessageChannel> channel, SourceFile file,
                                          std::string transfer_id, std::string filename,
                                          ProgressSink progress, async::StopSource cancel);

// The whole outgoing transfer on a session's connection: opens `path` (a failure is a Transfer
// error), opens a file-transfer stream (a Network error), then runs send_file_chunked over it
// with the outgoing transfer cipher's halves. A failure before the offer is published as
// "failed" too.
async::Task<SendResult> send_file_on_connection(network::quic::Connection connection,
                                                SharedEncryptor encryptor,
                                                SharedDecryptor decryptor,
                                                std::filesystem::path path, std::string transfer_id,
                                                ProgressSink progress, async::StopSource cancel);

}  // namespace vz::transfer
