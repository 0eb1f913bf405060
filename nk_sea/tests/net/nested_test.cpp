// Nested wire types: layouts, equality, quality-of-service predicates, text forms and the
// NetArray conversions.
#include <nk_sea/net/net_array.hpp>
#include <nk_sea/net/packet.hpp>
#include <nk_sea/sea.hpp>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace {

using namespace nk_sea;
using namespace nk_sea::net;
using nk_archive::Archive;
using nk_archive::load;
using nk_archive::VariantArm;

using Addr = NetworkShipAddress;
// ShipKind takes 12 bytes with its name entry at offset 4; the four bytes before the name hold the
// variant tag, which the padding test below reads at byte 32 of an address.
static_assert(Archive<ShipKind>::size == 12 && Archive<ShipKind>::align == 4 &&
              Archive<ShipKind>::offset_of<&ShipKind::name> == 4);
// Qos is two one-byte enums with no alignment of its own, so it can sit at odd offsets such as 44
// in an address or 21 in RegisterShipAtVar.
static_assert(Archive<Qos>::size == 2 && Archive<Qos>::align == 1);
// The i128 ship field forces 16-byte alignment: ip takes bytes 0..3, port 4..5, bytes 6..15 are
// padding, ship 16..31, kind 32..43, node_mode 44..45, and bytes 46..47 are trailing padding up to
// 48.
static_assert(Archive<Addr>::size == 48 && Archive<Addr>::align == 16);
static_assert(Archive<Addr>::offset_of<&Addr::port> == 4 && Archive<Addr>::offset_of<&Addr::ship> == 16 &&
              Archive<Addr>::offset_of<&Addr::kind> == 32 && Archive<Addr>::offset_of<&Addr::node_mode> == 44);
// Action is 16-aligned because Catch holds a whole address; Shoot's target list sits right after
// the tag at 4, while Catch's source must wait until 16 and its id follows at 16 + 48 = 64.
static_assert(Archive<Action>::size == 80 && Archive<Action>::align == 16);
static_assert(VariantArm<Action::Shoot>::offset_of<&Action::Shoot::targets> == 4 &&
              VariantArm<Action::Shoot>::offset_of<&Action::Shoot::id> == 12 &&
              VariantArm<Action::Catch>::offset_of<&Action::Catch::source> == 16 &&
              VariantArm<Action::Catch>::offset_of<&Action::Catch::id> == 64);
// Elements are stored out of line, so a NetArray root is 16 bytes whatever the element type. The
// test below shows cols at 0, the 8-byte data entry at 4 and rows at 12.
static_assert(Archive<NetArray<double>>::size == 16 && Archive<NetArray<double>>::align == 4 &&
              Archive<NetArray<std::uint8_t>>::size == 16);
static_assert(Archive<NetArray<double>>::offset_of<&NetArray<double>::data> == 4 &&
              Archive<NetArray<double>>::offset_of<&NetArray<double>::rows> == 12);
// Header's stamp is the 8-byte TimeMsg at 4, and frame_id's 8-byte entry at 12 ends the 20-byte
// record.
static_assert(Archive<TimeMsg>::size == 8 && Archive<nk_sea::Header>::size == 20 &&
              Archive<nk_sea::Header>::offset_of<&nk_sea::Header::stamp> == 4 &&
              Archive<nk_sea::Header>::offset_of<&nk_sea::Header::frame_id> == 12);

// Fixed address shared by the equality and text tests; its default Qos prints as Reliable and
// Volatile.
Addr sample_address() { return Addr{{10, 0, 0, 2}, 80, 5, ShipKind::Wind("turbine_ros1"), Qos{}}; }

// Every field is set to a non-zero or all-ones value, so that any byte left at zero below can only
// be padding.
TEST(NetworkShipAddress, PaddingIsZeroAndShortNameInline) {
  Addr a = sample_address();
  a.ip = {0xFF, 0xFF, 0xFF, 0xFF};
  a.port = 0xFFFF;
  a.ship = -1;
  a.kind = ShipKind::Rat("rat1");
  a.node_mode = Qos{Reliability::BestEffort, Durability::TransientLocal};
  auto b = nk_archive::to_bytes(a);
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(b->size(), 48u);
  const std::uint8_t* p = b->data();
  // Bytes 6..15 lie between the 2-byte port and the 16-aligned ship.
  for (int i = 6; i < 16; ++i) EXPECT_EQ(p[i], 0) << i;
  for (int i = 46; i < 48; ++i) EXPECT_EQ(p[i], 0) << i;
  // Byte 32 is the ShipKind tag, where Rat encodes as 0; the name entry starts at 36.
  EXPECT_EQ(p[32], 0);
  // A 4-byte name fits inside the 8-byte entry, so its characters appear at 36 with no out-of-line
  // data and the whole archive stays 48 bytes.
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(p + 36), 4), "rat1");
  EXPECT_EQ(p[40], 0xFF);
  // BestEffort encodes as 2 at byte 44 and TransientLocal as 1 at byte 45.
  EXPECT_EQ(p[44], 2);
  EXPECT_EQ(p[45], 1);
}

