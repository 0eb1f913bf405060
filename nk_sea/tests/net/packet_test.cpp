// Packets: layouts of every kind, the byte-exact examples, round trips of all 26 kinds, and one
// table of malformed buffers that must fail to decode.
#include <nk_sea/net/align.hpp>
#include <nk_sea/net/packet.hpp>
#include <nk_sea/net/padding.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

using namespace nk_sea;
using namespace nk_sea::net;
using nk_archive::AlignedBuffer;
using nk_archive::Archive;
using nk_archive::load;
using nk_archive::VariantArm;
using K = PacketKind;

// Field offsets of the kinds, within the 112-byte PacketKind.
static_assert(VariantArm<K::RequestVarSend>::offset_of<&K::RequestVarSend::text> == 4);
// ShipKind occupies bytes 4..15, the flag sits at 16, the 16-bit domain id is aligned to 18, Qos
// takes 20..21, and the 64-bit timeout is aligned to 24, ending at 32.
static_assert(VariantArm<K::JoinRequest>::offset_of<&K::JoinRequest::kind> == 4 &&
              VariantArm<K::JoinRequest>::offset_of<&K::JoinRequest::rm_rules_on_disconnect> == 16 &&
              VariantArm<K::JoinRequest>::offset_of<&K::JoinRequest::domain_id> == 18 &&
              VariantArm<K::JoinRequest>::offset_of<&K::JoinRequest::qos> == 20 &&
              VariantArm<K::JoinRequest>::offset_of<&K::JoinRequest::disconnect_timeout_ms> == 24 &&
              VariantArm<K::JoinRequest>::end == 32);
// The address needs 16-byte alignment, so it starts at 16 rather than right after the tag, and its
// 48 bytes end at 64, where the flag goes.
static_assert(VariantArm<K::Welcome>::offset_of<&K::Welcome::address> == 16 &&
              VariantArm<K::Welcome>::offset_of<&K::Welcome::wait_for_ready> == 64 &&
              VariantArm<K::Welcome>::end == 65);
// The rules vector follows an 8-byte text entry at 4.
static_assert(VariantArm<K::RuleAppend>::offset_of<&K::RuleAppend::rules> == 12 &&
              VariantArm<K::RuleAppend>::end == 20);
// A lone bool sits immediately after the one-byte tag.
static_assert(VariantArm<K::LockNext>::offset_of<&K::LockNext::value> == 1 && VariantArm<K::LockNext>::end == 2);
// Each RawData arm puts the 16-byte NetArray root at 4, whatever the element type.
static_assert(VariantArm<K::RawDataf64>::offset_of<&K::RawDataf64::array> == 4 && VariantArm<K::RawDataf64>::end == 20);
static_assert(VariantArm<K::RawDatau8>::offset_of<&K::RawDatau8::array> == 4 && VariantArm<K::RawDatau8>::end == 20);
// Action is 16-aligned and 80 bytes long, so it spans 16..95 after the 12-byte variable entry at
// 4.
static_assert(VariantArm<K::RatAction>::offset_of<&K::RatAction::variable> == 4 &&
              VariantArm<K::RatAction>::offset_of<&K::RatAction::action> == 16 &&
              VariantArm<K::RatAction>::offset_of<&K::RatAction::locked> == 96 && VariantArm<K::RatAction>::end == 97);
static_assert(VariantArm<K::Wind>::offset_of<&K::Wind::items> == 4 && VariantArm<K::Wind>::end == 12);
// There are two 8-byte text entries at 4 and 12, followed by one-byte fields: register_kind at 20
// and the two Qos bytes at 21..22.
static_assert(VariantArm<K::RegisterShipAtVar>::offset_of<&K::RegisterShipAtVar::second> == 12 &&
              VariantArm<K::RegisterShipAtVar>::offset_of<&K::RegisterShipAtVar::register_kind> == 20 &&
              VariantArm<K::RegisterShipAtVar>::offset_of<&K::RegisterShipAtVar::qos> == 21 &&
              VariantArm<K::RegisterShipAtVar>::end == 23);
