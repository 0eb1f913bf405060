// Byte rules of the archive on small local types: texts, records, lists, optionals, enumerations,
// sets and the validator's window.
#include <nk_archive/archive.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace {

using nk_archive::AlignedBuffer;
using nk_archive::Archive;
using nk_archive::Fields;

// The enumeration uses three values. enum_max, set to 2 below, makes the validator reject tag 3.
enum class Colour : std::uint8_t { Red, Green, Blue };

struct Mixed {
  std::uint8_t a;
  std::uint64_t b;
  nk_archive::i128 c;
  bool d;
  using archive_fields = Fields<&Mixed::a, &Mixed::b, &Mixed::c, &Mixed::d>;
};
// Each field sits at the next multiple of its alignment. a, of 1 byte, is at 0, b is padded to 8,
// c to 16, and d follows c at 32. The record is rounded up from 33 to 48 for c's 16-byte
// alignment.
static_assert(Archive<Mixed>::offset_of<&Mixed::b> == 8);
static_assert(Archive<Mixed>::offset_of<&Mixed::c> == 16);
static_assert(Archive<Mixed>::offset_of<&Mixed::d> == 32);
static_assert(Archive<Mixed>::size == 48 && Archive<Mixed>::align == 16);

struct Named {
  std::string name;
  std::vector<std::string> tags;
  std::optional<std::string> note;
  std::size_t n = 0;
  Colour colour = Colour::Red;
  using archive_fields = Fields<&Named::name, &Named::tags, &Named::note, nk_archive::count<&Named::n>, &Named::colour>;
  bool operator==(const Named&) const = default;
};
// Following the handmade baseline below, name takes 0 to 8, the tag list 8 to 16, the note's tag
// byte sits at 16, n is a 4-byte count at 28 and colour is at 32. The size rounds up from 33 to
// 36.
static_assert(Archive<Named>::size == 36 && Archive<Named>::align == 4);

struct Doubles {
  std::vector<double> v;
  using archive_fields = Fields<&Doubles::v>;
};

// The same record twice: owning its elements, and borrowing them.
template <class E>
struct Grid {
  // cols and rows are archived as 32-bit counts around the list of elements.
  std::size_t cols = 0;
  std::vector<E> data;
  std::size_t rows = 0;
  using archive_fields = Fields<nk_archive::count<&Grid::cols>, &Grid::data, nk_archive::count<&Grid::rows>>;
};
// Borrows its elements through a span, and must archive to the same bytes as Grid.
template <class E>
struct GridRef {
  std::size_t cols = 0;
  std::span<const E> data;
  std::size_t rows = 0;
  using archive_fields = Fields<nk_archive::count<&GridRef::cols>, &GridRef::data, nk_archive::count<&GridRef::rows>>;
};

// Its root is two 12-byte set headers, 24 bytes in all.
struct Sets {
  nk_archive::TextSet first;
  nk_archive::TextSet second;
  using archive_fields = Fields<&Sets::first, &Sets::second>;
  bool operator==(const Sets&) const = default;
};

}  // namespace

template <>
inline constexpr std::uint8_t nk_archive::enum_max<Colour> = 2;

namespace {

std::vector<std::uint8_t> bytes_of(const AlignedBuffer& b) { return {b.data(), b.data() + b.size()}; }

// Fails the test when the write fails, and otherwise hands the archive's buffer back.
AlignedBuffer must_write(const auto& v) {
  auto r = nk_archive::to_bytes(v);
  EXPECT_TRUE(r.ok()) << r.error().message;
  return std::move(r).value();
}

TEST(ArchiveText, FormsAndLengthWords) {
  struct Case {
    std::size_t len;
    std::uint32_t word;  // 0 for the inline form
  };
  // Lengths up to 8 are stored inline. Longer ones are stored out of line behind the expected
  // length word.
  for (Case c : {Case{0, 0}, Case{1, 0}, Case{8, 0}, Case{9, 0x89}, Case{18, 0x92}, Case{63, 0xBF}, Case{64, 0x180},
                 Case{300, 0x4AC}}) {
    SCOPED_TRACE(c.len);
    const std::string s(c.len, 'x');
    AlignedBuffer b = must_write(s);
    // The root field is written after its children, so it is always the buffer's last 8 bytes.
    const std::uint8_t* field = b.data() + b.size() - 8;
    if (c.word == 0) {
      // An inline text makes up the whole 8-byte buffer, and 0xFF fills the bytes after the text.
      ASSERT_EQ(b.size(), 8u);
      EXPECT_EQ(std::memcmp(field, s.data(), c.len), 0);
      for (std::size_t i = c.len; i < 8; ++i) EXPECT_EQ(field[i], 0xFF);
    } else {
      EXPECT_EQ(nk_archive::load<std::uint32_t>(field), c.word);
      // The bytes start the buffer; the offset counts from the field's first byte.
      EXPECT_EQ(nk_archive::load<std::int32_t>(field + 4), -static_cast<std::int64_t>(field - b.data()));
    }
    auto back = nk_archive::from_bytes<std::string>(b);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, s);
  }
}

