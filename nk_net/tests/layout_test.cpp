// Archived layouts of the recorded-message and routing-plan types, their checks, and the rule
// table's ship selection.
#include <nk_net/bag_msg.hpp>
#include <nk_net/rules.hpp>

#include <gtest/gtest.h>

namespace {

using nk_archive::Archive;
using nk_archive::VariantArm;
using namespace nk_net;

// Two 8-byte integers: 16 bytes at alignment 8.
static_assert(Archive<QosTime>::size == 16 && Archive<QosTime>::align == 8);
static_assert(Archive<QosProfile>::size == 96 && Archive<QosProfile>::align == 8);
// Traced: history takes 8 bytes, depth 4 at 8, strings of 8 at 12 and 20, then padding from 28 to
// 32 so deadline is 8-aligned; the flag at 88 rounds the size up to 96.
static_assert(Archive<QosProfile>::offset_of<&QosProfile::depth> == 8 &&
              Archive<QosProfile>::offset_of<&QosProfile::reliability> == 12 &&
              Archive<QosProfile>::offset_of<&QosProfile::durability> == 20 &&
              Archive<QosProfile>::offset_of<&QosProfile::deadline> == 32 &&
              Archive<QosProfile>::offset_of<&QosProfile::lifespan> == 48 &&
              Archive<QosProfile>::offset_of<&QosProfile::liveliness> == 64 &&
              Archive<QosProfile>::offset_of<&QosProfile::liveliness_lease_duration> == 72 &&
              Archive<QosProfile>::offset_of<&QosProfile::avoid_ros_namespace_conventions> == 88);
// Tag at 0 and the profile arm padded to 8: 8 + 96 = 104.
static_assert(Archive<Qos>::size == 104 && Archive<Qos>::align == 8 && VariantArm<QosProfile>::offset == 8);

static_assert(Archive<SensorTypeMapped>::size == 712 && Archive<SensorTypeMapped>::align == 8);
// Arms start at 4, right after the tag, or at 8 when they need 8-byte alignment.
static_assert(VariantArm<SensorTypeMapped::PointCloud2>::offset == 4 &&
              VariantArm<SensorTypeMapped::Imu>::offset == 8 && VariantArm<SensorTypeMapped::Odometry>::offset == 8 &&
              VariantArm<SensorTypeMapped::Clock>::offset == 4 &&
              VariantArm<SensorTypeMapped::Any>::offset_of<&SensorTypeMapped::Any::bytes> == 4);

static_assert(Archive<BagMsg>::size == 856 && Archive<BagMsg>::align == 8);
// Traced: data at 32 plus its 712 bytes puts the qos optional at 744, whose Qos value at 752 plus
// 104 bytes ends at 856.
static_assert(Archive<BagMsg>::offset_of<&BagMsg::msg_type> == 8 && Archive<BagMsg>::offset_of<&BagMsg::extra> == 16 &&
              Archive<BagMsg>::offset_of<&BagMsg::data> == 32 && Archive<BagMsg>::offset_of<&BagMsg::qos> == 744 &&
              Archive<std::optional<Qos>>::value_offset == 8);

// A 4-byte tag with arms at 4; Shoot's 8-byte target list and 4-byte route id end at 16.
static_assert(Archive<ActionPlan>::size == 16 && Archive<ActionPlan>::align == 4);
static_assert(VariantArm<ActionPlan::Shoot>::offset_of<&ActionPlan::Shoot::targets> == 4 &&
              VariantArm<ActionPlan::Shoot>::offset_of<&ActionPlan::Shoot::route_id> == 12 &&
              VariantArm<ActionPlan::Catch>::offset_of<&ActionPlan::Catch::source> == 4 &&
              VariantArm<ActionPlan::Catch>::offset_of<&ActionPlan::Catch::route_id> == 12);
// The ship string fills 0 to 7, the plan's tag sits at 8 and its ActionPlan at 12, so 12 + 16 =
// 28.
static_assert(Archive<VariableHuman>::size == 28 && Archive<VariableHuman>::offset_of<&VariableHuman::plan> == 8 &&
              Archive<std::optional<ActionPlan>>::value_offset == 4);

BagMsg imu_msg() {
  BagMsg m;
  m.topic = "/imu/data_raw";
  m.msg_type = "sensor_msgs/msg/Imu";
  SensorTypeMapped::Imu imu;
  imu.header.frame_id = "imu_link";
  imu.linear_acceleration.z = 9.81;
  m.data = imu;
  return m;
}

TEST(BagMsgLayout, AbsentQosIsZeroTagAndZeroBytes) {
  auto b = nk_archive::to_bytes(imu_msg());
  ASSERT_TRUE(b.ok());
  // The root record is the buffer's last 856 bytes.
  const std::uint8_t* root = b->data() + b->size() - 856;
  // An absent qos leaves its tag and all 112 bytes from it to the end zero.
  for (int i = 744; i < 856; ++i) ASSERT_EQ(root[i], 0) << i;
  // Imu is the content variant's second arm.
  EXPECT_EQ(root[32], 1);  // Imu tag
}

TEST(BagMsgLayout, FullMessageRoundTrips) {
  BagMsg m = imu_msg();
  m.extra = "recorded on the test rig";
  QosProfile p;
  p.history = "keep_last";
  p.depth = 10;
  p.reliability = "reliable";
  p.durability = "transient_local";
  p.deadline = {1, -2};
  p.liveliness = "automatic";
  p.avoid_ros_namespace_conventions = true;
  m.qos = Qos(p);
  auto b = nk_archive::to_bytes(m);
  ASSERT_TRUE(b.ok());
  auto back = nk_archive::from_bytes<BagMsg>(*b);
  ASSERT_TRUE(back.ok()) << back.error().message;
  // Negative nanoseconds and each optional set here must survive; the unchecked view then reads
  // fields in place.
  EXPECT_EQ(*back, m);
  auto view = nk_archive::access_unchecked<BagMsg>(*b);
  EXPECT_EQ(view.get<&BagMsg::topic>(), "/imu/data_raw");
  EXPECT_TRUE(view.get<&BagMsg::data>().is<SensorTypeMapped::Imu>());
}

TEST(BagMsgLayout, OutOfRangeTagsFail) {
  struct Case {
    const char* what;
    std::size_t offset;  // within the BagMsg root
    std::uint8_t value;
  };
  BagMsg m = imu_msg();
  // A present qos makes its inner tag at 752 checked too.
  m.qos = Qos(Qos::Preset1{});
  auto good = nk_archive::to_bytes(m);
  ASSERT_TRUE(good.ok());
  ASSERT_TRUE(nk_archive::access<BagMsg>(*good).ok());
  // Each value is one past the last valid one: five content arms, optional tags 0 or 1, three Qos
  // arms; each case changes a fresh copy of the good buffer.
  for (Case c : {Case{"content tag 5", 32, 5}, Case{"extra tag 2", 16, 2}, Case{"qos optional tag 2", 744, 2},
                 Case{"qos tag 3", 752, 3}}) {
    auto bad = nk_archive::AlignedBuffer::copy_of(*good);
    bad.data()[bad.size() - 856 + c.offset] = c.value;
    EXPECT_FALSE(nk_archive::access<BagMsg>(bad).ok()) << c.what;
  }
}

TEST(ActionPlanLayout, ShootWithNoTargetsIsValid) {
  VariableHuman h{"rat1", ActionPlan(ActionPlan::Shoot{{}, 42})};
  auto b = nk_archive::to_bytes(h);
  ASSERT_TRUE(b.ok());
  const std::uint8_t* root = b->data() + b->size() - 28;
  // Tag 1 at 8 marks the plan present; the empty target list starts at 16 = 12 + 4, so its count
  // word is at 20.
  EXPECT_EQ(root[8], 1);
  EXPECT_EQ(root[12], 1);                                      // Shoot
  EXPECT_EQ(nk_archive::load<std::uint32_t>(root + 20), 0u);   // list count
  EXPECT_EQ(nk_archive::load<std::uint32_t>(root + 24), 42u);  // route id
  auto back = nk_archive::from_bytes<VariableHuman>(*b);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, h);
}

TEST(Rules, AllShipsForVarNamesEachShipOnce) {
  Rules r;
  r.variables["pose"] = {
      {"rat1", ActionPlan(ActionPlan::Shoot{{"rat2", "rat3"}, 1})},
      {"rat2", ActionPlan(ActionPlan::Catch{"rat1", 1})},
      {"rat4", std::nullopt},
  };
  // rat2 and rat1 each appear twice in the rule but once here, in first-seen order; rat4 counts
  // without a plan.
  EXPECT_EQ(r.all_ships_for_var("pose"), (std::vector<std::string>{"rat1", "rat2", "rat3", "rat4"}));
  // Unknown variable: empty list.
  EXPECT_TRUE(r.all_ships_for_var("missing").empty());
}

}  // namespace
