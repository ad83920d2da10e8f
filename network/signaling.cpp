/*
 * Talks to the rendezvous server over TCP in frames of one tag byte, a four-byte big-endian length
 * and a body. SignalingConnection owns the socket and both buffers and keeps the progress of a
 * half-read frame in its members, so an interrupted read can go on in a later call. Functions that
 * expect an answer write a message, take the next frame as its reply and check the tag before
 * decoding, so such exchanges on one connection must run one after another. The rest parses and
 * prints addresses and picks the server to use.
 */
#include "network/signaling.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/log.hpp"
#include "crypto/key_proof.hpp"
#include "network/awaitable.hpp"

#ifndef VZ_DEFAULT_RENDEZVOUS
#error "VZ_DEFAULT_RENDEZVOUS comes from the build configuration"
#endif

namespace vz::network {
namespace {

using async::error_code;
using async::Task;

std::unexpected<SignalingError> signaling_stream_error(std::string text) {
    return std::unexpected(SignalingError::stream_error(std::move(text)));
}
std::unexpected<SignalingError> signaling_connection_failed(std::string text) {
    return std::unexpected(SignalingError::connection_failed(std::move(text)));
}
std::unexpected<SignalingError> signaling_relay_error(std::string text) {
    return std::unexpected(SignalingError::relay_error(std::move(text)));
}

// A peer that closes the stream gives asio::error::eof. The caller chooses its text, so that an
// end inside the header reads differently from one inside the body.
std::string io_text(const error_code& ec, const char* eof_text) {
    if (ec == asio::error::eof) return eof_text;
    return ec.message();
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    // Five characters are enough for 65535 and keep the value within unsigned. from_chars takes
    // neither sign nor spaces here; "80x" stops early and fails the end check, "70000" fails the
    // range check, "0" passes.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Coroutines awaited in a chain share one cancellation state in Asio, so this helper sees a
// cancellation aimed at its caller.
Task<bool> cancelled() {
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() != asio::cancellation_type::none;
}

}  // namespace

std::string SignalingError::text() const {
    switch (kind) {
        case Kind::ConnectionFailed: return "connection failed: " + detail;
        case Kind::StreamError: return "stream error: " + detail;
        case Kind::RelayError: return "relay error: " + detail;
    }
    return detail;
}

// The floor of 16 matters to the read loops: with an empty buffer a read would complete with no
// bytes and no error, and read_frame_steps would never advance.
SignalingConnection::SignalingConnection(asio::ip::tcp::socket socket, std::size_t buffer_size)
    : socket_(std::move(socket)), buffer_size_(std::max<std::size_t>(buffer_size, 16)),
      read_buf_(buffer_size_) {
    write_buf_.reserve(buffer_size_);
}

// Errors are ignored, so a second call does no harm. Operations still pending on the socket end
// with an error.
void SignalingConnection::close() {
    error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

// Reads into the buffer once. A read that completes after its task was cancelled keeps its bytes
// and then reports the cancellation, so that a time limit never loses part of a frame.
Task<error_code> SignalingConnection::fill_read_buffer() {
    // Call this only when read_pos_ equals read_end_: the read starts at the front of the buffer
    // and would overwrite unread bytes.
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(read_buf_), kTuple);
    if (ec) co_return ec;
    read_pos_ = 0;
    read_end_ = n;
    if (co_await cancelled()) co_return asio::error::operation_aborted;
    co_return error_code{};
}

Task<SignalingResult<SignalingFrame>> SignalingConnection::read_frame(std::uint32_t max_body) {
    // Cancellation is reported as an error (with the frame's progress kept), never thrown.
    bool throw_before = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    auto result = co_await read_frame_steps(max_body);
    // Asio keeps this setting for the whole chain of awaiting coroutines, so the caller's value
    // must be put back.
    co_await asio::this_coro::throw_if_cancelled(throw_before);
    co_return result;
}

// Progress lives in header_have_, in_body_ and body_have_, so a call that was cut short, for
// example by a time limit, is continued by the next one. max_body is compared once, when the
// header is complete; a call that resumes a body does not check it again.
Task<SignalingResult<SignalingFrame>> SignalingConnection::read_frame_steps(std::uint32_t max_body) {
    if (!in_body_) {
        while (header_have_ < 5) {
            if (read_pos_ == read_end_) {
                error_code ec = co_await fill_read_buffer();
                if (ec) {
                    // The tag is the first header byte, so with one to four bytes held it is the
                    // length that is incomplete.
                    const char* step = header_have_ == 0 ? "read tag: " : "read length: ";
                    co_return signaling_stream_error(step + io_text(ec, "unexpected end of file"));
                }
            }
            // With 3 header bytes held and 10 buffered, this takes 2 and leaves 8 for the body.
            std::size_t n = std::min(5 - header_have_, read_end_ - read_pos_);
            std::memcpy(header_ + header_have_, read_buf_.data() + read_pos_, n);
            header_have_ += n;
            read_pos_ += n;
        }
        // Header bytes 02 00 00 01 2C give tag 2 and length 300 (1 * 256 + 44).
        std::uint32_t length = (std::uint32_t{header_[1]} << 24) | (std::uint32_t{header_[2]} << 16) |
                               (std::uint32_t{header_[3]} << 8) | std::uint32_t{header_[4]};
        // Compared before the body is allocated, so a huge length sent by the peer, up to 4 GiB,
        // reserves no memory. The body is not consumed, so the bytes that follow in the stream are
        // not a frame header.
        if (length > max_body) {
            header_have_ = 0;
            co_return signaling_stream_error(fmt::format("message too large: {} bytes", length));
        }
        // A length of 0 skips the loop below and yields a frame with an empty body.
        body_.assign(length, 0);
        body_have_ = 0;
        in_body_ = true;
    }
    while (body_have_ < body_.size()) {
        std::size_t want = body_.size() - body_have_;
        if (read_pos_ < read_end_) {
            std::size_t n = std::min(want, read_end_ - read_pos_);
            std::memcpy(body_.data() + body_have_, read_buf_.data() + read_pos_, n);
            body_have_ += n;
            read_pos_ += n;
            continue;
        }
        error_code ec;
        // With a 4096-byte buffer and 10000 bytes missing, the read goes into the body. If it
        // brings 7000, the last 3000 go through the buffer, which may then also receive the start
        // of the next frame.
        if (want >= buffer_size_) {
            // Large remainder: read straight into the body.
            auto [rec, n] = co_await socket_.async_read_some(
                asio::buffer(body_.data() + body_have_, want), kTuple);
            if (!rec) {
                // Counted before the cancellation check, so a read that finished as the task was
                // cancelled loses nothing.
                body_have_ += n;
                if (co_await cancelled()) rec = asio::error::operation_aborted;
            }
            ec = rec;
        } else {
            ec = co_await fill_read_buffer();
        }
        if (ec) co_return signaling_stream_error("read data: " + io_text(ec, "early eof"));
    }
    SignalingFrame frame{header_[0], std::move(body_)};
    // Back to the state where no frame has begun; bytes past this frame stay in read_buf_ for the
    // next call.
    body_ = {};
    body_have_ = 0;
    in_body_ = false;
    header_have_ = 0;
    co_return frame;
}

// Returns nothing on success. With a buffer of 16 and the 5 header bytes waiting, a body of 10 is
// added to them, a body of 12 first sends the 5 and is then buffered, and a body of 20 sends the 5
// and is then written directly. Order is kept because waiting bytes go out before a direct write.
Task<std::optional<error_code>> SignalingConnection::buffered_write(
    std::span<const std::uint8_t> data) {
    if (write_buf_.size() + data.size() > buffer_size_ && !write_buf_.empty()) {
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(write_buf_), kTuple);
        write_buf_.clear();
        if (ec) co_return ec;
    }
    if (data.size() >= buffer_size_) {
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                                                  kTuple);
        if (ec) co_return ec;
        co_return std::nullopt;
    }
    write_buf_.insert(write_buf_.end(), data.begin(), data.end());
    co_return std::nullopt;
}