TEST(ArchiveRecord, PaddingIsZeroAndFieldsRoundTrip) {
  // c = -2 checks that the 128-bit field stores its sign bytes.
  Mixed m{0xAB, 0x0102030405060708ull, -2, true};
  AlignedBuffer b = must_write(m);
  ASSERT_EQ(b.size(), 48u);
  auto bytes = bytes_of(b);
  EXPECT_EQ(bytes[0], 0xAB);
  for (int i = 1; i < 8; ++i) EXPECT_EQ(bytes[i], 0) << i;
  // b's lowest byte comes first, so the stored value is little-endian. c's bytes run from 0xFE at
  // 16 up to 0xFF at 31, and d is a single 1.
  EXPECT_EQ(bytes[8], 0x08);
  EXPECT_EQ(bytes[16], 0xFE);
  EXPECT_EQ(bytes[31], 0xFF);
  EXPECT_EQ(bytes[32], 1);
  for (int i = 33; i < 48; ++i) EXPECT_EQ(bytes[i], 0) << i;
  // Validates the buffer and then reads the fields in place.
  auto view = nk_archive::access<Mixed>(b);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->get<&Mixed::b>(), 0x0102030405060708ull);
  EXPECT_TRUE(view->get<&Mixed::c>() == -2);
}

TEST(ArchiveRecord, NestedContentRoundTrips) {
  Named n{"a name longer than eight", {"x", "", "a tag of some length"}, "noted, at length", 7, Colour::Blue};
  AlignedBuffer b = must_write(n);
  auto back = nk_archive::from_bytes<Named>(b);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, n);
  auto view = nk_archive::access_unchecked<Named>(b);
  EXPECT_EQ(view.get<&Named::name>(), "a name longer than eight");
  EXPECT_EQ(view.get<&Named::tags>()[2], "a tag of some length");
  EXPECT_EQ(view.get<&Named::n>(), 7u);
  EXPECT_EQ(view.get<&Named::note>().value(), "noted, at length");
}

TEST(ArchiveWriter, CountThatDoesNotFitIsAnError) {
  Named n;
  // The count is one more than a 32-bit word holds, so the write fails. UINT32_MAX, checked next,
  // is the largest count that passes.
  n.n = std::size_t{1} << 32;
  auto r = nk_archive::to_bytes(n);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("does not fit"), std::string::npos) << r.error().message;
  n.n = UINT32_MAX;
  EXPECT_TRUE(nk_archive::to_bytes(n).ok());
}

TEST(ArchiveList, ScalarElementsAreAlignedAndReadInPlace) {
  Doubles d{{1.5, -2.0, 3.25}};
  AlignedBuffer b = must_write(d);
  // The three doubles come first, then the list field.
  ASSERT_EQ(b.size(), 24u + 8u);  // elements, then the 8-byte root (list field)
  auto view = nk_archive::access<Doubles>(b);
  ASSERT_TRUE(view.ok());
  auto span = view->get<&Doubles::v>().span();
  ASSERT_EQ(span.size(), 3u);
  EXPECT_EQ(span[2], 3.25);
  // The span points into the buffer itself, which shows that the elements are read in place.
  EXPECT_EQ(static_cast<const void*>(span.data()), static_cast<const void*>(b.data()));
}

struct Blob {
  std::uint32_t tag = 0;
  nk::SharedBytes bytes;
  using archive_fields = Fields<&Blob::tag, &Blob::bytes>;
  bool operator==(const Blob&) const = default;
};
struct PlainBlob {
  std::uint32_t tag = 0;
  std::vector<std::uint8_t> bytes;
  using archive_fields = Fields<&PlainBlob::tag, &PlainBlob::bytes>;
};

