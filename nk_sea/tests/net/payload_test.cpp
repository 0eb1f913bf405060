// Data payload header, its parsing, the domain id, key building and name padding.
#include <nk_log/log.hpp>
#include <nk_sea/net/data_payload.hpp>
#include <nk_sea/net/keys.hpp>
#include <nk_sea/net/net_array.hpp>
#include <nk_sea/net/padding.hpp>

#include <gtest/gtest.h>
#include <nk_testing/log_capture.hpp>

#include <cstdlib>

namespace {

using namespace nk_sea;
using namespace nk_sea::net;

// Every log line of this test process.
nk_testing::LogCapture& capture() { return nk_testing::LogCapture::install(); }

// Views the vector's bytes without copying, so a test keeps ownership of the buffer the parser
// reads.
std::span<const std::uint8_t> as_bytes(const std::vector<std::uint8_t>& v) { return {v.data(), v.size()}; }

// The header is 69 bytes: a four-byte big-endian id, one type-code byte, and a 64-byte name field,
// followed by the data bytes unchanged.
TEST(DataPayload, HeaderBytes) {
  const std::vector<std::uint8_t> data{0xAA, 0xBB};
  auto p = build_data_payload(1, 4, "abc", data);
  // 69 header bytes plus the two data bytes gives 71.
  ASSERT_EQ(p.size(), 69u + 2);
  // Id 1 is written most significant byte first as 0,0,0,1, then the type code 4.
  EXPECT_EQ((std::vector<std::uint8_t>(p.begin(), p.begin() + 5)), (std::vector<std::uint8_t>{0, 0, 0, 1, 4}));
  EXPECT_EQ(p[5], 'a');
  EXPECT_EQ(p[7], 'c');
  // The name "abc" takes offsets 5 to 7; offsets 8 to 68 of the name field are zero-filled.
  for (int i = 8; i < 69; ++i) EXPECT_EQ(p[i], 0) << i;
  EXPECT_EQ(p[69], 0xAA);
  EXPECT_EQ(p[70], 0xBB);

  // A name of 64 bytes or more fills the field without a terminator; longer ones are cut.
  auto long_name = build_data_payload(0x01020304, 3, std::string(70, 'n'), {});
  ASSERT_EQ(long_name.size(), 69u);
  // The id 0x01020304 comes out as 1,2,3,4, so the first byte is 1 and the fourth is 4.
  EXPECT_EQ(long_name[0], 1);
  EXPECT_EQ(long_name[3], 4);
  // Only 64 of the 70 bytes fit, filling offsets 5 to 68 with no zero after them.
  for (int i = 5; i < 69; ++i) EXPECT_EQ(long_name[i], 'n') << i;
}

TEST(DataPayload, ParseCases) {
  // Zero-extends a header prefix to `total` bytes, so a case lists only its meaningful bytes.
  auto with_header = [](std::vector<std::uint8_t> head, std::size_t total) {
    head.resize(total, 0);
    return head;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> payload;
    std::uint32_t id;
    VariableType type;
    std::string name;
  };
  // The type codes used below map as 1 to U8, 2 to I32, 3 to F32, 4 to F64 and 7 to Untyped.
  std::vector<Case> cases = {
      {"exactly the header", with_header({0, 0, 0, 1, 4, 'a', 'b', 'c'}, 69), 1, VariableType::F64, "abc"},
      {"little-endian looking id", with_header({1, 0, 0, 0, 2}, 69), 1u << 24, VariableType::I32, ""},
      {"type code 7", with_header({0, 0, 0, 9, 7, 'x'}, 69), 9, VariableType::Untyped, "x"},
      {"NUL in the middle", with_header({0, 0, 0, 0, 1, 'a', 'b', 0, 'c'}, 69), 0, VariableType::U8, "ab"},
      {"name cut inside a character",
       [] {
         // Sixty-three bytes plus a two-byte UTF-8 sequence make 65 bytes, so the 64-byte field
         // keeps only the lead byte, which parsing replaces with the three-byte replacement
         // sequence.
         std::vector<std::uint8_t> p = build_data_payload(5, 3, std::string(63, 'e') + "\xC3\xA9", {});
         return p;
       }(),
       5, VariableType::F32, std::string(63, 'e') + "\xEF\xBF\xBD"},
      {"70-byte name arrives as 64", build_data_payload(2, 1, std::string(64, 'k') + "extra_", {}), 2, VariableType::U8,
       std::string(64, 'k')},
  };
  // Every payload here is exactly 69 bytes, so each parsed data part must be empty.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = client::parse_data_payload(as_bytes(c.payload));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->data_id, c.id);
    EXPECT_EQ(r->element_type, c.type);
    EXPECT_EQ(r->name, c.name);
    EXPECT_TRUE(r->data.empty());
  }