// Tag, length and a small body gather in write_buf_ and leave in one write. `body` is only a view,
// so the caller's bytes must live until the task ends, and two writes must not overlap because
// they share the buffer.
Task<SignalingResult<>> SignalingConnection::write_frame(std::uint8_t tag,
                                                         std::span<const std::uint8_t> body) {
    std::uint8_t tag_byte[1] = {tag};
    if (auto ec = co_await buffered_write(tag_byte))
        co_return signaling_stream_error("write tag: " + ec->message());
    auto size = static_cast<std::uint32_t>(body.size());
    std::uint8_t length[4] = {static_cast<std::uint8_t>(size >> 24),
                              static_cast<std::uint8_t>(size >> 16),
                              static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    if (auto ec = co_await buffered_write(length)) {
        co_return signaling_stream_error("write length: " + ec->message());
    }
    if (auto ec = co_await buffered_write(body))
        co_return signaling_stream_error("write data: " + ec->message());
    if (!write_buf_.empty()) {
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(write_buf_), kTuple);
        std::size_t expected = write_buf_.size();
        write_buf_.clear();
        if (ec) co_return signaling_stream_error("flush: " + ec.message());
        if (n != expected)
            co_return signaling_stream_error("flush: failed to write the buffered data");
    }
    co_return SignalingResult<>{};
}