// Shared bytes archive as a list of bytes; decoded inside a borrow scope over the buffer, a large
// one reads the buffer in place (keeping it alive) and a small one is copied.
TEST(ArchiveSharedBytes, ArchiveAsAByteListAndBorrowFromTheDecodedBufferWhenLarge) {
  // The sizes are empty, small, exactly the borrow threshold and well above it.
  for (const std::size_t n :
       {std::size_t{0}, std::size_t{100}, nk_archive::BorrowScope::kBorrowMin, std::size_t{70000}}) {
    SCOPED_TRACE(n);
    std::vector<std::uint8_t> content(n);
    for (std::size_t i = 0; i < n; ++i) content[i] = static_cast<std::uint8_t>(i * 13);
    const Blob blob{.tag = 7, .bytes = content};
    // Shared bytes and a byte vector holding the same content must give identical archives.
    EXPECT_EQ(bytes_of(must_write(blob)), bytes_of(must_write(PlainBlob{.tag = 7, .bytes = content})));

    auto buffer = std::make_shared<AlignedBuffer>(must_write(blob));
    // The weak pointer shows whether any decoded value still keeps the buffer alive once this code
    // lets go of it.
    const std::weak_ptr<AlignedBuffer> watch = buffer;
    const auto in = std::as_const(*buffer).bytes();
    // Decoded outside a borrow scope, so the bytes are always copied.
    auto plain = nk_archive::from_bytes<Blob>(in);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(*plain, blob);
    std::optional<Blob> borrowed;
    {
      // The scope takes the only strong reference. After it closes, only a borrowed decoding can
      // keep the buffer alive.
      nk_archive::BorrowScope scope(std::move(buffer), in);
      auto decoded = nk_archive::from_bytes<Blob>(in);
      ASSERT_TRUE(decoded.ok());
      borrowed = std::move(decoded).value();
    }
    EXPECT_EQ(*borrowed, blob);
    const bool large = n >= nk_archive::BorrowScope::kBorrowMin;
    const auto* read = std::as_const(borrowed->bytes).data();
    // The buffer survives the scope only when the bytes reach the threshold, because only then
    // does the decoding borrow it.
    EXPECT_EQ(!watch.expired(), large);
    // A large decoding must read its bytes from inside the input buffer.
    EXPECT_EQ(large, large && read >= in.data() && read + n <= in.data() + in.size());
    EXPECT_FALSE(plain->bytes.shares_with(borrowed->bytes));  // outside a scope: a copy of its own
  }
}

// Storage of large buffers is a mapping that the next large buffer reuses (no fresh pages to fault
// in) until it is released, and small buffers never take part.
TEST(AlignedBufferStorage, LargeStorageIsKeptForReuseUntilReleased) {
  (void)nk_archive::release_kept_memory();
  // Starts from an empty pool of kept mappings, so the reuse checked below comes from this test
  // alone.
  const std::uint8_t* first = nullptr;
  {
    // 3 MiB is above the 1 MiB own-mapping limit, so this buffer is a mapping. When it is
    // destroyed, the mapping is kept, since the pool is far under its 64 MiB limit.
    AlignedBuffer large(3u << 20);
    first = large.data();
    // Writes a non-zero byte so that the next buffer can show that reused storage is zeroed again.
    large.data()[5] = 1;
  }
  {
    AlignedBuffer again(3u << 20);  // zero-filled although its storage is reused
    // Requests the same page-rounded length, so the kept mapping is handed out again.
    EXPECT_EQ(again.data(), first);
    EXPECT_EQ(again.data()[5], 0);
    // A small buffer goes through aligned operator new and still has a kAlign-aligned address.
    AlignedBuffer small(100);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(small.data()) % AlignedBuffer::kAlign, 0u);
  }
  // At least the 3 MiB mapping kept when again was destroyed is unmapped. A second release finds
  // nothing left.
  EXPECT_GE(nk_archive::release_kept_memory(), std::size_t{3} << 20);
  EXPECT_EQ(nk_archive::release_kept_memory(), 0u);
}

