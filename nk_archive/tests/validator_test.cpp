// The validator over bytes in pieces: whatever the cuts, the verdict and error text are those of
// the same bytes in one aligned buffer, and a list of scalars is claimed without being read.
#include <nk_archive/archive.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

using nk_archive::AlignedBuffer;
using nk_archive::Archive;
using nk_archive::Fields;

// Three tags, 0 to 2; the specialisation of enum_max below makes 2 the highest valid one, so the
// damage case that writes 3 into the colour byte must be refused with "enumeration tag 3".
enum class Colour : std::uint8_t { Red, Green, Blue };

// One of every kind the validator checks: texts in both forms, a list of texts, an optional, a set,
// a list of scalars and a unit enumeration.
struct Cargo {
  // good_cargo gives a name long enough to be stored out of line, which the damage case on the
  // name's bytes relies on to find them through text_bytes_of.
  std::string name;
  std::vector<std::string> tags;
  std::optional<std::string> note;
  nk_archive::TextSet crew;
  std::vector<double> load;
  Colour colour = Colour::Red;
  using archive_fields = Fields<&Cargo::name, &Cargo::tags, &Cargo::note, &Cargo::crew, &Cargo::load, &Cargo::colour>;
};

}  // namespace

// Declares Colour's highest tag to the archive; without it the validator has no bound to hold the
// colour byte to.
template <>
inline constexpr std::uint8_t nk_archive::enum_max<Colour> = 2;

namespace {

using A = Archive<Cargo>;

// Bytes cut into pieces of their own at `cuts`, read range by range across the pieces, as a
// layer's fragmented payload is. Records every range read.
class Pieces {
 public:
  // A cut marks where a new piece starts. The end is appended so the last piece runs to the end,
  // sorting allows cuts in any order, cuts past the end are clamped, and a cut at or before the
  // previous one is skipped, so no piece is empty. Example: 10 bytes, cuts {4, 4, 20} become {4,
  // 4, 10, 20} and give the pieces [0, 4) and [4, 10).
  Pieces(const std::vector<std::uint8_t>& bytes, std::vector<std::size_t> cuts) {
    cuts.push_back(bytes.size());
    std::sort(cuts.begin(), cuts.end());
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
      cut = std::min(cut, bytes.size());
      if (cut <= at) continue;
      pieces_.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                           bytes.begin() + static_cast<std::ptrdiff_t>(cut));
      at = cut;
    }
  }
  // The range is recorded before any copying, so failed reads are listed too. One pass over the
  // pieces in order suffices: each piece that holds the next wanted position pos + done gives as
  // many bytes as it has from there. A range that runs past the held bytes yields false; with 10
  // bytes, pos 8 and 4 wanted, 2 are copied and false is returned.
  bool read(std::uint64_t pos, std::span<std::uint8_t> out) {
    reads_.emplace_back(pos, pos + out.size());
    std::size_t done = 0;
    std::uint64_t start = 0;
    for (const auto& piece : pieces_) {
      const std::uint64_t end = start + piece.size();
      if (done < out.size() && pos + done >= start && pos + done < end) {
        const std::size_t n = std::min<std::size_t>(end - (pos + done), out.size() - done);
        std::memcpy(out.data() + done, piece.data() + (pos + done - start), n);
        done += n;
      }
      start = end;
    }
    return done == out.size();
  }
  // Each pair is a half-open range [from, to) as asked of read.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& reads() const { return reads_; }

 private:
  std::vector<std::vector<std::uint8_t>> pieces_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reads_;
};

// `size` is the length the validator is told, which may exceed what the pieces hold; on success
// the result is the root's position, as the first test checks.
nk::Result<std::uint64_t> in_pieces(Pieces& pieces, std::uint64_t size) {
  return nk_archive::validate_copied<Cargo>(
      size, [&](std::uint64_t pos, std::span<std::uint8_t> out) { return pieces.read(pos, out); });
}

// Holds an empty tag, out-of-line and inline texts, a set and a list of scalars, so every damage
// case has something to hit; EXPECT rather than ASSERT since ASSERT cannot return a value from
// here.
std::vector<std::uint8_t> good_cargo() {
  Cargo c{.name = "a name longer than eight",
          .tags = {"x", "", "a tag of some length"},
          .note = "noted, at length",
          .crew = {"ann", "a crew member with a long name", "bo"},
          .load = {1.5, -2.0, 3.25, 4.0, 5.5},
          .colour = Colour::Blue};
  auto b = nk_archive::to_bytes(c);
  EXPECT_TRUE(b.ok()) << b.error().message;
  return {b->data(), b->data() + b->size()};
}