Task<SignalingResult<SignalingConnection>> connect_rendezvous(std::string server) {
    auto ex = co_await asio::this_coro::executor;
    auto failed = [](std::string text) {
        return signaling_connection_failed("signaling connect: " + text);
    };

    // The last colon is used, so the colons of an IPv6 address stay in the host part. Unlike
    // parse_socket_address, this also accepts such an address without brackets.
    std::size_t colon = server.rfind(':');
    if (colon == std::string::npos) co_return failed("invalid socket address");
    std::string host = server.substr(0, colon);
    std::string port_text = server.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    // Checked before the lookup, because the resolver gets the port as text and would also accept
    // a service name.
    auto port = parse_port(port_text);
    if (!port) co_return failed("invalid port value");

    std::vector<asio::ip::tcp::endpoint> endpoints;
    if (auto ip = parse_ip_address(host)) {
        endpoints.emplace_back(*ip, *port);
    } else {
        // The resolver runs on its own thread, off the calling task.
        asio::ip::tcp::resolver resolver(ex);
        auto [ec, results] = co_await resolver.async_resolve(host, port_text, kTuple);
        if (ec == asio::error::host_not_found || ec == asio::error::no_data) {
            co_return failed("could not resolve to any address");
        }
        if (ec) co_return failed(ec.message());
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
        if (endpoints.empty()) co_return failed("could not resolve to any address");
    }

    // Addresses are tried one at a time in list order, with a new socket each. The list is not
    // empty here, so `last` holds a real error if the loop runs out. No time limit is set; that is
    // up to the caller.
    error_code last;
    for (const auto& ep : endpoints) {
        asio::ip::tcp::socket socket(ex);
        auto [ec] = co_await socket.async_connect(ep, kTuple);
        if (ec) {
            last = ec;
            continue;
        }
        error_code ignored;
        // Lets small frames go out without waiting for earlier data to be acknowledged; a failure
        // to set it costs only speed.
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        log::info(kSignalingLogTarget, "connected to rendezvous server", {{"server", server}});
        co_return SignalingConnection(std::move(socket));
    }
    co_return failed(last.message());
}

Task<SignalingResult<>> write_signaling_frame(SignalingConnection& conn, std::uint8_t tag,
                                              std::span<const std::uint8_t> body) {
    auto r = co_await conn.write_frame(tag, body);
    co_return r;
}

Task<SignalingResult<SignalingFrame>> read_signaling_frame(SignalingConnection& conn,
                                                           std::uint32_t max_body) {
    auto r = co_await conn.read_frame(max_body);
    co_return r;
}

Task<SignalingResult<>> send_keepalive(SignalingConnection& conn, std::string connection_id) {
    KeepAlive message = make_keepalive(std::move(connection_id), std::chrono::system_clock::now());
    auto r = co_await write_signaling_message(conn, message);
    co_return r;
}

// Names the connection id in the context that register_host gives to answer_key_challenge.
std::string registration_proof_context(std::string_view connection_id) {
    return fmt::format("rendezvous registration of {}", connection_id);
}