static_assert(VariantArm<K::UnregisterShipAtVar>::end == 21);
static_assert(VariantArm<K::Torpedo>::end == 12);
static_assert(VariantArm<K::ClientsHash>::offset_of<&K::ClientsHash::second> == 16 &&
              VariantArm<K::ClientsHash>::end == 28);
static_assert(VariantArm<K::Ack>::end == 1 && VariantArm<K::PeerDead>::end == 12);
// The packet root is a 32-byte header followed by the 112-byte PacketKind, so the kind's tag
// always lies 32 bytes into the final 144 bytes.
static_assert(Archive<K>::size == 112 && Archive<K>::align == 16 && Archive<Packet>::size == 144);
// WindAt's 872 bytes are mostly its message, and the optional label comes last at 856.
static_assert(Archive<WindAt>::size == 872 && Archive<WindAt>::align == 8 &&
              Archive<WindAt>::offset_of<&WindAt::label> == 856);

// Encoding failures are recorded against the current test with the error message.
AlignedBuffer encode(const Packet& p) {
  auto r = encode_packet(p);
  EXPECT_TRUE(r.ok()) << r.error().message;
  return std::move(r).value();
}

std::vector<std::uint8_t> bytes_of(const AlignedBuffer& b) { return {b.data(), b.data() + b.size()}; }

// Out-of-line data precedes the root: the 18 name bytes come first, then padding to 32, where the
// 144-byte root begins with a 32-byte header of zeros.
TEST(PacketExamples, VariableTaskRequestIs176Bytes) {
  const std::string name = "robot_arm_position";  // 18 bytes
  ASSERT_EQ(name.size(), 18u);
  AlignedBuffer b = encode(Packet::of(K::VariableTaskRequest{name}));
  ASSERT_EQ(b.size(), 176u);
  auto bytes = bytes_of(b);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 18), name);
  for (int i = 18; i < 64; ++i) EXPECT_EQ(bytes[i], 0) << i;  // padding and header
  // Tag 15 is VariableTaskRequest, at root offset 32, which is absolute byte 64.
  EXPECT_EQ(bytes[64], 15);
  for (int i = 65; i < 68; ++i) EXPECT_EQ(bytes[i], 0) << i;
  // The text entry at 68 holds a length word for 18 bytes, followed by an offset relative to the
  // entry itself: 68 - 68 = 0, the start of the name.
  EXPECT_EQ(load<std::uint32_t>(&bytes[68]), 0x92u);
  EXPECT_EQ(load<std::int32_t>(&bytes[72]), -68);
  for (int i = 76; i < 176; ++i) EXPECT_EQ(bytes[i], 0) << i;
  auto back = decode_packet(b);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->kind.get_if<K::VariableTaskRequest>()->text, name);
}

TEST(PacketExamples, JoinRequestIs208Bytes) {
  // The name is padded to 64 bytes with '#', so the archive is 64 bytes of name followed by the
  // 144-byte root, giving 208.
  K::JoinRequest join{Sea::pad_ship_kind_name(ShipKind::Rat("r")), true, 7,
                      Qos{Reliability::TryReliable, Durability::TransientLocal}, 800};
  Packet p{net::Header::join_request(), join};
  AlignedBuffer b = encode(p);
  ASSERT_EQ(b.size(), 208u);
  auto bytes = bytes_of(b);
  EXPECT_EQ(bytes[0], 'r');
  for (int i = 1; i < 64; ++i) EXPECT_EQ(bytes[i], '#') << i;
  const std::uint8_t* root = b.data() + 64;
  // The join-request header carries 2^127 - 1 as a little-endian i128 in its first 16 bytes.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(root[i], 0xFF) << i;  // value0 = 2^127 - 1
  EXPECT_EQ(root[15], 0x7F);
  for (int i = 16; i < 32; ++i) EXPECT_EQ(root[i], 0) << i;
  const std::uint8_t* kind = root + 32;
  EXPECT_EQ(kind[0], 3);
  EXPECT_EQ(kind[4], 0);                                     // Rat
  EXPECT_EQ(load<std::uint32_t>(kind + 8), 0x180u);          // 64-byte length word
  // The name entry sits at root+32+4+4 = absolute byte 104, and -104 leads back to byte 0.
  EXPECT_EQ(load<std::int32_t>(kind + 12), -(64 + 32 + 8));  // to position 0
  EXPECT_EQ(kind[16], 1);
  EXPECT_EQ(nk_archive::load<std::uint16_t>(kind + 18), 7);
  // TryReliable encodes as 1 and TransientLocal as 1.
  EXPECT_EQ(kind[20], 1);
  EXPECT_EQ(kind[21], 1);
  EXPECT_EQ(load<std::uint64_t>(kind + 24), 800u);
  auto back = decode_packet(b);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, p);
}

