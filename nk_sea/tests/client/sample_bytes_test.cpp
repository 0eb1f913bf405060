// A stored sample is checked and read from its root alone, also a large one where the layer keeps
// it: these tests hold that reading to the archive's own validator on damaged archives, and check
// the blocks it copies out.
#include <nk_archive/archive.hpp>
#include <nk_sea/client/sample_bytes.hpp>
#include <nk_sea/net/net_array.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace nk_sea::client {
namespace {

using net::NetArray;
constexpr std::size_t kPrefix = 69;  // a data payload's header, ahead of the archive

template <class T>
NetArray<T> numbered(std::size_t rows, std::size_t cols) {
  NetArray<T> a{.cols = cols, .data = {}, .rows = rows};
  for (std::size_t i = 0; i < rows * cols; ++i) a.data.push_back(static_cast<T>(i * 3 + 1));
  return a;
}

template <class T>
std::vector<std::uint8_t> archive_of(const NetArray<T>& a) {
  auto bytes = nk_archive::to_bytes(a);
  EXPECT_TRUE(bytes.ok());
  return {bytes->data(), bytes->data() + bytes->size()};
}

// The archive as the layer would keep it: behind a header, in a payload of its own.
SampleBytes kept(const std::vector<std::uint8_t>& archive) {
  nk::zenoh::Bytes payload(kPrefix, 0xee);
  payload.insert(payload.end(), archive.begin(), archive.end());
  return SampleBytes::kept(nk::zenoh::Payload(std::move(payload)), kPrefix);
}

// What the archive's validator says of the same bytes in aligned memory, with the dimension check
// that storing a sample adds: the shape, or the error text.
template <class T>
nk::Result<ArrayShape> validator_shape(const std::vector<std::uint8_t>& archive) {
  auto aligned = nk_archive::AlignedBuffer::copy_of(archive);
  NK_TRY(auto view, nk_archive::access<NetArray<T>>(aligned.bytes()));
  const std::uint64_t rows = view.template get<&NetArray<T>::rows>();
  const std::uint64_t cols = view.template get<&NetArray<T>::cols>();
  const auto list = view.template get<&NetArray<T>::data>();
  NK_TRY(std::uint64_t needed, NetArray<T>::element_count(rows, cols));
  if (needed != list.size()) return nk::err("{} x {} needs {} elements but holds {}", rows, cols, needed, list.size());
  return ArrayShape{.rows = rows,
                    .cols = cols,
                    .first = static_cast<std::uint64_t>(list.data() - aligned.data()),
                    .count = list.size()};
}

// The same verdict and the same error text, read in place from kept bytes and from own ones.
template <class T>
void expect_same_verdict(const std::vector<std::uint8_t>& archive, const std::string& what) {
  const auto expected = validator_shape<T>(archive);
  for (const bool keep : {true, false}) {
    const SampleBytes bytes = keep ? kept(archive) : SampleBytes(nk_archive::AlignedBuffer::copy_of(archive));
    const auto got = array_shape<T>(bytes);
    const std::string where = what + (keep ? " (kept)" : " (own)");
    ASSERT_EQ(got.ok(), expected.ok()) << where << ": " << (got.ok() ? expected.error().message : got.error().message);
    if (!expected.ok()) {
      EXPECT_EQ(got.error().message, expected.error().message) << where;
      continue;
    }
    EXPECT_EQ(got->rows, expected->rows) << where;
    EXPECT_EQ(got->cols, expected->cols) << where;
    EXPECT_EQ(got->first, expected->first) << where;
    EXPECT_EQ(got->count, expected->count) << where;
  }
}

// Damage to the root (where every position and count lives), to the archive's length, and to the
// list's offset and count in particular, of a large and a small archive of each element type.
template <class T>
void damaged_archives_get_the_validators_verdict(std::size_t rows, std::size_t cols) {
  const std::vector<std::uint8_t> good = archive_of(numbered<T>(rows, cols));
  using A = nk_archive::Archive<NetArray<T>>;
  const std::size_t root = good.size() - A::size;
  const std::size_t list = root + A::template offset_of<&NetArray<T>::data>;
  std::mt19937 random(static_cast<unsigned>(rows * 131 + cols + sizeof(T)));
  expect_same_verdict<T>(good, "undamaged");
  for (int round = 0; round < 1500; ++round) {
    std::vector<std::uint8_t> bad = good;
    std::string what;
    switch (round % 5) {
      case 0: {  // any byte of the root
        const std::size_t at = root + random() % A::size;
        bad[at] = static_cast<std::uint8_t>(random());
        what = "root byte " + std::to_string(at - root) + " = " + std::to_string(bad[at]);
        break;
      }
      case 1: {  // the list's offset, near its true value
        const std::int32_t offset =
            nk_archive::load<std::int32_t>(&bad[list]) + static_cast<std::int32_t>(random() % 65) - 32;
        nk_archive::store(&bad[list], offset);
        what = "list offset " + std::to_string(offset);
        break;
      }
      case 2: {  // the list's offset, anywhere
        const auto offset = static_cast<std::int32_t>(random());
        nk_archive::store(&bad[list], offset);
        what = "list offset " + std::to_string(offset);
        break;
      }
      case 3: {  // the element count, near its true value
        const std::uint32_t count = static_cast<std::uint32_t>(rows * cols) + random() % 9 - 4;
        nk_archive::store(&bad[list + 4], count);
        what = "count " + std::to_string(count);
        break;
      }
      default: {  // bytes cut off or added at either end
        const std::size_t n = 1 + random() % 24;
        if (random() % 2 == 0) {
          bad.erase(bad.begin(), bad.begin() + static_cast<std::ptrdiff_t>(std::min(n, bad.size())));
          what = "first " + std::to_string(n) + " bytes cut";
        } else if (random() % 2 == 0) {
          bad.resize(bad.size() - std::min(n, bad.size()));
          what = "last " + std::to_string(n) + " bytes cut";
        } else {
          bad.insert(bad.begin(), n, 0);
          what = std::to_string(n) + " bytes added in front";
        }
        break;
      }
    }
    expect_same_verdict<T>(bad, what);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(KeptSample, DamagedArchivesGetTheArchiveValidatorsVerdict) {
  damaged_archives_get_the_validators_verdict<double>(300, 400);
  damaged_archives_get_the_validators_verdict<double>(2, 3);
  damaged_archives_get_the_validators_verdict<float>(257, 300);
  damaged_archives_get_the_validators_verdict<std::int32_t>(5, 1);
  damaged_archives_get_the_validators_verdict<std::uint8_t>(300, 301);
  damaged_archives_get_the_validators_verdict<std::uint8_t>(1, 7);
}

TEST(KeptSample, ShortAndEmptyBytesAreRefused) {
  for (std::size_t n : {0u, 1u, 15u}) {
    EXPECT_FALSE(array_shape<double>(kept(std::vector<std::uint8_t>(n, 0))).ok()) << n << " bytes";
  }
  // An offset past the payload's end keeps nothing, rather than reading outside it.
  const SampleBytes beyond = SampleBytes::kept(nk::zenoh::Payload(nk::zenoh::Bytes(10, 1)), 20);
  EXPECT_EQ(beyond.size(), 0u);
  EXPECT_FALSE(array_shape<std::uint8_t>(beyond).ok());
}

TEST(KeptSample, CopiesTheTopLeftBlockAndTheWholeArray) {
  struct Case {
    std::size_t rows, cols;
  };
  const NetArray<float> source = numbered<float>(7, 5);
  for (const bool keep : {true, false}) {
    const std::vector<std::uint8_t> archive = archive_of(source);
    const SampleBytes bytes = keep ? kept(archive) : SampleBytes(nk_archive::AlignedBuffer::copy_of(archive));
    auto shape = array_shape<float>(bytes);
    ASSERT_TRUE(shape.ok()) << shape.error().message;
    for (const Case c : {Case{7, 5}, Case{3, 5}, Case{7, 2}, Case{4, 3}, Case{1, 1}, Case{0, 5}, Case{7, 0}}) {
      std::vector<float> out(c.rows * c.cols + 1, -1.0f);  // one spare element that must stay untouched
      copy_block<float>(bytes, *shape, out, c.rows, c.cols);
      for (std::size_t col = 0; col < c.cols; ++col) {
        for (std::size_t row = 0; row < c.rows; ++row) {
          ASSERT_EQ(out[col * c.rows + row], source.data[col * source.rows + row])
              << (keep ? "kept " : "own ") << c.rows << " x " << c.cols << " at " << row << ", " << col;
        }
      }
      EXPECT_EQ(out.back(), -1.0f) << c.rows << " x " << c.cols;
    }
  }
}

TEST(KeptSample, IntoAlignedGivesTheSameBytes) {
  const std::vector<std::uint8_t> archive = archive_of(numbered<double>(90, 100));
  const nk_archive::AlignedBuffer aligned = kept(archive).into_aligned();
  ASSERT_EQ(aligned.size(), archive.size());
  EXPECT_EQ(std::memcmp(aligned.data(), archive.data(), archive.size()), 0);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned.data()) % nk_archive::AlignedBuffer::kAlign, 0u);
}

}  // namespace
}  // namespace nk_sea::client
