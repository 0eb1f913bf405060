// A value or an error carrying a message and a kind. Callers add context by formatting the
// inner error into their own message: `nk::err("Could not open session: {}", e)`, which keeps the
// inner error's kind; callers that branch on a condition (a time-out, an abort, a closed channel, a
// lag) compare the kind, never the text.
#pragma once

#include <fmt/format.h>

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace nk {

// What a caller may branch on. `Other` is every error that only carries its message.
enum class ErrorKind {
  Other,
  TimedOut,      // a wait or an operation ran out of time
  Aborted,       // a task was aborted or dropped before it finished
  Cancelled,     // a wait ended because its operation or token was cancelled
  Closed,        // the other end of a channel or handle is gone
  Invalid,       // an argument or input was refused as malformed
  Backpressure,  // refused because a send queue already holds all it may; a later try may pass
  Lagged,        // a receiver fell behind its broadcast and missed items; the next receive goes on
  Refused,       // the other side answered with a refusal (an error reply)
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Other;

  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}
  Error(ErrorKind k, std::string m) : message(std::move(m)), kind(k) {}

  const std::string& what() const noexcept { return message; }
  bool is(ErrorKind k) const noexcept { return kind == k; }
  bool operator==(const Error&) const = default;
};

namespace detail {
// The kind of the first `Error` among `args`, or `Other` when there is none.
template <typename... Args>
ErrorKind wrapped_kind(const Args&... args) {
  ErrorKind kind = ErrorKind::Other;
  bool found = false;
  (
      [&](const auto& arg) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(arg)>, Error>) {
          if (!found) kind = arg.kind;
          found = true;
        }
      }(args),
      ...);
  return kind;
}
}  // namespace detail

// Formats an error message; `nk::err("x {}", e)` works with an `Error` argument too, and the
// result then keeps the kind of the (first) error it wraps, so a caller further up can still tell
// a time-out or a closed channel from other failures. Without an `Error` argument the kind is
// `Other`; `err_of` names the kind instead.
template <typename... Args>
Error err(fmt::format_string<Args...> f, Args&&... args) {
  const ErrorKind kind = detail::wrapped_kind(args...);
  return Error(kind, fmt::format(f, std::forward<Args>(args)...));
}

// As `err`, with the kind given: also where a wrapper means something else than what it wraps.
template <typename... Args>
Error err_of(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return Error(kind, fmt::format(f, std::forward<Args>(args)...));
}

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  const Error& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  Error&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Error e) : e_(std::move(e)) {}

  bool ok() const noexcept { return !e_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  void value() const { assert(ok()); }

  const Error& error() const& {
    assert(!ok());
    return *e_;
  }
  Error&& error() && {
    assert(!ok());
    return std::move(*e_);
  }

 private:
  std::optional<Error> e_;
};

inline Result<void> ok() { return {}; }

}  // namespace nk

template <>
struct fmt::formatter<nk::Error> : fmt::formatter<std::string_view> {
  auto format(const nk::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};

// Propagates an error out of a function returning a Result; binds the value otherwise.
#define NK_TRY_CONCAT_(a, b) a##b
#define NK_TRY_CONCAT(a, b) NK_TRY_CONCAT_(a, b)
#define NK_TRY(decl, expr)                                                                                \
  auto NK_TRY_CONCAT(nk_try_, __LINE__) = (expr);                                                         \
  if (!NK_TRY_CONCAT(nk_try_, __LINE__).ok()) return std::move(NK_TRY_CONCAT(nk_try_, __LINE__)).error(); \
  decl = std::move(NK_TRY_CONCAT(nk_try_, __LINE__)).value()
#define NK_TRY_VOID(expr)                                     \
  do {                                                        \
    auto nk_try_v_ = (expr);                                  \
    if (!nk_try_v_.ok()) return std::move(nk_try_v_).error(); \
  } while (0)