// Ack is tag 0 and the default header is all zeros, so the encoding is all zeros; conversely, any
// 144 zero bytes decode as an Ack.
TEST(PacketExamples, AckIs144ZeroBytesAndZerosAreAnAck) {
  AlignedBuffer b = encode(Packet::of(K::Ack{}));
  ASSERT_EQ(b.size(), 144u);
  for (std::uint8_t byte : bytes_of(b)) ASSERT_EQ(byte, 0);
  AlignedBuffer zeros(144);
  auto p = decode_packet(zeros);
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_TRUE(p->kind.is<K::Ack>());
  EXPECT_EQ(p->header, net::Header{});
}

// An empty vector needs no out-of-line bytes, so only the 144-byte root is written.
TEST(PacketExamples, EmptyWindIs144Bytes) {
  AlignedBuffer b = encode(Packet::of(K::Wind{}));
  ASSERT_EQ(b.size(), 144u);
  auto p = decode_packet(b);
  ASSERT_TRUE(p.ok()) << p.error().message;
  ASSERT_TRUE(p->kind.is<K::Wind>());
  EXPECT_TRUE(p->kind.get_if<K::Wind>()->items.empty());
}

// A negative ship and a caller-chosen name and reliability give each address signed and variable
// content.
NetworkShipAddress address(std::string name, Reliability r = Reliability::Reliable) {
  return NetworkShipAddress{{10, 0, 0, 2}, 7447, -5, ShipKind::Wind(std::move(name)), Qos{r, Durability::Volatile}};
}

// An odometry message carrying nested strings, a covariance value and a QoS profile, used as one
// Wind item.
nk_net::BagMsg odometry_msg() {
  nk_net::BagMsg m;
  m.topic = "/odometry/filtered";
  m.msg_type = "nav_msgs/msg/Odometry";
  nk_net::SensorTypeMapped::Odometry o;
  o.header.frame_id = "odom";
  o.child_frame_id = "base_link_of_robot";
  o.pose.covariance[0] = 0.25;
  m.data = o;
  nk_net::QosProfile profile;
  profile.history = "keep_last";
  profile.depth = 5;
  m.qos = nk_net::Qos(profile);
  return m;
}

