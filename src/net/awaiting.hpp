#pragma once
// How coroutines await Asio operations.
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace wsc::net {

// The completion token of every awaited operation: an expected failure (the peer left, the
// operation was cancelled) comes back as a value, `auto [ec, n] = co_await op(..., noThrow)`,
// never as an exception.
inline constexpr auto noThrow = asio::experimental::as_tuple(asio::use_awaitable);

// g++ 12 miscompiles a co_await inside a condition, as in `if (!co_await f())`: it can resume
// a coroutine frame that has already been freed. It also mishandles a braced list inside a
// co_await expression. So every result of co_await is kept in a named variable before it is
// tested, and arguments are built before the co_await that takes them.

}  // namespace wsc::net
