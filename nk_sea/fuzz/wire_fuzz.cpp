// Feeds arbitrary bytes to the readers of peer input: the packet decoder, the data-payload parser
// and the NetArray validator of each element type. The first byte picks the reader. Inputs are
// copied into an allocation of exactly their size, so any read past the end is caught by ASan.
#include <nk_sea/net/data_payload.hpp>
#include <nk_sea/net/net_array.hpp>
#include <nk_sea/net/packet.hpp>
#include <nk_testing/exact_copy.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using namespace nk_sea;
using namespace nk_sea::net;
using nk_testing::ExactCopy;

bool same(const nk_archive::AlignedBuffer& a, const nk_archive::AlignedBuffer& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// A packet that decodes must encode again, and that encoding must decode to the same bytes.
void packet(std::span<const std::uint8_t> bytes) {
  auto p = decode_packet(bytes);
  if (!p.ok()) return;
  auto view = access_packet(bytes);
  if (!view.ok() || view->get<&Packet::kind>().tag() != p->kind.tag()) std::abort();
  auto first = encode_packet(*p);
  if (!first.ok()) std::abort();
  auto again = decode_packet(*first);
  if (!again.ok()) std::abort();
  auto second = encode_packet(*again);
  if (!second.ok() || !same(*first, *second)) std::abort();
}

template <class T>
void net_array(std::span<const std::uint8_t> bytes) {
  auto view = nk_archive::access<NetArray<T>>(bytes);
  if (!view.ok()) return;
  NetArray<T> a = view->decode();
  if (a.data.size() != view->template get<&NetArray<T>::data>().size()) std::abort();
  (void)a.to_matrix();
}

void payload(std::span<const std::uint8_t> bytes) {
  auto p = client::parse_data_payload(bytes);
  if (!p.ok()) {
    if (bytes.size() >= kDataPayloadHeaderSize) std::abort();
    return;
  }
  // The data part was copied into its own aligned buffer; read it as every element type.
  ExactCopy data(p->data.data(), p->data.size());
  net_array<double>(data.bytes());
  net_array<float>(data.bytes());
  net_array<std::int32_t>(data.bytes());
  net_array<std::uint8_t>(data.bytes());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const ExactCopy input(data + 1, size - 1);
  switch (mode % 3) {
    case 0:
      packet(input.bytes());
      break;
    case 1:
      payload(input.bytes());
      break;
    default:
      net_array<double>(input.bytes());
      net_array<std::uint8_t>(input.bytes());
      break;
  }
  return 0;
}
