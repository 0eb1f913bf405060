// The first reply of one query, awaited by a task. The layer's callbacks run on its own threads:
// they only hand the outcome over an unbounded channel and return. Only the first item counts;
// later replies are dropped with the channel when the waiting task lets go of it.
#pragma once

#include <nk_async/blocking.hpp>
#include <nk_async/channel.hpp>
#include <nk_async/runtime.hpp>
#include <nk_common/result.hpp>
#include <nk_sea/net/large.hpp>
#include <nk_zenoh/zenoh.hpp>

#include <asio/this_coro.hpp>

#include <memory>
#include <string>
#include <utility>

namespace nk_sea::detail {

enum class FirstReplyKind { Ok, ErrorReply, NoReply };

struct FirstReply {
  FirstReplyKind kind = FirstReplyKind::NoReply;
  // The reply's payload (Ok, ErrorReply) or the layer's text for a query that ended without one.
  nk::zenoh::Payload payload;
};

inline constexpr const char* kNoReplyText = "the query ended without replies";

// Whether the awaiting coroutine runs on one of its runtime's workers, rather than on the own loop
// of a thread blocked in block_on (a host thread, which may block: only its own call waits).
inline nk::async::Task<bool> on_a_worker() {
  auto executor = co_await asio::this_coro::executor;
  auto runtime = nk::async::Runtime::current();
  co_return runtime && &asio::query(executor, asio::execution::context) == &runtime->executor().context();
}

// Runs `call` (a layer call that sends `size` bytes) in place or, when it is large and the caller
// is a worker, on the blocking pool: a large put or query can block its caller for the transfer
// (the layer queues the payload itself). A small one, or one from a host thread, is made in place,
// which saves the thread hops.
template <class F>
nk::async::Task<nk::Result<void>> send_off_the_workers(std::size_t size, F call) {
  if (!net::is_large(size) || !co_await on_a_worker()) co_return call();
  co_return co_await nk::async::spawn_blocking(std::move(call));
}

// The priority of a data message of `size` bytes. A large one travels one level below other data,
// so that a small exchange of another thread, and a ship's own packets, are not queued behind its
// fragments on the link that carries both (the layer sends higher levels first).
constexpr nk::zenoh::Priority data_priority(std::size_t size) noexcept {
  return net::is_large(size) ? nk::zenoh::Priority::DataLow : nk::zenoh::Priority::Data;
}

// Fails only when the query cannot be issued (with the layer's error).
inline nk::async::Task<nk::Result<FirstReply>> first_reply(std::shared_ptr<nk::zenoh::Session> session, std::string key,
                                                           nk::zenoh::GetOptions options) {
  auto [tx, rx] = nk::async::unbounded_channel<FirstReply>();
  auto on_reply = [tx](nk::zenoh::Reply reply) mutable {
    switch (reply.kind) {
      case nk::zenoh::ReplyKind::Ok:
        (void)tx.send(FirstReply{FirstReplyKind::Ok, std::move(reply.payload)});
        break;
      case nk::zenoh::ReplyKind::Error:
        (void)tx.send(FirstReply{FirstReplyKind::ErrorReply, std::move(reply.payload)});
        break;
      case nk::zenoh::ReplyKind::Timeout:
        (void)tx.send(FirstReply{FirstReplyKind::NoReply, std::move(reply.payload)});
        break;
    }
  };
  auto on_done = [tx]() mutable {
    (void)tx.send(FirstReply{FirstReplyKind::NoReply, nk::zenoh::as_bytes(kNoReplyText)});
  };
  tx = {};
  const std::size_t size = options.payload ? options.payload->size() : 0;
  auto issued = co_await send_off_the_workers(
      size, [session = std::move(session), key = std::move(key), options = std::move(options),
             on_reply = std::move(on_reply), on_done = std::move(on_done)]() mutable {
        return session->get(key, options, std::move(on_reply), std::move(on_done));
      });
  if (!issued) co_return std::move(issued).error();
  auto first = co_await rx.recv();
  if (!first) co_return FirstReply{FirstReplyKind::NoReply, nk::zenoh::as_bytes(kNoReplyText)};
  co_return std::move(*first);
}

}  // namespace nk_sea::detail
