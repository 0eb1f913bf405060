// A value or an error carrying a message. Callers add context by formatting the
// inner error into their own message: `nk::err("Could not open session: {}", e)`.
#pragma once

#include <fmt/format.h>

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace nk {

struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}

  const std::string& what() const noexcept { return message; }
  bool operator==(const Error&) const = default;
};

// Formats an error message; `nk::err("x {}", e)` works with an `Error` argument too.
template <typename... Args>
Error err(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT(implicit)
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT(implicit)

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Error e) : e_(std::move(e)) {}  // NOLINT(implicit)

  bool ok() const noexcept { return !e_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  void value() const { assert(ok()); }

  const Error& error() const& { assert(!ok()); return *e_; }
  Error&& error() && { assert(!ok()); return std::move(*e_); }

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
#define NK_TRY(decl, expr)                                  \
  auto NK_TRY_CONCAT(nk_try_, __LINE__) = (expr);           \
  if (!NK_TRY_CONCAT(nk_try_, __LINE__).ok())               \
    return std::move(NK_TRY_CONCAT(nk_try_, __LINE__)).error(); \
  decl = std::move(NK_TRY_CONCAT(nk_try_, __LINE__)).value()
#define NK_TRY_VOID(expr)                                   \
  do {                                                      \
    auto nk_try_v_ = (expr);                                \
    if (!nk_try_v_.ok()) return std::move(nk_try_v_).error(); \
  } while (0)