// One packet of every kind, with content in every field that can carry some.
std::vector<Packet> one_of_each_kind() {
  nk_net::BagMsg cloud;
  cloud.topic = "/points";
  nk_net::SensorTypeMapped::PointCloud2 pc;
  pc.fields = {{"x", 0, 7, 1}, {"intensity", 4, 7, 1}};
  pc.data = {1, 2, 3, 4, 5, 6, 7, 8};
  cloud.data = pc;
  nk_net::BagMsg raw;
  raw.topic = "/tf";
  raw.data = nk_net::SensorTypeMapped::Any{{9, 8, 7}};
  raw.extra = "an extra note on the side";
  // The list is in tag order, so an index equals a tag; the malformed-buffer test reuses entries
  // 3, 16, 17, 19, 20 and 24 by index.
  return {
      Packet::of(K::Ack{}),
      Packet::of(K::Reserved1{}),
      Packet::of(K::RequestVarSend{"some variable name"}),
      Packet{net::Header::join_request(),
             K::JoinRequest{Sea::pad_ship_kind_name(ShipKind::Wind("turbine_ros1")), false, 65535, Qos{}, 10000}},
      Packet::of(K::Welcome{address("ship_welcomed"), true}),
      Packet::of(K::CoordinatorAlive{}),
      Packet::of(K::Reserved6{}),
      Packet::of(K::RuleAppend{"pose",
                               {{"rat1", nk_net::ActionPlan(nk_net::ActionPlan::Shoot{{"rat2", "rat3_long_name"}, 4})},
                                {"rat2", nk_net::ActionPlan(nk_net::ActionPlan::Catch{"rat1", 4})},
                                {"rat4", std::nullopt}}}),
      Packet::of(K::Reserved8{}),
      Packet::of(K::LockNext{true}),
      Packet::of(K::Reserved10{}),
      Packet::of(K::RawDataf64{NetArray<double>{2, {1, 2, 3, 4}, 2}}),
      Packet::of(K::RawDataf32{NetArray<float>{1, {1.5f}, 1}}),
      Packet::of(K::RawDatai32{NetArray<std::int32_t>{3, {-1, 0, 1}, 1}}),
      Packet::of(K::RawDatau8{NetArray<std::uint8_t>{5, {1, 2, 3, 4, 5}, 1}}),
      Packet::of(K::VariableTaskRequest{"x"}),
      Packet::of(K::RatAction{"variable_one",
                              Action(Action::Shoot{{address("a"), address("target_two", Reliability::BestEffort)}, 77}),
                              true}),
      Packet::of(
          K::Wind{{WindAt{odometry_msg(), std::nullopt}, WindAt{cloud, "labelled item"}, WindAt{raw, std::nullopt}}}),
      Packet::of(K::WindDynamic{"wind dynamic text"}),
      Packet::of(K::RegisterShipAtVar{"first text here", "2nd", RatPubRegisterKind::Kind2,
                                      Qos{Reliability::BestEffort, Durability::TransientLocal}}),
      Packet::of(K::UnregisterShipAtVar{"a", "second text here", RatPubRegisterKind::Kind1}),
      Packet::of(K::RegistrationError{"Variable not registered for this ship"}),
      Packet::of(K::Reserved22{}),
      Packet::of(K::Torpedo{{"rat1", "", "a_ship_with_a_long_name"}}),
      Packet::of(K::ClientsHash{{"alpha", "beta_is_longer", "gamma"}, {}}),
      Packet::of(K::PeerDead{"rat_gone"}),
  };
}

TEST(PacketCodec, EveryKindRoundTripsAndCopiesDeeply) {
  auto packets = one_of_each_kind();
  ASSERT_EQ(packets.size(), 26u);
  for (std::size_t tag = 0; tag < packets.size(); ++tag) {
    const Packet& p = packets[tag];
    SCOPED_TRACE(tag);
    ASSERT_EQ(p.kind.tag(), tag);
    AlignedBuffer b = encode(p);
    // The archive is padded to a multiple of 16, which keeps the root 16-aligned at the end of the
    // buffer.
    EXPECT_EQ(b.size() % 16, 0u);
    // The kind's tag is 32 bytes into the final 144-byte root, which is 112 bytes from the end.
    EXPECT_EQ(b.data()[b.size() - 112], tag);
    auto back = decode_packet(b);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, p);
    // The copy is taken before the decoded packet is cleared, so the copy still comparing equal
    // shows it owns its data instead of sharing the decoded one.
    Packet copy = *back;  // the inbound broadcast hands out copies like this
    back = Packet{};
    EXPECT_EQ(copy, p);
  }
}

TEST(PacketCodec, ArchivedPacketReadsInPlace) {
  Packet p = Packet::of(K::RatAction{"variable_one", Action(Action::Catch{address("source_ship"), 9}), false});
  AlignedBuffer b = encode(p);
  // access_packet reads the archived packet without decoding it; each get follows the nested
  // fields down to the source's ship name.
  auto view = access_packet(b);
  ASSERT_TRUE(view.ok()) << view.error().message;
  auto kind = view->get<&Packet::kind>();
  // Tag 16 is RatAction.
  EXPECT_EQ(kind.tag(), 16);
  auto action = kind.get_if<K::RatAction>();
  ASSERT_TRUE(action.has_value());
  EXPECT_EQ(action->get<&K::RatAction::variable>(), "variable_one");
  auto c = action->get<&K::RatAction::action>().get_if<Action::Catch>();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->get<&Action::Catch::id>(), 9u);
  EXPECT_EQ(c->get<&Action::Catch::source>().get<&NetworkShipAddress::kind>().get<&ShipKind::name>(), "source_ship");
}