// A borrowed span archives as the vector it stands for, and a prefix left for a header shifts the
// archive without changing a byte of it (padding counts from the archive's start, not the buffer's).
template <class E>
void expect_same_archive(std::vector<E> elements) {
  const Grid<E> owned{2, elements, elements.size() / 2};
  const GridRef<E> borrowed{2, std::span<const E>(elements), elements.size() / 2};
  const auto expected = bytes_of(must_write(owned));
  // Prefixes 1 and 69 leave the archive at unaligned buffer positions. The bytes must still match,
  // because padding counts from the archive's own start.
  for (std::size_t prefix : {0u, 1u, 69u, 80u}) {
    nk_archive::Writer w;
    auto written = w.write_after(prefix, borrowed);
    ASSERT_TRUE(written.ok()) << written.error().message;
    ASSERT_EQ(written->size(), prefix + expected.size()) << "prefix " << prefix;
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), written->begin() + static_cast<std::ptrdiff_t>(prefix)))
        << "prefix " << prefix;
  }
}

TEST(ArchiveWriter, BorrowedElementsAfterAPrefixArchiveAsOwnedOnes) {
  expect_same_archive<std::uint8_t>({1, 2, 3, 4, 5, 6});  // root padded after 6 bytes
  expect_same_archive<double>({1.5, -2.0, 3.25, 4.0});
  // An empty list must also archive the same way after every prefix.
  expect_same_archive<double>({});
}

TEST(ArchiveWriter, FailureAfterAPrefixLeavesAnEmptyBufferAndTheNextWriteStartsClean) {
  nk_archive::Writer w;
  const std::vector<double> elements{1.0, 2.0};
  // The column count does not fit in 32 bits, so this write fails after a 69-byte prefix.
  ASSERT_FALSE(w.write_after(69, GridRef<double>{std::size_t{1} << 32, elements, 1}).ok());
  // After the failure, the writer's buffer holds no bytes.
  EXPECT_EQ(w.take().size(), 0u);
  // A later write with the same writer must match one made by a fresh writer.
  auto plain = w.write(Grid<double>{1, elements, 2});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(std::vector<std::uint8_t>(plain->begin(), plain->end()),
            bytes_of(must_write(Grid<double>{1, elements, 2})));
}

// Builds a buffer by hand: `body` fills a zeroed buffer of `size` bytes.
AlignedBuffer handmade(std::size_t size, const std::function<void(std::uint8_t*)>& body) {
  // AlignedBuffer(size) zero-fills, so the body sets only the bytes it needs.
  AlignedBuffer b(size);
  body(b.data());
  return b;
}

