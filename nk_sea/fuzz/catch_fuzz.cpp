// Stored payloads as a catch takes them: arbitrary bytes become an ArchivedMessage of a NetArray
// of the element type the first byte picks (u8, i32, f32, f64), whatever type wrote them. A
// message that validates must read the same in place and as an owned copy, turn into a matrix
// exactly when its dimensions match its element count, and survive writing it again.
//
// The stored buffer is an AlignedBuffer, whose allocation is rounded up to 16 bytes; the bytes
// past the input's end are poisoned so that AddressSanitizer catches a read there.
#include <nk_archive/archive.hpp>
#include <nk_archive/buffer.hpp>
#include <nk_sea/net/net_array.hpp>
#include <nk_sea/ship/archived_message.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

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

template <class T>
void catch_as(std::span<const std::uint8_t> bytes) {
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
  switch (data[0] % 4) {
    case 0:
      catch_as<std::uint8_t>(bytes);
      break;
    case 1:
      catch_as<std::int32_t>(bytes);
      break;
    case 2:
      catch_as<float>(bytes);
      break;
    default:
      catch_as<double>(bytes);
      break;
  }
  return 0;
}