// The root occupies the last A::size bytes of the archive.
std::size_t root_of(const std::vector<std::uint8_t>& b) { return b.size() - A::size; }
// Position of the out-of-line object the offset at `field` designates (a list's, a set's).
std::size_t target_of(const std::vector<std::uint8_t>& b, std::size_t field) {
  // The stored offset counts from the field's own position, not from the buffer's start.
  return field + nk_archive::load<std::int32_t>(&b[field]);
}
// Position of an out-of-line text's bytes: its offset follows the length word.
std::size_t text_bytes_of(const std::vector<std::uint8_t>& b, std::size_t field) {
  // The offset is read from the word after the length but still counts from the field's start.
  return field + nk_archive::load<std::int32_t>(&b[field + 4]);
}

// Shorthand for a field's offset inside the root.
template <auto M>
constexpr std::size_t field_at = A::offset_of<M>;

// For each damage, the verdict of access on one aligned copy is the reference; every cut pattern
// must then give the same success, the same root position, or exactly the same error text.
TEST(ValidatorInPieces, GivesTheVerdictOfTheWholeBufferWhereverItIsCut) {
  struct Damage {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> apply;
    std::string error;  // a part of the error text; empty for a valid archive
  };
  const std::vector<Damage> damages = {
      {.name = "undamaged", .apply = [](auto&) {}, .error = ""},
      {.name = "out-of-line name bytes not UTF-8",
       .apply = [](auto& b) { b[text_bytes_of(b, root_of(b) + field_at<&Cargo::name>) + 3] = 0xC0; },
       .error = "is not valid UTF-8"},
      {.name = "inline tag not UTF-8",
       .apply =
           [](auto& b) {
             // The first tag, "x", is short enough to sit inline where the list points.
             const std::size_t first = target_of(b, root_of(b) + field_at<&Cargo::tags>);
             b[first + 1] = 0xE2;  // "x" then the start of a sequence cut short
           },
       .error = "is not valid UTF-8"},
      {.name = "tag list elements after the root",
       .apply = [](auto& b) { nk_archive::store<std::int32_t>(&b[root_of(b) + field_at<&Cargo::tags>], 8); },
       .error = "list elements at"},
      {.name = "load count beyond the buffer",
       .apply =
           [](auto& b) { nk_archive::store<std::uint32_t>(&b[root_of(b) + field_at<&Cargo::load> + 4], 1u << 30); },
       .error = "lies outside the open range"},
      {.name = "load list misaligned",
       .apply =
           [](auto& b) {
             // Four bytes on and one element fewer: inside the open range, off the elements' alignment.
             const std::size_t field = root_of(b) + field_at<&Cargo::load>;
             nk_archive::store<std::int32_t>(&b[field], nk_archive::load<std::int32_t>(&b[field]) + 4);
             nk_archive::store<std::uint32_t>(&b[field + 4], 4);
           },
       .error = "is not aligned to 8 bytes"},
      {.name = "optional tag 2",
       .apply = [](auto& b) { b[root_of(b) + field_at<&Cargo::note>] = 2; },
       .error = "optional tag 2"},
      {.name = "colour out of range",
       .apply = [](auto& b) { b[root_of(b) + field_at<&Cargo::colour>] = 3; },
       .error = "enumeration tag 3"},
      {.name = "set control byte not repeated",
       .apply =
           [](auto& b) {
             // Skips the leading control bytes with the high bit set and flips a bit in the byte
             // `cap` places after the first other one, which the validator expects to equal it.
             const std::size_t control = target_of(b, root_of(b) + field_at<&Cargo::crew>);
             const std::uint32_t cap = nk_archive::load<std::uint32_t>(&b[root_of(b) + field_at<&Cargo::crew> + 8]);
             std::size_t i = 0;
             while ((b[control + i] & 0x80) != 0) ++i;
             b[control + cap + i] ^= 1;
           },
       .error = "does not repeat"},
      {.name = "first byte cut off", .apply = [](auto& b) { b.erase(b.begin()); }, .error = "not aligned"},
      {.name = "shorter than the root", .apply = [](auto& b) { b.resize(A::size - 1); }, .error = "is shorter than"},
  };

  const std::vector<std::uint8_t> good = good_cargo();
  const std::size_t root = root_of(good);
  const std::size_t tags = target_of(good, root + field_at<&Cargo::tags>);
  const std::size_t load = target_of(good, root + field_at<&Cargo::load>);
  // Cutting at every position, 0 included (skipped by Pieces), makes each byte a piece of its own.
  std::vector<std::size_t> every_byte(good.size());
  for (std::size_t i = 0; i < good.size(); ++i) every_byte[i] = i;
  struct Cuts {
    const char* name;
    std::vector<std::size_t> at;
  };
  // Cuts around the start of the root, inside its fields and inside the out-of-line lists, where a
  // read most likely spans pieces.
  const std::vector<Cuts> cuts = {
      {.name = "one piece", .at = {}},
      {.name = "after the first byte", .at = {1}},
      {.name = "just before the root", .at = {root - 1}},
      {.name = "inside the root's fields", .at = {root + 2, root + field_at<&Cargo::tags> + 3, root + A::size - 1}},
      {.name = "inside the tag list and the scalar list", .at = {tags + 5, load + 3, load + 12}},
      {.name = "every byte a piece", .at = every_byte},
  };

  for (const Damage& d : damages) {
    std::vector<std::uint8_t> bytes = good;
    d.apply(bytes);
    // Copied into an aligned buffer so that alignment verdicts come from the bytes' layout alone;
    // erasing the first byte then shifts every offset off its alignment.
    const AlignedBuffer whole = AlignedBuffer::copy_of(bytes);
    const auto expected = nk_archive::access<Cargo>(whole.bytes());
    // A damage case with empty error text must be accepted, every other one refused.
    ASSERT_EQ(expected.ok(), d.error.empty()) << d.name << ": " << (expected ? "valid" : expected.error().message);
    if (!expected.ok()) {
      EXPECT_NE(expected.error().message.find(d.error), std::string::npos)
          << d.name << ": " << expected.error().message;
    }
    for (const Cuts& c : cuts) {
      Pieces pieces(bytes, c.at);
      const auto got = in_pieces(pieces, bytes.size());
      ASSERT_EQ(got.ok(), expected.ok()) << d.name << ", cut " << c.name;
      if (got.ok()) {
        EXPECT_EQ(*got, root) << d.name << ", cut " << c.name;
      } else {
        // Equality, not a substring, since the pieces must not change the message at all.
        EXPECT_EQ(got.error().message, expected.error().message) << d.name << ", cut " << c.name;
      }
    }
  }
}

