// nk::SharedBytes keeps value semantics although copies share their bytes: a change to one copy
// never shows in another, nor in the memory a borrowed value reads.
#include <nk_common/shared_bytes.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using nk::SharedBytes;

TEST(SharedBytes, CopiesShareUntilOneIsChanged) {
  struct Case {
    std::string name;
    std::function<void(SharedBytes&)> change;
    std::vector<std::uint8_t> expected;  // the changed copy afterwards
  };
  const std::vector<Case> cases = {
      {.name = "index", .change = [](SharedBytes& b) { b[1] = 9; }, .expected = {1, 9, 3}},
      {.name = "data", .change = [](SharedBytes& b) { b.data()[0] = 7; }, .expected = {7, 2, 3}},
      {.name = "begin", .change = [](SharedBytes& b) { *b.begin() = 5; }, .expected = {5, 2, 3}},
      {.name = "resize", .change = [](SharedBytes& b) { b.resize(4, 8); }, .expected = {1, 2, 3, 8}},
      {.name = "push_back", .change = [](SharedBytes& b) { b.push_back(4); }, .expected = {1, 2, 3, 4}},
      {.name = "assign", .change = [](SharedBytes& b) { b.assign(2, 6); }, .expected = {6, 6}},
      {.name = "clear", .change = [](SharedBytes& b) { b.clear(); }, .expected = {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SharedBytes original(std::vector<std::uint8_t>{1, 2, 3});
    SharedBytes copy = original;
    EXPECT_TRUE(copy.shares_with(original));
    c.change(copy);
    EXPECT_EQ(copy, SharedBytes(c.expected));
    EXPECT_EQ(original, SharedBytes({1, 2, 3}));
    EXPECT_FALSE(copy.shares_with(original));
  }
}

TEST(SharedBytes, ABorrowedValueKeepsItsOwnerAndNeverWritesIntoIt) {
  auto owner = std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0, 1, 2, 3, 4});
  std::weak_ptr<std::vector<std::uint8_t>> watch = owner;
  SharedBytes borrowed = SharedBytes::borrowed(owner, std::span(*owner).subspan(1, 3));
  const auto* read_at = std::as_const(borrowed).data();
  owner.reset();
  ASSERT_FALSE(watch.expired());  // the borrowed value keeps the memory it reads
  EXPECT_EQ(borrowed, SharedBytes({1, 2, 3}));
  borrowed[0] = 9;
  EXPECT_EQ(borrowed, SharedBytes({9, 2, 3}));
  EXPECT_TRUE(watch.expired());  // the change took a copy, so nothing holds the owner any more
  (void)read_at;
}

TEST(SharedBytes, AMovedFromValueIsEmptyAndTheOnlyHolderChangesInPlace) {
  SharedBytes a(std::vector<std::uint8_t>(100, 1));
  SharedBytes b = std::move(a);
  EXPECT_TRUE(a.empty());  // what a move leaves is part of the contract
  EXPECT_EQ(a.data(), nullptr);
  const auto* before = std::as_const(b).data();
  b[0] = 2;  // nobody else holds it: no copy
  EXPECT_EQ(std::as_const(b).data(), before);
}

}  // namespace
