/*
 * Writes and reads the data payload header: the data id as four big-endian bytes, one element-type
 * byte, then a name field of kDataPayloadNameSize bytes from offset 5. The payload's data follows
 * the header. Writer and reader share these offsets.
 */
#include <nk_common/utf8.hpp>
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
  // A longer name is cut to the field size; a shorter one is zero-filled to the field's end, so
  // the reader's first NUL marks where it ends.
  const std::size_t n = std::min(name.size(), kDataPayloadNameSize);
  std::memcpy(out + 5, name.data(), n);
  std::memset(out + 5 + n, 0, kDataPayloadNameSize - n);
}

std::vector<std::uint8_t> build_data_payload(std::uint32_t data_id, std::uint8_t element_type, std::string_view name,
                                             std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out(kDataPayloadHeaderSize + data.size());
  write_data_payload_header(out.data(), data_id, element_type, name);
  // With empty data the payload is the header alone.
  if (!data.empty()) std::memcpy(out.data() + kDataPayloadHeaderSize, data.data(), data.size());
  return out;
}

std::string utf8_lossy(std::string_view bytes) { return nk::utf8_lossy(bytes); }

}  // namespace nk_sea::net

namespace nk_sea::client {

ParsedDataPayload parse_data_payload_header(std::span<const std::uint8_t, net::kDataPayloadHeaderSize> header) {
  ParsedDataPayload out;
  out.data_id = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) | (std::uint32_t{header[2]} << 8) |
                std::uint32_t{header[3]};
  out.element_type = variable_type_from(header[4]);
  const auto* name = reinterpret_cast<const char*>(header.data() + 5);
  // A name filling the whole field has no NUL and is taken in full.
  const void* nul = std::memchr(name, 0, net::kDataPayloadNameSize);
  const std::size_t name_len =
      nul == nullptr ? net::kDataPayloadNameSize : static_cast<std::size_t>(static_cast<const char*>(nul) - name);
  // Bytes that are not valid UTF-8 are replaced rather than failing the parse.
  out.name = net::utf8_lossy(std::string_view(name, name_len));
  return out;
}

nk::Result<ParsedDataPayload> parse_data_payload(std::span<const std::uint8_t> payload) {
  // A payload of exactly the header size parses with empty data.
  if (payload.size() < net::kDataPayloadHeaderSize) return nk::err("payload too short");
  ParsedDataPayload out = parse_data_payload_header(payload.first<net::kDataPayloadHeaderSize>());
  out.data = net::align_bytes(payload.subspan(net::kDataPayloadHeaderSize));
  return out;
}

}  // namespace nk_sea::client
