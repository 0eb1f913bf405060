// The archive writer's state. Each kind of type writes itself through its Archive<T>;
// Writer::write is defined with the other root operations in nk_archive/roots.hpp.
// One part of the archive: callers include nk_archive/archive.hpp, which includes every part.
#pragma once

#include <nk_archive/buffer.hpp>
#include <nk_archive/declarations.hpp>
#include <nk_common/result.hpp>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace nk_archive {

class Writer;

// Positions of written children awaiting their parent. Most objects have a handful, so they
// live inline and a small write allocates nothing but its buffer.
class PositionStack {
 public:
  PositionStack() = default;
  PositionStack(const PositionStack&) = delete;
  PositionStack& operator=(const PositionStack&) = delete;
  PositionStack(PositionStack&& o) noexcept : heap_(std::move(o.heap_)), size_(o.size_) {
    std::memcpy(inline_, o.inline_, sizeof(inline_));
    o.size_ = 0;
  }
  std::size_t size() const noexcept { return size_; }
  std::uint64_t* data() noexcept { return heap_.empty() ? inline_ : heap_.data(); }
  void push_back(std::uint64_t v) {
    if (size_ < kInline && heap_.empty()) {
      inline_[size_++] = v;
      return;
    }
    if (heap_.empty()) heap_.assign(inline_, inline_ + size_);
    heap_.resize(size_);
    heap_.push_back(v);
    ++size_;
  }
  void resize(std::size_t n) noexcept { size_ = n; }  // only ever shrinks
  void clear() noexcept { size_ = 0; }

 private:
  static constexpr std::size_t kInline = 32;
  std::uint64_t inline_[kInline];
  std::vector<std::uint64_t> heap_;
  std::size_t size_ = 0;
};

// Walks the positions that an object's out-of-line children were written at, in the order the
// object's serialize step recorded them.
struct Cursor {
  const std::uint64_t* next;
  Writer* writer;
  std::uint64_t take() noexcept { return *next++; }
};

class Writer {
 public:
  // Writes `root` into this writer's buffer (replacing what it held; the storage is reused) and
  // returns the bytes, which stay valid until the next write.
  template <class T>
  nk::Result<std::span<const std::uint8_t>> write(const T& root);
  // As write, but the buffer starts with `prefix` bytes left for the caller (uninitialised) and
  // the archive follows them; returns the whole buffer. The archive's bytes equal write's, as its
  // positions and padding count from its own first byte. A header then travels in one buffer with
  // the archive instead of being joined to it by a copy.
  template <class T>
  nk::Result<std::span<std::uint8_t>> write_after(std::size_t prefix, const T& root);
  // Moves the last written buffer out.
  AlignedBuffer take() noexcept { return std::move(buf_); }
  // Room for `capacity` bytes before the buffer has to grow: a writer told how large a large
  // archive will be saves the copies of a buffer that grows while it is written.
  void reserve(std::size_t capacity) { buf_.reserve(capacity); }

  // Building blocks for Archive<T>.
  std::uint64_t pos() const noexcept { return buf_.size() - base_; }
  void pad_to(std::size_t align) {
    std::size_t n = (align - pos() % align) % align;
    if (n != 0) std::memset(buf_.grow_uninit(n), 0, n);
  }
  std::uint8_t* append_zero(std::size_t n) {
    std::uint8_t* p = buf_.grow_uninit(n);
    if (n != 0) std::memset(p, 0, n);
    return p;
  }
  void append(const void* src, std::size_t n) {
    std::uint8_t* p = buf_.grow_uninit(n);
    if (n != 0) std::memcpy(p, src, n);
  }
  void push(std::uint64_t position) { queue_.push_back(position); }
  std::size_t mark() const noexcept { return queue_.size(); }
  Cursor cursor(std::size_t mark) noexcept { return Cursor{queue_.data() + mark, this}; }
  void release(std::size_t mark) { queue_.resize(mark); }
  bool fail(nk::Error e) {
    if (!error_) error_ = std::move(e);
    return false;
  }

  // Writes a fixed-size object of archive A (its children first) and returns its position.
  template <class A, class T>
  bool write_object(const T& v, std::uint64_t& position);

 private:
  AlignedBuffer buf_;
  std::size_t base_ = 0;  // where the archive starts in buf_
  PositionStack queue_;
  std::optional<nk::Error> error_;
};

// Stores at `out` (whose archive position is `field_pos`) the offset to `target`.
inline void put_offset(Cursor& c, std::uint8_t* out, std::uint64_t field_pos, std::uint64_t target) {
  const std::int64_t d = static_cast<std::int64_t>(target) - static_cast<std::int64_t>(field_pos);
  if (d < INT32_MIN || d > INT32_MAX) {
    c.writer->fail(nk::err("relative offset {} does not fit in 32 bits", d));
    store<std::int32_t>(out, 0);
    return;
  }
  store<std::int32_t>(out, static_cast<std::int32_t>(d));
}

}  // namespace nk_archive
