// The first reply of one query, awaited by a task. The layer's callbacks run on its own threads:
// they only hand the outcome over an unbounded channel and return. Only the first item counts;
// later replies are dropped with the channel when the waiting task lets go of it.
#pragma once

#include <nk_async/channel.hpp>
#include <nk_async/runtime.hpp>
#include <nk_common/result.hpp>
#include <nk_zenoh/zenoh.hpp>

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

// Fails only when the query cannot be issued (with the layer's error).
inline nk::async::Task<nk::Result<FirstReply>> first_reply(const nk::zenoh::Session& session, std::string key,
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
  auto issued = session.get(key, options, std::move(on_reply), std::move(on_done));
  if (!issued) co_return std::move(issued).error();
  auto first = co_await rx.recv();
  if (!first) co_return FirstReply{FirstReplyKind::NoReply, nk::zenoh::as_bytes(kNoReplyText)};
  co_return std::move(*first);
}

}  // namespace nk_sea::detail
