// Stored payloads as a catch takes them: arbitrary bytes become an ArchivedMessage of a NetArray
// of the element type the first byte picks (u8, i32, f32, f64), whatever type wrote them. A
// message that validates must read the same in place and as an owned copy, turn into a matrix
// exactly when its dimensions match its element count, and survive writing it again. The same
// bytes cut into pieces (as a large payload arrives, and is validated where it lies when it is
// stored; the first byte also picks the cuts) must get the same verdict, error text and root.
//
// The stored buffer is an AlignedBuffer, whose allocation is rounded up to 16 bytes; the bytes
// past the input's end are poisoned so that AddressSanitizer catches a read there.
#include <nk_archive/archive.hpp>
#include <nk_archive/buffer.hpp>
#include <nk_sea/net/net_array.hpp>
#include <nk_sea/ship/archived_message.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define NK_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#endif
#endif
#ifndef NK_POISON
#define NK_POISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

using nk_sea::net::NetArray;
using nk_sea::ship::ArchivedMessage;

void check(bool ok) {
  if (!ok) std::abort();
}

nk_archive::AlignedBuffer stored(std::span<const std::uint8_t> bytes) {
  auto buffer = nk_archive::AlignedBuffer::copy_of(bytes);
  NK_POISON(buffer.data() + buffer.size(), buffer.capacity() - buffer.size());
  return buffer;
}

template <class T>
bool same_elements(std::span<const T> a, const T* b, std::size_t n) {
  // Bytes, not values: a NaN must come back as the same NaN.
  return a.size() == n && (n == 0 || std::memcmp(a.data(), b, n * sizeof(T)) == 0);
}

// The bytes in pieces of their own (so that AddressSanitizer sees a read past any of them), cut
// where `seed` says, read as a layer's fragmented payload is: range by range, across pieces.
class Pieces {
 public:
  Pieces(std::span<const std::uint8_t> bytes, std::uint8_t seed) {
    std::size_t at = 0;
    for (std::size_t i = 0; at < bytes.size(); ++i) {
      // Short pieces cut the root and the list field; a long one now and then keeps a whole run.
      const std::size_t n = std::min<std::size_t>(bytes.size() - at, i % 5 == 4 ? 64 : 1 + (seed + i * 7) % 13);
      pieces_.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                           bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
      at += n;
    }
    size_ = at;
  }
  bool read(std::uint64_t pos, std::span<std::uint8_t> out) const {
    if (pos > size_ || out.size() > size_ - pos) return false;
    std::size_t done = 0;
    std::uint64_t start = 0;
    for (const auto& piece : pieces_) {
      const std::uint64_t end = start + piece.size();
      if (done < out.size() && pos + done < end) {
        const std::size_t from = pos + done - start;
        const std::size_t n = std::min<std::size_t>(piece.size() - from, out.size() - done);
        std::memcpy(out.data() + done, piece.data() + from, n);
        done += n;
      }
      start = end;
    }
    return done == out.size();
  }
  std::size_t size() const noexcept { return size_; }

 private:
  std::vector<std::vector<std::uint8_t>> pieces_;
  std::size_t size_ = 0;
};

// The verdict over pieces is the verdict over the whole buffer, error text and root included.
template <class T>
void same_verdict_in_pieces(std::span<const std::uint8_t> bytes, std::uint8_t seed) {
  const auto whole = stored(bytes);
  const auto view = nk_archive::access<NetArray<T>>(whole.bytes());
  const Pieces pieces(bytes, seed);
  const auto root = nk_archive::validate_copied<NetArray<T>>(
      pieces.size(), [&](std::uint64_t pos, std::span<std::uint8_t> out) { return pieces.read(pos, out); });
  check(root.ok() == view.ok());
  if (!view.ok()) {
    check(root.error().message == view.error().message);
    return;
  }
  check(*root == whole.size() - nk_archive::Archive<NetArray<T>>::size);
}

template <class T>
void catch_as(std::span<const std::uint8_t> bytes, std::uint8_t seed) {
  same_verdict_in_pieces<T>(bytes, seed);
  using Message = ArchivedMessage<NetArray<T>>;
  auto message = Message::from_aligned_bytes(stored(bytes));
  if (!message) {
    check(std::string_view(message.error().message).starts_with("Could not validate archived message: "));
    return;
  }
  const auto view = message->archived();
  const std::size_t rows = view.template get<&NetArray<T>::rows>();
  const std::size_t cols = view.template get<&NetArray<T>::cols>();
  const std::span<const T> in_place = view.template get<&NetArray<T>::data>().span();

  // A validated archive always decodes, and the copy is what the view reads.
  auto array = message->deserialize();
  check(array.ok());
  check(array->rows == rows && array->cols == cols);
  check(same_elements(in_place, array->data.data(), array->data.size()));
  check(message->deserialize().ok());  // the message stays usable

  auto matrix = array->to_matrix();
  const std::uint64_t needed = static_cast<std::uint64_t>(rows) * cols;  // counts are 32 bits on the wire
  check(matrix.ok() == (needed == array->data.size()));
  if (matrix) {
    check(matrix->rows() >= 0 && static_cast<std::size_t>(matrix->rows()) == rows);
    check(matrix->cols() >= 0 && static_cast<std::size_t>(matrix->cols()) == cols);
    check(same_elements(in_place, matrix->data(), static_cast<std::size_t>(matrix->size())));
  }

  // Written again, the array is a message of the same type with the same content.
  nk_archive::Writer writer;
  check(writer.write(*array).ok());
  auto again = Message::from_aligned_bytes(stored(writer.take().bytes()));
  check(again.ok());
  auto copy = again->deserialize();
  check(copy.ok() && copy->rows == rows && copy->cols == cols);
  check(same_elements(std::span<const T>(copy->data), array->data.data(), array->data.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  const auto seed = static_cast<std::uint8_t>(data[0] / 4);
  switch (data[0] % 4) {
    case 0:
      catch_as<std::uint8_t>(bytes, seed);
      break;
    case 1:
      catch_as<std::int32_t>(bytes, seed);
      break;
    case 2:
      catch_as<float>(bytes, seed);
      break;
    default:
      catch_as<double>(bytes, seed);
      break;
  }
  return 0;
}
