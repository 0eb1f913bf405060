// A dense matrix as it travels: column count, elements in column-major order, row count.
#pragma once

#include <nk_archive/archive.hpp>
#include <nk_common/result.hpp>

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace nk_sea::net {

template <class T>
struct NetArray {
  static_assert(std::is_same_v<T, double> || std::is_same_v<T, float> || std::is_same_v<T, std::int32_t> ||
                    std::is_same_v<T, std::uint8_t>,
                "NetArray elements are 64-bit floats, 32-bit floats, 32-bit integers or bytes");
  using Matrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;

  std::size_t cols = 0;
  std::vector<T> data;  // element (r, c) at c * rows + r
  std::size_t rows = 0;
  using archive_fields =
      nk_archive::Fields<nk_archive::count<&NetArray::cols>, &NetArray::data, nk_archive::count<&NetArray::rows>>;

  bool operator==(const NetArray&) const = default;

  // Element count the dimensions call for, or an error when rows x cols overflows 64 bits.
  static nk::Result<std::uint64_t> element_count(std::uint64_t rows, std::uint64_t cols) {
    std::uint64_t n = 0;
    if (__builtin_mul_overflow(rows, cols, &n)) {
      return nk::err("NetArray dimensions {} x {} overflow 64 bits", rows, cols);
    }
    return n;
  }

  // The matrix, or an error when rows x cols differs from the number of elements (a received
  // array can carry such a mismatch).
  nk::Result<Matrix> to_matrix() const {
    NK_TRY(std::uint64_t n, element_count(rows, cols));
    if (n != data.size()) {
      return nk::err("NetArray of {} x {} needs {} elements but holds {}", rows, cols, n, data.size());
    }
    return Matrix(
        Eigen::Map<const Matrix>(data.data(), static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols)));
  }

  static NetArray from(const Matrix& m) {
    NetArray a;
    a.cols = static_cast<std::size_t>(m.cols());
    a.rows = static_cast<std::size_t>(m.rows());
    a.data.assign(m.data(), m.data() + m.size());
    return a;
  }
};

// A column-major matrix the caller owns, archived exactly as the NetArray of the same elements,
// so that a shoot writes the archive straight from the caller's memory.
template <class T>
struct NetArrayRef {
  std::size_t cols = 0;
  std::span<const T> data;
  std::size_t rows = 0;
  using archive_fields = nk_archive::Fields<nk_archive::count<&NetArrayRef::cols>, &NetArrayRef::data,
                                            nk_archive::count<&NetArrayRef::rows>>;

  static NetArrayRef of(const NetArray<T>& a) { return {a.cols, std::span<const T>(a.data), a.rows}; }
};

// In-place view of an archived NetArray: get<&NetArray<T>::data>().span() reads the elements.
template <class T>
using ArchivedNetArray = nk_archive::View<NetArray<T>>;

}  // namespace nk_sea::net
