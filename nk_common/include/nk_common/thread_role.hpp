// Marks the threads on which blocking on the task runtime is forbidden: the messaging layer's
// callback threads mark themselves for the length of each callback (`MessagingCallbackScope`),
// and `block_on` refuses to run while the mark is set, since a callback that waits for the
// runtime can wait for itself (a task that needs the layer's thread to make progress).
#pragma once

namespace nk {

namespace detail {
inline thread_local int messaging_callback_depth = 0;
}  // namespace detail

// True while the calling thread runs a callback of the messaging layer.
inline bool in_messaging_callback() noexcept { return detail::messaging_callback_depth > 0; }

// Held by the binding around each callback body and each context drop.
class MessagingCallbackScope {
 public:
  MessagingCallbackScope() noexcept { ++detail::messaging_callback_depth; }
  ~MessagingCallbackScope() { --detail::messaging_callback_depth; }
  MessagingCallbackScope(const MessagingCallbackScope&) = delete;
  MessagingCallbackScope& operator=(const MessagingCallbackScope&) = delete;
};

}  // namespace nk