// Every malformed buffer below fails to decode, with an error and without reading outside it.
TEST(PacketCodec, MalformedBuffersFail) {
  struct Case {
    const char* what;
    Packet packet;                               // encoded first, then damaged
    std::function<void(AlignedBuffer&)> damage;  // root points at the last 144 bytes
  };
  // Returns a reference into the root in the final 144 bytes; offset 32 is the kind's tag, so an
  // arm field lies at 32 plus its arm offset.
  auto at_root = [](AlignedBuffer& b, std::size_t offset) -> std::uint8_t& {
    return b.data()[b.size() - 144 + offset];
  };
  const Packet ack = Packet::of(K::Ack{});
  const Packet wind = one_of_each_kind()[17];
  // Tag values from 26 upward name no kind, because valid tags run from 0 to 25.
  std::vector<Case> cases = {
      {"tag 26", ack, [&](AlignedBuffer& b) { at_root(b, 32) = 26; }},
      {"tag 255", ack, [&](AlignedBuffer& b) { at_root(b, 32) = 255; }},
      {"Welcome bool 2", Packet::of(K::Welcome{address("w"), false}),
       [&](AlignedBuffer& b) { at_root(b, 32 + 64) = 2; }},
      {"Welcome reliability 3", Packet::of(K::Welcome{address("w"), false}),
       [&](AlignedBuffer& b) { at_root(b, 32 + 16 + 44) = 3; }},
      {"Welcome durability 2", Packet::of(K::Welcome{address("w"), false}),
       [&](AlignedBuffer& b) { at_root(b, 32 + 16 + 45) = 2; }},
      {"Welcome ShipKind tag 2", Packet::of(K::Welcome{address("w"), false}),
       [&](AlignedBuffer& b) { at_root(b, 32 + 16 + 32) = 2; }},
      {"JoinRequest ShipKind tag 2", one_of_each_kind()[3], [&](AlignedBuffer& b) { at_root(b, 32 + 4) = 2; }},
      {"JoinRequest bool 2", one_of_each_kind()[3], [&](AlignedBuffer& b) { at_root(b, 32 + 16) = 2; }},
      {"JoinRequest reliability 3", one_of_each_kind()[3], [&](AlignedBuffer& b) { at_root(b, 32 + 20) = 3; }},
      {"JoinRequest durability 2", one_of_each_kind()[3], [&](AlignedBuffer& b) { at_root(b, 32 + 21) = 2; }},
      {"LockNext bool 2", Packet::of(K::LockNext{}), [&](AlignedBuffer& b) { at_root(b, 33) = 2; }},
      {"RatAction Action tag 3", one_of_each_kind()[16], [&](AlignedBuffer& b) { at_root(b, 32 + 16) = 3; }},
      {"RatAction bool 2", one_of_each_kind()[16], [&](AlignedBuffer& b) { at_root(b, 32 + 96) = 2; }},
      {"RegisterShipAtVar register kind 3", one_of_each_kind()[19], [&](AlignedBuffer& b) { at_root(b, 32 + 20) = 3; }},
      {"RegisterShipAtVar reliability 3", one_of_each_kind()[19], [&](AlignedBuffer& b) { at_root(b, 32 + 21) = 3; }},
      {"RegisterShipAtVar durability 2", one_of_each_kind()[19], [&](AlignedBuffer& b) { at_root(b, 32 + 22) = 2; }},
      {"UnregisterShipAtVar register kind 3", one_of_each_kind()[20],
       [&](AlignedBuffer& b) { at_root(b, 32 + 20) = 3; }},
      {"text not UTF-8", Packet::of(K::PeerDead{"rat_gone"}), [&](AlignedBuffer& b) { at_root(b, 36) = 0xFE; }},
      {"out-of-line text shorter than 9", Packet::of(K::VariableTaskRequest{"nine_byte"}),
       [&](AlignedBuffer& b) { at_root(b, 36) = 0x88; }},
      {"text range after the root", Packet::of(K::VariableTaskRequest{"robot_arm_position"}),
       [&](AlignedBuffer& b) { nk_archive::store<std::int32_t>(&at_root(b, 40), 8); }},
      {"Wind item with content tag 5", wind,
       [&](AlignedBuffer& b) {
         // The first WindAt element follows the out-of-line content; its BagMsg content tag is at 32.
         const std::int32_t off = load<std::int32_t>(&at_root(b, 36));
         // Out-of-line data is addressed relative to the vector entry at root+36. The first WindAt
         // starts there, and its message's content tag lies 32 bytes into it.
         b.data()[b.size() - 144 + 36 + off + 32] = 5;
       }},
      {"Wind item label tag 2", wind,
       [&](AlignedBuffer& b) {
         const std::int32_t off = load<std::int32_t>(&at_root(b, 36));
         // The label option's tag sits at the start of the label field, 856 bytes into the first
         // item.
         b.data()[b.size() - 144 + 36 + off + 856] = 2;
       }},
      {"Wind item count beyond the buffer", wind,
       [&](AlignedBuffer& b) { nk_archive::store<std::uint32_t>(&at_root(b, 40), 4); }},
      {"point cloud is_dense 2", wind,
       [&](AlignedBuffer& b) {
         const std::int32_t off = load<std::int32_t>(&at_root(b, 36));
         // The second item starts 872 bytes after the first; its content tag is at 32, the point
         // cloud payload begins 4 past that, and is_dense lies 52 bytes into the payload.
         b.data()[b.size() - 144 + 36 + off + 872 + 32 + 4 + 52] = 2;  // second item: PointCloud2 at 4
       }},
      {"second text reusing the first one's bytes", Packet::of(K::Torpedo{{"first_long_name", "second_long_name"}}),
       [&](AlignedBuffer& b) {
         // This is the absolute position of the text entries; each entry is 8 bytes, so the second
         // entry starts 8 bytes later.
         const std::size_t elements = b.size() - 144 + 36 + load<std::int32_t>(&at_root(b, 36));
         const std::size_t second = elements + 8;
         // The offset is rewritten so that the second entry points at the buffer's first byte,
         // making it overlap bytes already claimed by the first name.
         nk_archive::store<std::int32_t>(b.data() + second + 4, -static_cast<std::int32_t>(second));
       }},
      {"ClientsHash member count off by one", one_of_each_kind()[24],
       [&](AlignedBuffer& b) { at_root(b, 32 + 8) = 4; }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    AlignedBuffer b = encode(c.packet);
    // Each case is first checked to decode undamaged, so any later failure comes from the damage
    // alone.
    ASSERT_TRUE(decode_packet(b).ok());
    c.damage(b);
    auto r = decode_packet(b);
    EXPECT_FALSE(r.ok());
  }

  // Whole-buffer cases.
  AlignedBuffer short_buffer(143);
  // 143 bytes are one short of the root.
  EXPECT_FALSE(decode_packet(short_buffer).ok()) << "143 bytes";
  EXPECT_FALSE(decode_packet({}).ok()) << "empty";
  AlignedBuffer good = encode(one_of_each_kind()[16]);
  AlignedBuffer shifted(good.size() + 8);
  std::memcpy(shifted.data() + 8, good.data(), good.size());
  // The packet bytes start 8 bytes into a fresh buffer, so their address is 8 modulo 16 and the
  // decoder rejects them.
  auto misaligned = decode_packet(std::span<const std::uint8_t>(shifted.data() + 8, good.size()));
  ASSERT_FALSE(misaligned.ok()) << "8 modulo 16";
  // align_bytes returns a 16-aligned copy of the same bytes, and that copy decodes.
  EXPECT_TRUE(decode_packet(align_bytes(std::span<const std::uint8_t>(shifted.data() + 8, good.size()))).ok());
}

TEST(PacketCodec, WriterRefusesCountsBeyond32Bits) {
  // The data is empty, but a count of 2^32 cannot be written into the archive's 32-bit field.
  Packet p = Packet::of(K::RawDataf64{NetArray<double>{std::size_t{1} << 32, {}, 1}});
  auto r = encode_packet(p);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("does not fit"), std::string::npos) << r.error().message;
}

}  // namespace
