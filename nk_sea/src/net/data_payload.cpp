#include <nk_sea/net/align.hpp>
#include <nk_sea/net/data_payload.hpp>

#include <algorithm>
#include <cstring>

namespace nk_sea::net {

void write_data_payload_header(std::uint8_t* out, std::uint32_t data_id, std::uint8_t element_type,
                               std::string_view name) noexcept {
  out[0] = static_cast<std::uint8_t>(data_id >> 24);
  out[1] = static_cast<std::uint8_t>(data_id >> 16);
  out[2] = static_cast<std::uint8_t>(data_id >> 8);
  out[3] = static_cast<std::uint8_t>(data_id);
  out[4] = element_type;
  const std::size_t n = std::min(name.size(), kDataPayloadNameSize);
  std::memcpy(out + 5, name.data(), n);
  std::memset(out + 5 + n, 0, kDataPayloadNameSize - n);
}

std::vector<std::uint8_t> build_data_payload(std::uint32_t data_id, std::uint8_t element_type, std::string_view name,
                                             std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out(kDataPayloadHeaderSize + data.size());
  write_data_payload_header(out.data(), data_id, element_type, name);
  if (!data.empty()) std::memcpy(out.data() + kDataPayloadHeaderSize, data.data(), data.size());
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    // Length of the longest prefix that could still start a valid sequence: that prefix is
    // one invalid sequence and becomes one replacement character.
    std::size_t good = len == 0 ? 0 : 1;
    if (len != 0 && i + 1 < n && p[i + 1] >= lo && p[i + 1] <= hi) {
      good = 2;
      while (good < len && i + good < n && (p[i + good] & 0xC0) == 0x80) ++good;
    }
    if (len != 0 && good == len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += kReplacement;
      i += std::max<std::size_t>(good, 1);
    }
  }
  return out;
}

}  // namespace nk_sea::net

namespace nk_sea::client {

nk::Result<ParsedDataPayload> parse_data_payload(std::span<const std::uint8_t> payload) {
  if (payload.size() < net::kDataPayloadHeaderSize) return nk::err("payload too short");
  ParsedDataPayload out;
  out.data_id = (std::uint32_t{payload[0]} << 24) | (std::uint32_t{payload[1]} << 16) |
                (std::uint32_t{payload[2]} << 8) | std::uint32_t{payload[3]};
  out.element_type = variable_type_from(payload[4]);
  const auto* name = reinterpret_cast<const char*>(payload.data() + 5);
  const void* nul = std::memchr(name, 0, net::kDataPayloadNameSize);
  const std::size_t name_len =
      nul == nullptr ? net::kDataPayloadNameSize : static_cast<std::size_t>(static_cast<const char*>(nul) - name);
  out.name = net::utf8_lossy(std::string_view(name, name_len));
  out.data = net::align_bytes(payload.subspan(net::kDataPayloadHeaderSize));
  return out;
}

}  // namespace nk_sea::client