// The lists' elements lie before the root; every read starting at or after the root shows that the
// 10000 doubles and 5000 bytes are accounted for by count and position only.
TEST(ValidatorInPieces, ReadsNoElementOfAListOfScalars) {
  struct Grid {
    std::vector<double> data;
    std::vector<std::uint8_t> bytes;
    using archive_fields = Fields<&Grid::data, &Grid::bytes>;
  };
  auto written = nk_archive::to_bytes(Grid{std::vector<double>(10000, 1.0), std::vector<std::uint8_t>(5000, 7)});
  ASSERT_TRUE(written.ok());
  const std::vector<std::uint8_t> bytes(written->data(), written->data() + written->size());
  const std::size_t root = bytes.size() - Archive<Grid>::size;
  // Cuts at 100 and 80007 leave the source in three pieces.
  Pieces pieces(bytes, {100, 80007});
  const auto got = nk_archive::validate_copied<Grid>(
      bytes.size(), [&](std::uint64_t pos, std::span<std::uint8_t> out) { return pieces.read(pos, out); });
  ASSERT_TRUE(got.ok()) << got.error().message;
  for (const auto& [from, to] : pieces.reads()) {
    EXPECT_GE(from, root) << "read [" << from << ", " << to << ") before the root";
  }
}

TEST(ValidatorInPieces, BytesThatCannotBeReadAreAnErrorNotAVerdict) {
  const std::vector<std::uint8_t> good = good_cargo();
  // The source holds all but the root's last bytes (the colour): read as zeros they would pass.
  const std::vector<std::uint8_t> shorter(good.begin(), good.end() - 4);
  Pieces pieces(shorter, {});
  // Claims the full length while the source holds 4 bytes fewer, so the read of the root's tail
  // returns false and must surface as an error of its own.
  const auto got = in_pieces(pieces, good.size());
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message.find("could not be read"), std::string::npos) << got.error().message;
}

}  // namespace