TEST(NetworkShipAddress, EqualityCoversEveryField) {
  const Addr a = sample_address();
  EXPECT_EQ(a, sample_address());
  Addr other_ship = a;
  other_ship.ship = 6;
  EXPECT_NE(a, other_ship);
  Addr other_durability = a;
  other_durability.node_mode.durability = Durability::TransientLocal;
  EXPECT_NE(a, other_durability);
  Addr other_variant = a;
  // Only the tag changes and the name stays the same, so equality must compare the variant as well
  // as the name.
  other_variant.kind.variant = ShipKind::Variant::Rat;
  EXPECT_NE(a, other_variant);
}

TEST(Qos, PredicatesFollowReliability) {
  struct Case {
    Reliability r;
    bool monitored, async, reliable_delivery;
  };
  // Only Reliable is monitored, fires torpedoes and removes rules on exit; TryReliable and
  // BestEffort both dispatch asynchronously, and they differ only in whether reliable delivery is
  // expected.
  for (Case c : {Case{Reliability::Reliable, true, false, true}, Case{Reliability::TryReliable, false, true, true},
                 Case{Reliability::BestEffort, false, true, false}}) {
    // Each row is checked under both durabilities, which shows that no predicate depends on
    // durability.
    for (Durability d : {Durability::Volatile, Durability::TransientLocal}) {
      const Qos q{c.r, d};
      // The Qos text form labels a failing iteration with its reliability and durability.
      SCOPED_TRACE(fmt::format("{}", q));
      EXPECT_EQ(q.is_monitored(), c.monitored);
      EXPECT_EQ(q.fires_torpedo(), c.monitored);
      EXPECT_EQ(q.removes_rules_on_exit(), c.monitored);
      EXPECT_EQ(q.dispatch_is_async(), c.async);
      EXPECT_EQ(q.expects_reliable_delivery(), c.reliable_delivery);
    }
  }
}

TEST(TextForms, MatchTheLogFormat) {
  EXPECT_EQ(fmt::format("{}", Qos{}), "Qos { reliability: Reliable, durability: Volatile }");
  EXPECT_EQ(fmt::format("{}", Qos{Reliability::TryReliable, Durability::TransientLocal}),
            "Qos { reliability: TryReliable, durability: TransientLocal }");
  EXPECT_EQ(fmt::format("{}", Reliability::BestEffort), "BestEffort");
  EXPECT_EQ(fmt::format("{}", ShipKind::Wind("turbine_ros1")), "Wind(\"turbine_ros1\")");
  EXPECT_EQ(fmt::format("{}", ShipKind::Wind("a\"b")), "Wind(\"a\\\"b\")");
  // The explicit length of 12 keeps the embedded NUL. Tab, newline, CR, NUL and backslash get
  // short escapes, while the other control bytes get braced hexadecimal escapes.
  EXPECT_EQ(fmt::format("{}", ShipKind::Rat(std::string("t\tn\nr\r0\0b\\\x01\x7f", 12))),
            "Rat(\"t\\tn\\nr\\r0\\0b\\\\\\u{1}\\u{7f}\")");
  // A two-byte UTF-8 control character is escaped by its code point, while a printable non-ASCII
  // character passes through unchanged.
  EXPECT_EQ(fmt::format("{}", ShipKind::Rat("r\xC2\x85\xC3\xA9")), "Rat(\"r\\u{85}\xC3\xA9\")");
  EXPECT_EQ(fmt::format("{}", sample_address()),
            "NetworkShipAddress { ip: [10, 0, 0, 2], port: 80, ship: 5, kind: Wind(\"turbine_ros1\"), "
            "node_mode: Qos { reliability: Reliable, durability: Volatile } }");
  Addr negative = sample_address();
  // -(2^100) lies outside 64 bits; the full decimal value shows that the i128 is printed without
  // truncation.
  negative.ship = -(static_cast<i128>(1) << 100);
  EXPECT_NE(fmt::format("{}", negative).find("ship: -1267650600228229401496703205376,"), std::string::npos);
  // Vectors of addresses print as brackets around comma-separated elements, including the empty
  // case.
  EXPECT_EQ(fmt::format("{}", std::vector<Addr>{}), "[]");
  EXPECT_EQ(fmt::format("{}", std::vector<Addr>{sample_address(), sample_address()}),
            fmt::format("[{}, {}]", sample_address(), sample_address()));
}