  // One byte fewer than the header is refused with an error rather than read past the end.
  auto short_one = client::parse_data_payload(std::vector<std::uint8_t>(68, 0));
  ASSERT_FALSE(short_one.ok());
  EXPECT_EQ(short_one.error().message, "payload too short");
}

// Round-trips an archived array through the payload and checks that the parsed data part sits at a
// 16-byte-aligned address.
TEST(DataPayload, DataPartIsCopiedAlignedAndValidatesAsNetArray) {
  NetArray<double> a{2, {1, 2, 3, 4}, 2};
  auto archived = nk_archive::to_bytes(a);
  ASSERT_TRUE(archived.ok());
  auto payload = build_data_payload(42, 4, "pose", archived->bytes());
  auto parsed = client::parse_data_payload(as_bytes(payload));
  ASSERT_TRUE(parsed.ok());
  // The archive reader needs this alignment; the check that ends the test shows that reading the
  // bytes in place fails.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(parsed->data.data()) % 16, 0u);
  auto back = nk_archive::from_bytes<NetArray<double>>(parsed->data);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, a);
  // The same bytes read in place from offset 69 of the payload are misaligned.
  EXPECT_FALSE(nk_archive::access<NetArray<double>>(std::span(payload).subspan(69)).ok());
}

// An invalid or incomplete byte sequence becomes the replacement sequence, and valid UTF-8 passes
// through unchanged.
TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
  EXPECT_EQ(utf8_lossy("plain"), "plain");
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  // Two bytes of a three-byte sequence give a single replacement, not one per byte.
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");                              // truncated 3-byte sequence
  EXPECT_EQ(utf8_lossy("\xE2\x82\xAC"), "\xE2\x82\xAC");                          // euro sign
  // The encoded surrogate is not valid UTF-8 and gives one replacement for each of its three
  // bytes.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

// Saves NEROK_DOMAIN_ID before each test and restores or removes it afterwards, so the cases below
// leave the process environment as they found it.
class DomainId : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("NEROK_DOMAIN_ID");
    if (old != nullptr) saved_ = old;
    // Discards log lines captured so far, so that each case sees only what get_domain_id logs.
    capture().take();
  }
  void TearDown() override {
    if (saved_) {
      setenv("NEROK_DOMAIN_ID", saved_->c_str(), 1);
    } else {
      unsetenv("NEROK_DOMAIN_ID");
    }
  }
  std::optional<std::string> saved_;
};

