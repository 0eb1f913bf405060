// The owning wrapper every handle of the binding is built on (nk_zenoh/zenoh.hpp): move-only, empty
// when moved from, and releasing what it holds exactly once.
#pragma once

#include <utility>

namespace nk::zenoh::detail {

// Owns a `T*` of the binding's C interface; `Deleter{}(p)` releases it. A release clears the handle
// before it calls the deleter, so a handle released again from inside that call (a callback that
// releases its own entity) finds it empty.
template <typename T, typename Deleter>
class Handle {
 public:
  Handle() noexcept = default;
  explicit Handle(T* p) noexcept : p_(p) {}
  Handle(Handle&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  T* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  T* release() noexcept { return std::exchange(p_, nullptr); }
  void reset() noexcept {
    if (T* p = std::exchange(p_, nullptr)) Deleter{}(p);
  }

 private:
  T* p_ = nullptr;
};

}  // namespace nk::zenoh::detail
