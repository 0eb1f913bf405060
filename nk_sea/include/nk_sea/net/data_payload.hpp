// The data payload between ships: a 69-byte header (big-endian data id, element type code,
// 64-byte NUL-padded variable name) followed by the archived NetArray.
#pragma once

#include <nk_archive/buffer.hpp>
#include <nk_common/result.hpp>
#include <nk_sea/sea.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nk_sea::net {

inline constexpr std::size_t kDataPayloadHeaderSize = 69;
inline constexpr std::size_t kDataPayloadNameSize = 64;

// Fills the 69 header bytes at `out`; the name is cut after 64 bytes and NUL-padded.
void write_data_payload_header(std::uint8_t* out, std::uint32_t data_id, std::uint8_t element_type,
                               std::string_view name) noexcept;
// The whole payload in one allocation of its final size.
std::vector<std::uint8_t> build_data_payload(std::uint32_t data_id, std::uint8_t element_type, std::string_view name,
                                             std::span<const std::uint8_t> data);

// UTF-8 decoding that replaces each invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace nk_sea::net

namespace nk_sea::client {

// One received payload, taken apart. The data part is copied once into aligned memory and not
// validated: the catch validates it as the element type it asks for.
struct ParsedDataPayload {
  std::uint32_t data_id = 0;
  VariableType element_type = VariableType::Untyped;
  std::string name;
  nk_archive::AlignedBuffer data;
};

// Fails with "payload too short" below 69 bytes.
nk::Result<ParsedDataPayload> parse_data_payload(std::span<const std::uint8_t> payload);
// Everything but the data part, from the 69 header bytes.
ParsedDataPayload parse_data_payload_header(std::span<const std::uint8_t, net::kDataPayloadHeaderSize> header);

}  // namespace nk_sea::client