TEST(ArchiveValidator, RejectsMalformedBuffers) {
  using nk_archive::store;
  struct Case {
    const char* what;
    std::function<nk::Result<void>()> check;
  };
  auto as_named = [](AlignedBuffer b) {
    return [b = std::make_shared<AlignedBuffer>(std::move(b))]() -> nk::Result<void> {
      NK_TRY_VOID(nk_archive::access<Named>(*b));
      return {};
    };
  };
  // A valid Named root sits at 64..100 of a 100-byte buffer; cases damage one thing each.
  auto base = [](std::uint8_t* p) {
    // 100 - 36 leaves the 36-byte root at 64, at the end of the buffer as a written root is.
    std::uint8_t* root = p + 64;
    std::memset(root, 0xFF, 8);                  // empty inline name
    // The list field sits at 72, so -72 points at position 0. With count 0, there are no elements
    // to claim.
    store<std::int32_t>(root + 8, -8 - 64 + 0);  // empty tag list at 0
    store<std::uint32_t>(root + 12, 0);
    root[16] = 0;                        // no note
    store<std::uint32_t>(root + 28, 1);  // n
    // 2 is the highest colour that enum_max allows.
    root[32] = 2;                        // colour
  };
  std::vector<Case> cases = {
      {"valid baseline", as_named(handmade(100, base))},
      {"out-of-line text shorter than 9", as_named(handmade(100,
                                                            [&](std::uint8_t* p) {
                                                              base(p);
                                                              std::memcpy(p, "abcdefgh", 8);
                                                              // Marks 8 bytes as out of line, a length that fits
                                                              // inline. The offset -64 from the field at 64 points
                                                              // at 0.
                                                              store<std::uint32_t>(p + 64, 0x88);
                                                              store<std::int32_t>(p + 68, -64);
                                                            }))},
      {"text bytes not UTF-8", as_named(handmade(100,
                                                 [&](std::uint8_t* p) {
                                                   base(p);
                                                   std::memset(p, 'a', 9);
                                                   // 0xC0 never occurs in valid UTF-8.
                                                   p[4] = 0xC0;
                                                   store<std::uint32_t>(p + 64, 0x89);
                                                   store<std::int32_t>(p + 68, -64);
                                                 }))},
      {"inline text not UTF-8", as_named(handmade(100,
                                                  [&](std::uint8_t* p) {
                                                    base(p);
                                                    p[64] = 'a';
                                                    // 0xE2 needs two continuation bytes, but the inline
                                                    // padding that follows is 0xFF.
                                                    p[65] = 0xE2;
                                                  }))},
      {"text bytes beyond the root's start",
       as_named(handmade(100,
                         [&](std::uint8_t* p) {
                           base(p);
                           store<std::uint32_t>(p + 64, 0x89);
                           // An offset of 0 points at the field itself, inside the root, so the
                           // text claim falls outside the open range.
                           store<std::int32_t>(p + 68, 0);  // the field itself: not before the root
                         }))},
      {"offset before the buffer", as_named(handmade(100,
                                                     [&](std::uint8_t* p) {
                                                       base(p);
                                                       store<std::uint32_t>(p + 64, 0x89);
                                                       // 64 - 1000 gives a negative position, which target
                                                       // rejects.
                                                       store<std::int32_t>(p + 68, -1000);
                                                     }))},
      {"list elements after the list", as_named(handmade(100,
                                                         [&](std::uint8_t* p) {
                                                           base(p);
                                                           // The list field is at 72, so +8 points at 80,
                                                           // inside the root, where no child may lie.
                                                           store<std::int32_t>(p + 72, 8);
                                                           store<std::uint32_t>(p + 76, 1);
                                                         }))},
      {"list count beyond the buffer", as_named(handmade(100,
                                                         [&](std::uint8_t* p) {
                                                           base(p);
                                                           // 2^32 - 1 elements cannot fit in 100 bytes.
                                                           store<std::uint32_t>(p + 76, 0xFFFFFFFF);
                                                         }))},
      {"list overlapping an earlier claimed text",
       as_named(handmade(100,
                         [&](std::uint8_t* p) {
                           base(p);
                           std::memset(p, 'a', 16);
                           // The name claims 0 to 16 first and raises the low bound of the open
                           // range to 16. The tag element at 8 then lies below it.
                           store<std::uint32_t>(p + 64, 0x90);  // name: 16 bytes at 0
                           store<std::int32_t>(p + 68, -64);
                           store<std::int32_t>(p + 72, 8 - 72);  // one element at 8, inside the name
                           store<std::uint32_t>(p + 76, 1);
                         }))},
      {"optional tag 2", as_named(handmade(100,
                                           [&](std::uint8_t* p) {
                                             base(p);
                                             // The note's tag byte is at 80, 16 bytes into the
                                             // root, and only 0 and 1 are accepted.
                                             p[80] = 2;
                                           }))},
      {"enumeration tag out of range", as_named(handmade(100,
                                                         [&](std::uint8_t* p) {
                                                           base(p);
                                                           // The colour byte is at 96, 32 bytes into the root,
                                                           // and 3 exceeds enum_max.
                                                           p[96] = 3;
                                                         }))},
      {"buffer shorter than the root",
       []() -> nk::Result<void> {
         // One byte short of Named's 36.
         AlignedBuffer b(35);
         NK_TRY_VOID(nk_archive::access<Named>(b));
         return nk::Result<void>{};
       }},
      {"bool of 2",
       []() -> nk::Result<void> {
         AlignedBuffer b(48);
         // d is at 32, and a bool must be 0 or 1.
         b.data()[32] = 2;
         NK_TRY_VOID(nk_archive::access<Mixed>(b));
         return nk::Result<void>{};
       }},
      {"root at an address 8 modulo 16",
       []() -> nk::Result<void> {
         AlignedBuffer b(64);
         // Mixed needs 16-byte alignment, and this span starts 8 bytes into a 16-aligned buffer.
         NK_TRY_VOID(nk_archive::access<Mixed>(std::span<const std::uint8_t>(b.data() + 8, 48)));
         return nk::Result<void>{};
       }},
  };
  for (auto& c : cases) {
    auto r = c.check();
    // Only the baseline may pass. Every other case damages it in one place and must fail.
    if (std::string_view(c.what) == "valid baseline") {
      EXPECT_TRUE(r.ok()) << r.error().message;
    } else {
      EXPECT_FALSE(r.ok()) << c.what;
    }
  }
}

