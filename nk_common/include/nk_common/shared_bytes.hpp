// nk::SharedBytes: a byte array with value semantics whose copies share one immutable run of bytes,
// so that handing a point cloud of megabytes to two readers (a ship's wind inbox and its inbound
// broadcast) costs a reference count, not the cloud. The bytes may also lie inside memory someone
// else owns (a received buffer), kept alive by a shared owner.
//
// Rules:
// - reading (const members) never copies;
// - the first change through a non-const member gives this object bytes of its own when others
//   share them (copy on write); so iterate a large value through a const reference, or the loop
//   copies it first;
// - copies may be read from several threads at once; one object is changed by one thread at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace nk {

class SharedBytes {
 public:
  using value_type = std::uint8_t;
  using size_type = std::size_t;
  using iterator = std::uint8_t*;
  using const_iterator = const std::uint8_t*;

  SharedBytes() noexcept = default;
  SharedBytes(std::vector<std::uint8_t> bytes) { own(std::move(bytes)); }
  SharedBytes(std::initializer_list<std::uint8_t> bytes) { own(std::vector<std::uint8_t>(bytes)); }
  SharedBytes(std::size_t n, std::uint8_t value) { own(std::vector<std::uint8_t>(n, value)); }
  template <std::input_iterator It>
  SharedBytes(It first, It last) {
    own(std::vector<std::uint8_t>(first, last));
  }
  SharedBytes(const SharedBytes&) = default;
  SharedBytes& operator=(const SharedBytes&) = default;
  // Leaves `other` empty.
  SharedBytes(SharedBytes&& other) noexcept
      : owner_(std::move(other.owner_)),
        vec_(std::exchange(other.vec_, nullptr)),
        data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  SharedBytes& operator=(SharedBytes&& other) noexcept {
    if (this != &other) {
      owner_ = std::move(other.owner_);
      vec_ = std::exchange(other.vec_, nullptr);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~SharedBytes() = default;

  // `bytes` lie inside memory kept alive by `owner`, which must not change while any copy lives.
  static SharedBytes borrowed(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes) {
    SharedBytes out;
    out.owner_ = std::move(owner);
    out.data_ = bytes.data();
    out.size_ = bytes.size();
    return out;
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const std::uint8_t* data() const noexcept { return data_; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + size_; }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return data_[i]; }
  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  operator std::span<const std::uint8_t>() const noexcept { return span(); }
  // Whether this value and `other` read the same memory (a copy that has not been changed).
  bool shares_with(const SharedBytes& other) const noexcept { return size_ != 0 && data_ == other.data_; }

  // Changes: on bytes of this object's own.
  std::uint8_t* data() { return unshared().data(); }
  iterator begin() { return unshared().data(); }
  iterator end() { return unshared().data() + size_; }
  std::uint8_t& operator[](std::size_t i) { return unshared()[i]; }
  void resize(std::size_t n) {
    change([&](auto& v) { v.resize(n); });
  }
  void resize(std::size_t n, std::uint8_t value) {
    change([&](auto& v) { v.resize(n, value); });
  }
  void reserve(std::size_t n) {
    change([&](auto& v) { v.reserve(n); });
  }
  void push_back(std::uint8_t b) {
    change([&](auto& v) { v.push_back(b); });
  }
  void assign(std::size_t n, std::uint8_t value) { own(std::vector<std::uint8_t>(n, value)); }
  template <std::input_iterator It>
  void assign(It first, It last) {
    own(std::vector<std::uint8_t>(first, last));
  }
  void clear() noexcept { *this = SharedBytes(); }

  bool operator==(const SharedBytes& other) const noexcept {
    return size_ == other.size_ && (data_ == other.data_ || std::equal(begin(), end(), other.begin()));
  }

 private:
  void own(std::vector<std::uint8_t> bytes) {
    auto v = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
    vec_ = v.get();
    data_ = v->data();
    size_ = v->size();
    owner_ = std::move(v);
  }
  // This object's own vector: the shared or borrowed bytes are copied into one first.
  std::vector<std::uint8_t>& unshared() {
    if (vec_ == nullptr || owner_.use_count() != 1) own(std::vector<std::uint8_t>(data_, data_ + size_));
    return *vec_;
  }
  template <class F>
  void change(F&& f) {
    auto& v = unshared();
    f(v);
    data_ = v.data();
    size_ = v.size();
  }

  std::shared_ptr<const void> owner_;
  std::vector<std::uint8_t>* vec_ = nullptr;  // the owner, when it is a vector of this object's making
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace nk
