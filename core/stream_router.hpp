#pragma once
// Hands each stream the peer opens to the task waiting for its type, whatever the order in which
// the peer opens them. Several tasks of one session wait for streams of the same connection at
// once (host: heartbeat, clipboard and file transfer on bidirectional streams; viewer: cursor and
// audio on unidirectional ones); each asks the router for its own type.
//
// The router accepts a kind of stream (bidirectional or unidirectional) only once some task has
// asked for that kind, so a stream taken directly from the connection before that (the viewer's
// video stream) is not disturbed. Streams nobody asked for wait in the router until the
// connection ends.
#include <map>
#include <memory>
#include "base/lock.hpp"
#include <optional>

#include "base/async.hpp"
#include "network/quic/engine.hpp"
#include "network/streams.hpp"

namespace vz::core {

class StreamRouter : public std::enable_shared_from_this<StreamRouter> {
  public:
    static std::shared_ptr<StreamRouter> create(network::quic::Connection connection);

    const network::quic::Connection& connection() const { return connection_; }

    // The peer's next stream of `type`; fails once the connection can give no more streams.
    async::Task<network::NetResult<network::AcceptedBidi>> accept_bidi(network::StreamType type);
    async::Task<network::NetResult<network::AcceptedUni>> accept_uni(network::StreamType type);

  private:
    explicit StreamRouter(network::quic::Connection c) : connection_(std::move(c)) {}

    template <class Accepted>
    struct Lane {
        std::map<network::StreamType, async::Sender<Accepted>> senders;
        std::map<network::StreamType, std::shared_ptr<async::Receiver<Accepted>>> receivers;
        bool pumping = false;
        std::optional<network::NetworkError> ended;
    };

    template <class Accepted>
    std::shared_ptr<async::Receiver<Accepted>> receiver_for(Lane<Accepted>& lane,
                                                            network::StreamType type);
    VZ_SPAWNS void start_bidi_pump(const async::asio::any_io_executor& ex);
    VZ_SPAWNS void start_uni_pump(const async::asio::any_io_executor& ex);
    static async::Task<> pump_bidi(std::shared_ptr<StreamRouter> self);
    static async::Task<> pump_uni(std::shared_ptr<StreamRouter> self);

    network::quic::Connection connection_;
    vz::Mutex mutex_;
    Lane<network::AcceptedBidi> bidi_;
    Lane<network::AcceptedUni> uni_;
};

}  // namespace vz::core
