#include <nk_archive/buffer.hpp>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace nk_archive {

namespace {
std::uint8_t* allocate(std::size_t n) {
  return static_cast<std::uint8_t*>(::operator new(n, std::align_val_t{AlignedBuffer::kAlign}));
}
void deallocate(std::uint8_t* p) noexcept {
  if (p != nullptr) ::operator delete(p, std::align_val_t{AlignedBuffer::kAlign});
}
}  // namespace

AlignedBuffer::AlignedBuffer(std::size_t size) {
  reserve(size);
  if (size != 0) std::memset(data_, 0, size);
  size_ = size;
}

AlignedBuffer::AlignedBuffer(AlignedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      cap_(std::exchange(other.cap_, 0)) {}

AlignedBuffer& AlignedBuffer::operator=(AlignedBuffer&& other) noexcept {
  if (this != &other) {
    deallocate(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    cap_ = std::exchange(other.cap_, 0);
  }
  return *this;
}

AlignedBuffer::~AlignedBuffer() { deallocate(data_); }

AlignedBuffer AlignedBuffer::copy_of(std::span<const std::uint8_t> bytes) {
  AlignedBuffer b;
  b.reserve(bytes.size());
  if (!bytes.empty()) std::memcpy(b.data_, bytes.data(), bytes.size());
  b.size_ = bytes.size();
  return b;
}

void AlignedBuffer::reserve(std::size_t capacity) {
  // Always hold some storage, so that even an empty buffer has an aligned, non-null address.
  capacity = std::max<std::size_t>(capacity, kAlign);
  if (capacity <= cap_) return;
  capacity = (capacity + kAlign - 1) / kAlign * kAlign;
  std::uint8_t* fresh = allocate(capacity);
  if (size_ != 0) std::memcpy(fresh, data_, size_);
  deallocate(data_);
  data_ = fresh;
  cap_ = capacity;
}

std::uint8_t* AlignedBuffer::grow_uninit(std::size_t n) {
  if (n > cap_ - size_ || data_ == nullptr) {
    if (n > SIZE_MAX / 2 - size_) throw std::bad_alloc();
    // Doubling keeps appends amortised; the slack lets a large block be followed by the small
    // objects that refer to it without a second copy of the block.
    reserve(std::max(cap_ * 2, size_ + n + 4096));
  }
  std::uint8_t* p = data_ + size_;
  size_ += n;
  return p;
}

}  // namespace nk_archive