// Only ASCII decimal digits with at most one leading '+' and a value up to 65535 are accepted; any
// other value logs the warning once and gives 0.
TEST_F(DomainId, FromEnvironment) {
  const std::string warn = "WARN nk_sea::net: Invalid NEROK_DOMAIN_ID, selecting default 0";
  struct Case {
    std::optional<std::string> value;
    std::uint16_t id;
    bool warns;
  };
  // A value that is not UTF-8 counts as unset and gives 0 without a warning, while an empty value
  // warns.
  std::vector<Case> cases = {
      {std::nullopt, 0, false},
      {"\xFF\xFE", 0, false},
      {"42", 42, false},
      {"+42", 42, false},
      {"0042", 42, false},
      {"65535", 65535, false},
      {"", 0, true},
      {"+", 0, true},
      {"-0", 0, true},
      {" 7", 0, true},
      {"7 ", 0, true},
      {"65536", 0, true},
      {"++1", 0, true},
      {"99999999999999999999", 0, true},
      {"-1", 0, true},
      {"4294967338", 0, true},            // 2^32 + 42: a 32-bit wrap would give 42
      {"18446744073709551658", 0, true},  // 2^64 + 42
      {"\t7", 0, true},
      {"7\n", 0, true},
      {"7\x01", 0, true},
      {"0x2A", 0, true},
      {"4e1", 0, true},
      {"\"42\"", 0, true},
      {"\u0664\u0662", 0, true},  // Arabic-Indic digits four, two
      {"\uFF14\uFF12", 0, true},  // full-width digits
      {std::string(64 * 1024, '0') + "7", 7, false},
      {std::string(64 * 1024, '9'), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    if (c.value) {
      setenv("NEROK_DOMAIN_ID", c.value->c_str(), 1);
    } else {
      unsetenv("NEROK_DOMAIN_ID");
    }
    EXPECT_EQ(get_domain_id(), c.id);
    // take_text returns and clears the lines since the last take, so each case checks only its
    // own.
    auto lines = capture().take_text();
    if (c.warns) {
      EXPECT_EQ(lines, std::vector<std::string>{warn});
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

// '#' becomes "_hash_" and '?' becomes "_qmark_" wherever they appear; '/' is kept.
TEST(Keys, SanitizeKey) {
  EXPECT_EQ(sanitize_key("a#b?c"), "a_hash_b_qmark_c");
  EXPECT_EQ(sanitize_key("a/b"), "a/b");
  EXPECT_EQ(sanitize_key("#nerok"), "_hash_nerok");
  EXPECT_EQ(sanitize_key("??"), "_qmark__qmark_");
}

// from_ship_name sanitizes the name, so "#nerok?x" turns into the chunk "_hash_nerok_qmark_x".
TEST(Keys, TemplatesWithASafeName) {
  auto rat1 = KeyChunk::from_ship_name("rat1");
  ASSERT_TRUE(rat1.ok());
  EXPECT_EQ(client_heartbeat_key(7, *rat1), "nerok/7/heartbeat/clients/rat1/coord");
  EXPECT_EQ(join_key(0), "nerok/0/coord/join");
  EXPECT_EQ(client_to_coord_key(12, *rat1), "nerok/12/clients/rat1/coord");
  EXPECT_EQ(coord_to_client_key(65535, *rat1), "nerok/65535/coord/clients/rat1");
  EXPECT_EQ(data_key(3, *rat1), "nerok/3/data/rat1");
  EXPECT_EQ(ping_key(3, *rat1), "nerok/3/heartbeat/rat1");
  auto odd = KeyChunk::from_ship_name("#nerok?x");
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(data_key(1, *odd), "nerok/1/data/_hash_nerok_qmark_x");
}

// Each refusal message must contain both "cannot form a key" and the case's reason.
TEST(Keys, NamesThatCannotFormOneChunkAreRefused) {
  struct Case {
    std::string name;
    const char* reason;
  };
  // A padded name always ends in '#', so padded names cannot become chunks.
  for (const Case& c : {Case{"", "empty"}, Case{"a/b", "'/'"}, Case{"rat*", "'*'"}, Case{"$x", "'$'"},
                        Case{"rat1#", "ends in '#'"}, Case{Sea::pad_string("rat1"), "ends in '#'"}}) {
    SCOPED_TRACE(c.name);
    auto r = KeyChunk::from_ship_name(c.name);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("cannot form a key"), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find(c.reason), std::string::npos) << r.error().message;
  }
}

// Pads with '#' up to 64 bytes, counted in bytes and not in characters; a name of 64 bytes or more
// is returned unchanged.
TEST(Padding, PadString) {
  EXPECT_EQ(Sea::pad_string("rat1"), "rat1" + std::string(60, '#'));
  EXPECT_EQ(Sea::pad_string(std::string(64, 'x')), std::string(64, 'x'));
  EXPECT_EQ(Sea::pad_string(std::string(70, 'x')), std::string(70, 'x'));
  EXPECT_EQ(Sea::pad_string("h\xC3\xA9"), "h\xC3\xA9" + std::string(61, '#'));  // 3 bytes, 2 characters
  EXPECT_EQ(Sea::pad_string(""), std::string(64, '#'));
}

// Strips every trailing '#', so a name that itself ends in '#' loses it; a '#' in the middle
// stays.
TEST(Padding, ReversePadding) {
  EXPECT_EQ(Sea::reverse_padding("abc###"), "abc");
  EXPECT_EQ(Sea::reverse_padding(Sea::pad_string("#nerok")), "#nerok");
  EXPECT_EQ(Sea::reverse_padding(Sea::pad_string("a#")), "a");  // the name's own '#' goes too
  EXPECT_EQ(Sea::reverse_padding("####"), "");
  EXPECT_EQ(Sea::reverse_padding("a#b"), "a#b");
  EXPECT_EQ(Sea::unpad_ship_kind_name(Sea::pad_ship_kind_name(ShipKind::Wind("w"))), ShipKind::Wind("w"));
  EXPECT_EQ(Sea::pad_ship_kind_name(ShipKind::Wind("w")).name.size(), 64u);
}

}  // namespace
