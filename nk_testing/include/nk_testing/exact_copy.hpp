// Fuzzer input copied into an allocation of exactly its size, aligned as archives need (16 bytes),
// so that AddressSanitizer catches any read past its end. Header-only; fuzz targets include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>

namespace nk_testing {

class ExactCopy {
 public:
  ExactCopy(const std::uint8_t* data, std::size_t size)
      : ptr_(static_cast<std::uint8_t*>(::operator new(size == 0 ? 1 : size, std::align_val_t{16}))), size_(size) {
    if (size != 0) std::memcpy(ptr_, data, size);
  }
  ExactCopy(const ExactCopy&) = delete;
  ExactCopy& operator=(const ExactCopy&) = delete;
  ~ExactCopy() { ::operator delete(ptr_, std::align_val_t{16}); }

  std::span<const std::uint8_t> bytes() const { return {ptr_, size_}; }

 private:
  std::uint8_t* ptr_;
  std::size_t size_;
};

}  // namespace nk_testing