Task<SignalingResult<std::string>> register_host(SignalingConnection& conn,
                                                 std::string connection_id,
                                                 crypto::DeviceIdentity identity,
                                                 std::string device_name,
                                                 std::uint32_t listen_port) {
    // Built first, because connection_id is moved into the request next.
    const std::string context = registration_proof_context(connection_id);
    RegisterRequest request{std::move(connection_id), identity.public_key, std::move(device_name),
                            listen_port, kRegisterProofVersion};
    if (auto w = co_await write_signaling_message(conn, request); !w) co_return std::unexpected(w.error());
    auto frame = co_await read_signaling_frame(conn, kMaxSignalingBody);
    if (!frame) co_return std::unexpected(frame.error());
    // Any other first frame goes straight to the response check, so an exchange without a
    // challenge works too. A second challenge after the proof fails there by its tag.
    if (frame->tag == signaling_tag::kRegisterChallenge) {
        auto challenge = decode_message<RegisterChallenge>(frame->body);
        if (!challenge) co_return signaling_connection_failed("decode challenge: " + challenge.error());
        std::optional<crypto::ProofKey> proof;
        // std::copy does not check the size of its target, so both lengths are tested first. A
        // wrong length leaves `proof` empty and ends in the same error as a challenge that could
        // not be answered.
        if (challenge->server_key.size() == 32 && challenge->nonce.size() == 32) {
            crypto::KeyChallenge asked;
            std::copy(challenge->server_key.begin(), challenge->server_key.end(),
                      asked.public_key.begin());
            std::copy(challenge->nonce.begin(), challenge->nonce.end(), asked.nonce.begin());
            proof = crypto::answer_key_challenge(identity.secret_key, identity.public_key, asked,
                                                 context);
        }
        if (!proof) co_return signaling_connection_failed("cannot answer the server's challenge");
        RegisterProof answer{Bytes(proof->begin(), proof->end())};
        if (auto w = co_await write_signaling_message(conn, answer); !w)
            co_return std::unexpected(w.error());
        frame = co_await read_signaling_frame(conn, kMaxSignalingBody);
        if (!frame) co_return std::unexpected(frame.error());
    }
    if (frame->tag != signaling_tag::kRegisterResponse) {
        co_return signaling_connection_failed(
            fmt::format("expected RegisterResponse (tag 2), got tag {}", frame->tag));
    }
    auto response = decode_message<RegisterResponse>(frame->body);
    if (!response) co_return signaling_connection_failed("decode response: " + response.error());
    if (!response->success)
        co_return signaling_connection_failed("registration failed: " + response->error_message);
    log::info(kSignalingLogTarget, "registered with rendezvous server",
              {{"connection_id", response->assigned_id}});
    // This is the id the server assigned, which may differ from the one requested, so the caller
    // should go on with this value.
    co_return std::move(response->assigned_id);
}

Task<SignalingResult<PeerLookup>> lookup_peer(SignalingConnection& conn, std::string target_id) {
    PeerLookupRequest request{target_id};
    if (auto w = co_await write_signaling_message(conn, request); !w) co_return std::unexpected(w.error());
    auto frame = co_await read_signaling_frame(conn, kMaxSignalingBody);
    if (!frame) co_return std::unexpected(frame.error());
    if (frame->tag != signaling_tag::kPeerLookupResponse) {
        co_return signaling_connection_failed(
            fmt::format("expected PeerLookupResponse (tag 4), got tag {}", frame->tag));
    }
    auto response = decode_message<PeerLookupResponse>(frame->body);
    if (!response) co_return signaling_connection_failed("decode response: " + response.error());
    if (!response->found)
        co_return signaling_connection_failed("peer not found: " + response->error_message);

    // The address may come with or without a port. A port found in it is dropped; the endpoint
    // uses peer_listen_port instead.
    std::optional<asio::ip::address> ip;
    if (auto sa = parse_socket_address(response->peer_public_address)) ip = sa->address();
    else ip = parse_ip_address(response->peer_public_address);
    if (!ip) {
        co_return signaling_connection_failed(fmt::format(
            "invalid peer address '{}': invalid IP address syntax", response->peer_public_address));
    }
    PeerLookup found{asio::ip::udp::endpoint(*ip, static_cast<std::uint16_t>(
                                                      response->peer_listen_port & 0xffff)),
                     std::move(response->peer_public_key)};
    log::debug(kSignalingLogTarget, "peer lookup successful",
               {{"target_id", target_id}, {"addr", socket_address_text(found.addr)}});
    co_return found;
}