// Codes 1..4 map to concrete types (1 is U8, 4 is F64); 0 and every code above 4, up to 255, fall
// back to Untyped.
TEST(VariableType, FromCode) {
  EXPECT_EQ(variable_type_from(0), VariableType::Untyped);
  EXPECT_EQ(variable_type_from(1), VariableType::U8);
  EXPECT_EQ(variable_type_from(4), VariableType::F64);
  EXPECT_EQ(variable_type_from(5), VariableType::Untyped);
  EXPECT_EQ(variable_type_from(255), VariableType::Untyped);
}

TEST(NetArray, ToMatrixChecksTheElementCount) {
  // The braced order is cols, data, rows, so this asks for a 2 x 3 matrix, which needs 6 elements,
  // but only 5 are supplied.
  NetArray<double> five{3, {0, 1, 2, 3, 4}, 2};
  auto bad = five.to_matrix();
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message.find("needs 6 elements but holds 5"), std::string::npos) << bad.error().message;

  NetArray<double> six{3, {0, 1, 2, 3, 4, 5}, 2};
  auto m = six.to_matrix();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->rows(), 2);
  EXPECT_EQ(m->cols(), 3);
  // Storage is column-major: (1, 2) is index 1 + 2*2 = 5 and (0, 1) is index 0 + 1*2 = 2.
  EXPECT_EQ((*m)(1, 2), 5.0);
  EXPECT_EQ((*m)(0, 1), 2.0);

  // rows x cols beyond 64 bits is an error, not a wrapped product that might match.
  NetArray<std::uint8_t> huge{std::size_t{1} << 32, {}, std::size_t{1} << 32};
  // 2^32 times 2^32 wraps to 0 in 64 bits, which would equal the empty data's size, so the product
  // must be checked for overflow.
  auto overflow = huge.to_matrix();
  ASSERT_FALSE(overflow.ok());
  EXPECT_NE(overflow.error().message.find("overflow"), std::string::npos);
}

// The 2 x 3 matrix filled row by row with 1..6 is stored column-major, giving 1, 4, 2, 5, 3, 6.
TEST(NetArray, MatrixRoundTripsIncludingEmpty) {
  Eigen::MatrixXf m(2, 3);
  m << 1, 2, 3, 4, 5, 6;
  auto a = NetArray<float>::from(m);
  EXPECT_EQ(a.rows, 2u);
  EXPECT_EQ(a.cols, 3u);
  EXPECT_EQ(a.data, (std::vector<float>{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(*a.to_matrix(), m);

  // A 0 x 0 matrix gives empty data and converts back to an empty matrix without any count error.
  auto empty = NetArray<std::int32_t>::from(Eigen::Matrix<std::int32_t, Eigen::Dynamic, Eigen::Dynamic>(0, 0));
  EXPECT_TRUE(empty.data.empty());
  auto back = empty.to_matrix();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->size(), 0);
}

TEST(NetArray, ArchiveIsReadInPlace) {
  NetArray<double> a{2, {1, 2, 3, 4, 5, 6}, 3};
  auto b = nk_archive::to_bytes(a);
  ASSERT_TRUE(b.ok());
  // Six doubles take the first 48 bytes, and the 16-byte root follows at the end of the buffer.
  ASSERT_EQ(b->size(), 48u + 16);
  const std::uint8_t* root = b->data() + 48;
  EXPECT_EQ(load<std::uint32_t>(root), 2u);
  // The data entry at root+4 is absolute byte 52; an offset of -52 from it points back to byte 0,
  // where the elements start.
  EXPECT_EQ(load<std::int32_t>(root + 4), -52);
  EXPECT_EQ(load<std::uint32_t>(root + 8), 6u);
  EXPECT_EQ(load<std::uint32_t>(root + 12), 3u);
  // access() reads fields straight from the buffer; decode() then builds an owned NetArray equal
  // to the original.
  auto view = nk_archive::access<NetArray<double>>(*b);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->get<&NetArray<double>::rows>(), 3u);
  EXPECT_EQ(view->get<&NetArray<double>::data>().span()[5], 6.0);
  EXPECT_EQ(view->decode(), a);
}

// The data is empty, so only the dimensions are wrong: rows of 2^32 and cols of 2^33 both exceed
// the 32-bit fields of the archive.
TEST(NetArray, WriterRefusesDimensionsBeyond32Bits) {
  for (auto [rows, cols] : {std::pair<std::size_t, std::size_t>{std::size_t{1} << 32, 0},
                            std::pair<std::size_t, std::size_t>{0, std::size_t{1} << 33}}) {
    NetArray<float> a{cols, {}, rows};
    auto r = nk_archive::to_bytes(a);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("does not fit"), std::string::npos);
  }
}

}  // namespace
