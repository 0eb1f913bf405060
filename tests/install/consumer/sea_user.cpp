// A C++ host of the installed nk_sea, with no network: it forms a key, archives a packet and reads it
// back inside a task of the runtime (which needs the Asio coroutine settings), and parses a Zenoh
// configuration (which needs the Rust binding and its system libraries at link time).
#include <nk_async/runtime.hpp>
#include <nk_common/result.hpp>
#include <nk_sea/net/keys.hpp>
#include <nk_sea/net/packet.hpp>
#include <nk_sea/network.hpp>
#include <nk_zenoh/zenoh.hpp>

#include <cstdio>
#include <string>

namespace {

using nk_sea::net::Packet;
using nk_sea::net::PacketKind;

nk::async::Task<nk::Result<std::string>> round_trip(Packet packet) {
  auto bytes = nk_sea::net::encode_packet(packet);
  if (!bytes) co_return bytes.error();
  auto back = nk_sea::net::decode_packet(bytes->bytes());
  if (!back) co_return back.error();
  if (!(*back == packet)) co_return nk::err("the packet read back differs from the one written");
  co_return back->kind.get_if<PacketKind::RequestVarSend>()->text;
}

int fail(const char* what, const nk::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.what().c_str());
  return 1;
}

}  // namespace

int main() {
  auto chunk = nk_sea::net::KeyChunk::from_ship_name("arm?1");
  if (!chunk) return fail("key chunk", chunk.error());
  const std::string key = nk_sea::net::data_key(7, *chunk);
  if (key != "nerok/7/data/arm_qmark_1") {
    std::fprintf(stderr, "data key: %s\n", key.c_str());
    return 1;
  }

  auto rt = nk::async::Runtime::create(1);
  if (!rt) return fail("runtime", rt.error());
  auto text = (*rt)->block_on(round_trip(Packet::of(PacketKind::RequestVarSend{"pose"})));
  if (!text) return fail("packet", text.error());

  auto config = nk::zenoh::Config::from_json5(nk_sea::network::local_client_config_text());
  if (!config) return fail("configuration", config.error());
  auto mode = config->get_json("mode");
  if (!mode) return fail("configuration mode", mode.error());

  std::printf("%s %s %s\n", key.c_str(), text->c_str(), mode->c_str());
  return 0;
}