Task<SignalingResult<RelayAllocation>> request_relay_allocation(SignalingConnection& conn,
                                                                std::string requester_id,
                                                                std::string target_id,
                                                                std::string peer_id) {
    RelayAllocRequest request{std::move(requester_id), std::move(target_id), std::move(peer_id)};
    if (auto w = co_await write_signaling_message(conn, request); !w) co_return std::unexpected(w.error());
    auto frame = co_await read_signaling_frame(conn, kMaxSignalingBody);
    if (!frame) co_return std::unexpected(frame.error());
    // From here on failures are relay errors, while a failed write or read above keeps its own
    // kind; to_network_error carries that difference on.
    if (frame->tag != signaling_tag::kRelayAllocResponse) {
        co_return signaling_relay_error(
            fmt::format("expected RelayAllocResponse (tag 8), got tag {}", frame->tag));
    }
    auto response = decode_message<RelayAllocResponse>(frame->body);
    if (!response) co_return signaling_relay_error("decode relay response: " + response.error());
    if (!response->success) co_return signaling_relay_error(response->error_message);
    auto host_relay = parse_socket_address(response->host_relay_addr);
    if (!host_relay)
        co_return signaling_relay_error("invalid host relay addr: invalid socket address syntax");
    auto viewer_relay = parse_socket_address(response->viewer_relay_addr);
    if (!viewer_relay) {
        co_return signaling_relay_error("invalid viewer relay addr: invalid socket address syntax");
    }
    RelayAllocation allocation{std::move(response->session_id), *host_relay, *viewer_relay};
    log::info(kSignalingLogTarget, "relay allocated",
              {{"session_id", allocation.session_id},
               {"host_relay", socket_address_text(allocation.host_relay)},
               {"viewer_relay", socket_address_text(allocation.viewer_relay)}});
    co_return allocation;
}

// Accepts numeric addresses only, not host names: IPv6 in brackets, IPv4 without.
std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text) {
    std::string_view host, port_text;
    error_code ec;
    asio::ip::address ip;
    if (!text.empty() && text.front() == '[') {
        // For "[::1]:80" close is 4: the host is the 3 characters from index 1 and the port starts
        // at index 6. Without a colon right after the bracket the text is refused.
        std::size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
        ip = asio::ip::make_address_v6(std::string(host), ec);
    } else {
        std::size_t colon = text.find(':');
        // A second colon means an IPv6 address without brackets, where the port could not be told
        // apart.
        if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
            return std::nullopt;
        }
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
        ip = asio::ip::make_address_v4(std::string(host), ec);
    }
    if (ec) return std::nullopt;
    auto port = parse_port(port_text);
    if (!port) return std::nullopt;
    return asio::ip::udp::endpoint(ip, *port);
}

std::optional<asio::ip::address> parse_ip_address(std::string_view text) {
    if (text.empty()) return std::nullopt;
    error_code ec;
    auto ip = asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return ip;
}

std::string socket_address_text(const asio::ip::udp::endpoint& ep) {
    // The brackets let parse_socket_address read the text back.
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::string socket_address_text(const asio::ip::tcp::endpoint& ep) {
    return socket_address_text(asio::ip::udp::endpoint(ep.address(), ep.port()));
}

std::string built_in_rendezvous_server() { return VZ_DEFAULT_RENDEZVOUS; }

std::string server_from_environment(const char* variable, std::string built_in) {
    const char* env = std::getenv(variable);
    // A variable that is set but empty counts as unset.
    if (env && *env) return env;
    return built_in;
}

std::string default_rendezvous_server() {
    return server_from_environment("VUZERUDUZE_RENDEZVOUS", built_in_rendezvous_server());
}

}  // namespace vz::network
