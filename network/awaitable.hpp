#pragma once
// The completion token of the module's coroutines that take an operation's error code as part of
// its result instead of as an exception: `auto [ec, n] = co_await op(..., kTuple);`.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vz::network {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace vz::network
