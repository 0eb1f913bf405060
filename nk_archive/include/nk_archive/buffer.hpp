// An owned byte buffer whose storage starts at a 16-byte boundary, so that archive positions and
// addresses have the same alignment. Move-only; growing it never zero-fills on its own.
//
// Storage of 1 MiB or more is a memory mapping of its own; a mapping given up is kept for the next
// large buffer (up to 64 MiB in all) until release_kept_memory() returns the kept ones to the
// system, which a process calls once a burst of large buffers is over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace nk_archive {

class AlignedBuffer {
 public:
  static constexpr std::size_t kAlign = 16;

  AlignedBuffer() noexcept = default;
  // A buffer of `size` zero bytes.
  explicit AlignedBuffer(std::size_t size);
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  AlignedBuffer(AlignedBuffer&& other) noexcept;
  AlignedBuffer& operator=(AlignedBuffer&& other) noexcept;
  ~AlignedBuffer();

  // A new aligned buffer holding a copy of `bytes`.
  static AlignedBuffer copy_of(std::span<const std::uint8_t> bytes);

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return cap_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
  std::span<std::uint8_t> bytes() noexcept { return {data_, size_}; }
  operator std::span<const std::uint8_t>() const noexcept { return bytes(); }

  void reserve(std::size_t capacity);
  // Appends `n` bytes with unspecified content and returns where they start. Invalidates earlier
  // pointers into the buffer when it has to grow.
  std::uint8_t* grow_uninit(std::size_t n);
  // Keeps the storage, forgets the content.
  void clear() noexcept { size_ = 0; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// Unmaps the large buffers' storage kept for reuse; returns how many bytes. Safe from any thread.
std::size_t release_kept_memory() noexcept;

}  // namespace nk_archive
