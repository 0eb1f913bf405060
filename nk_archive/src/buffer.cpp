#include <nk_archive/buffer.hpp>

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace nk_archive {

namespace {

// From this size on a buffer is a mapping of its own. Through the allocator, the large buffers of
// a burst (received wind, tens of megabytes each) would end up in the free tops of thread arenas,
// which neither free() nor malloc_trim hands back, and the process would keep its peak long after
// the burst. A mapping that a buffer gives up is kept for the next large buffer (a fresh mapping
// costs the kernel's zeroing of every page at first touch, as much as a copy of the bytes), up to
// kKeptLimit in all, until release_kept_memory().
constexpr std::size_t kOwnMapping = std::size_t{1} << 20;
constexpr std::size_t kKeptLimit = std::size_t{64} << 20;

struct Kept {
  std::mutex mutex;
  std::vector<std::pair<void*, std::size_t>> mappings;  // (address, length)
  std::size_t total = 0;
};
Kept& kept() {
  static auto* k = new Kept();  // lives as long as the process: buffers may go in static destructors
  return *k;
}

std::size_t mapping_length(std::size_t n) {
  const std::size_t page = 4096;
  return (n + page - 1) / page * page;
}

std::uint8_t* allocate(std::size_t n) {
  if (n < kOwnMapping) {
    return static_cast<std::uint8_t*>(::operator new(n, std::align_val_t{AlignedBuffer::kAlign}));
  }
  const std::size_t length = mapping_length(n);
  {
    Kept& k = kept();
    std::lock_guard lock(k.mutex);
    // The smallest kept mapping that fits and wastes at most half of itself.
    auto best = k.mappings.end();
    for (auto it = k.mappings.begin(); it != k.mappings.end(); ++it) {
      if (it->second >= length && it->second / 2 <= length && (best == k.mappings.end() || it->second < best->second))
        best = it;
    }
    if (best != k.mappings.end()) {
      void* p = best->first;
      k.total -= best->second;
      k.mappings.erase(best);
      return static_cast<std::uint8_t*>(p);
    }
  }
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<std::uint8_t*>(p);
}

void deallocate(std::uint8_t* p, std::size_t n) noexcept {
  if (p == nullptr) return;
  if (n < kOwnMapping) {
    ::operator delete(p, std::align_val_t{AlignedBuffer::kAlign});
    return;
  }
  const std::size_t length = mapping_length(n);
  {
    Kept& k = kept();
    std::lock_guard lock(k.mutex);
    if (k.total + length <= kKeptLimit) {
      k.mappings.emplace_back(p, length);
      k.total += length;
      return;
    }
  }
  (void)::munmap(p, length);
}

}  // namespace

std::size_t release_kept_memory() noexcept {
  std::vector<std::pair<void*, std::size_t>> mappings;
  {
    Kept& k = kept();
    std::lock_guard lock(k.mutex);
    mappings.swap(k.mappings);
    k.total = 0;
  }
  std::size_t released = 0;
  for (auto [p, length] : mappings) {
    (void)::munmap(p, length);
    released += length;
  }
  return released;
}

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
    deallocate(data_, cap_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    cap_ = std::exchange(other.cap_, 0);
  }
  return *this;
}

AlignedBuffer::~AlignedBuffer() { deallocate(data_, cap_); }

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
  deallocate(data_, cap_);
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