TEST(ArchiveValidator, OverlapBetweenSiblingsFails) {
  // Two list fields pointing at the same element array: the second claim overlaps the first.
  struct Two {
    std::vector<std::string> a;
    std::vector<std::string> b;
    using archive_fields = Fields<&Two::a, &Two::b>;
  };
  AlignedBuffer good = must_write(Two{{"one"}, {"two"}});
  ASSERT_TRUE(nk_archive::access<Two>(good).ok());
  AlignedBuffer bad = AlignedBuffer::copy_of(good);
  // The root holds the two 8-byte list fields, so it is the last 16 bytes.
  std::uint8_t* root = bad.data() + bad.size() - 16;
  // Point b at a's element.
  const std::int32_t a_off = nk_archive::load<std::int32_t>(root);
  // b's field is 8 bytes after a's, so subtracting 8 points b at a's element. Its claim then
  // overlaps what a already claimed.
  nk_archive::store<std::int32_t>(root + 8, a_off - 8 + 0);
  EXPECT_FALSE(nk_archive::access<Two>(bad).ok());
}

TEST(ArchiveSet, EmptySetHasNoTable) {
  Sets s;
  AlignedBuffer b = must_write(s);
  // Two 12-byte headers and no tables.
  ASSERT_EQ(b.size(), 24u);
  EXPECT_EQ(nk_archive::load<std::int32_t>(b.data()), 1);
  EXPECT_EQ(nk_archive::load<std::uint32_t>(b.data() + 4), 0u);
  EXPECT_EQ(nk_archive::load<std::uint32_t>(b.data() + 8), 0u);
  auto back = nk_archive::from_bytes<Sets>(b);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);
}

TEST(ArchiveSet, OneMemberHasTwoBucketsAndThirtyOneControlBytes) {
  Sets s{{"member-with-long-name"}, {}};
  AlignedBuffer b = must_write(s);
  // text bytes (21), pad to 24, 2 buckets (16), 31 control bytes, pad to 4, 24-byte root.
  ASSERT_EQ(b.size(), 21u + 3 + 16 + 31 + 1 + 24);
  const std::uint8_t* root = b.data() + b.size() - 24;
  EXPECT_EQ(nk_archive::load<std::uint32_t>(root + 4), 1u);
  EXPECT_EQ(nk_archive::load<std::uint32_t>(root + 8), 2u);
  const std::uint8_t* ctl = root + nk_archive::load<std::int32_t>(root);
  // The control bytes follow the 21 text bytes, 3 padding bytes and 2 buckets: 21 + 3 + 16 = 40.
  EXPECT_EQ(ctl - b.data(), 40);
  int used = 0;
  for (int i = 0; i < 31; ++i) {
    if ((ctl[i] & 0x80) == 0) ++used;
  }
  EXPECT_EQ(used, 2);  // the member's byte and its repeat
  auto back = nk_archive::from_bytes<Sets>(b);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, s);

  // A used control byte whose repeat (at capacity + i) differs.
  AlignedBuffer unrepeated = AlignedBuffer::copy_of(b);
  std::uint8_t* uctl = unrepeated.data() + 40;
  for (int i = 0; i < 2; ++i) {
    // Flipping bit 0 keeps the repeat below 0x80, so it still counts as used but no longer equals
    // its source.
    if ((uctl[i] & 0x80) == 0) uctl[2 + i] ^= 0x01;
  }
  EXPECT_FALSE(nk_archive::access<Sets>(unrepeated).ok());
}

TEST(ArchiveSet, ManyMembersRoundTripAndDamageIsCaught) {
  Sets s;
  // Forty members give 45 buckets and 63 control bytes. The varying runs of z give texts of
  // different lengths, many of them stored out of line.
  for (int i = 0; i < 40; ++i) s.first.insert(fmt::format("ship-{:02}-{}", i, std::string(i % 12, 'z')));
  s.second = {"a", "bb"};
  AlignedBuffer b = must_write(s);
  auto back = nk_archive::from_bytes<Sets>(b);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, s);

  // Clearing a used control byte leaves fewer used buckets than members.
  const std::uint8_t* root = b.data() + b.size() - 24;
  // The position of the control bytes is the root's position plus its stored offset.
  const std::size_t ctl = static_cast<std::size_t>(root - b.data()) + nk_archive::load<std::int32_t>(root);
  std::size_t used = ctl;
  while ((b.data()[used] & 0x80) != 0) ++used;
  AlignedBuffer damaged = AlignedBuffer::copy_of(b);
  // Marking the bucket empty leaves 39 used buckets against the 40 members claimed.
  damaged.data()[used] = 0xFF;
  EXPECT_FALSE(nk_archive::access<Sets>(damaged).ok());
}

}  // namespace
