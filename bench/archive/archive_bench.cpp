// Archive costs: validating a NetArray<f64> in one buffer and through a copy function (constant in
// its length, since numbers are not walked), writing one against a plain memcpy of the same bytes,
// and packet round trips.
//
//   archive_bench --benchmark_filter='NetArray|Memcpy'
#include <nk_sea/net/net_array.hpp>
#include <nk_sea/net/packet.hpp>
#include <nk_sea/net/padding.hpp>

#include <benchmark/benchmark.h>

#include <cstring>
#include <numeric>
#include <span>

namespace {

using namespace nk_sea;
using namespace nk_sea::net;

NetArray<double> make_array(std::int64_t n) {
  NetArray<double> a;
  a.rows = static_cast<std::size_t>(n);
  a.cols = 1;
  a.data.resize(a.rows);
  std::iota(a.data.begin(), a.data.end(), 0.5);
  return a;
}

void ValidateNetArrayF64(benchmark::State& state) {
  auto bytes = nk_archive::to_bytes(make_array(state.range(0)));
  for (auto _ : state) {
    auto view = nk_archive::access<NetArray<double>>(*bytes);
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(ValidateNetArrayF64)->Arg(1000)->Arg(100000)->Arg(10000000);

// The same through a copy function, as bytes kept in pieces are validated: the root is copied out.
void ValidateNetArrayF64Copied(benchmark::State& state) {
  auto bytes = nk_archive::to_bytes(make_array(state.range(0)));
  const std::uint8_t* base = bytes->data();
  const std::uint64_t size = bytes->size();
  for (auto _ : state) {
    auto root =
        nk_archive::validate_copied<NetArray<double>>(size, [&](std::uint64_t pos, std::span<std::uint8_t> out) {
          if (pos > size || out.size() > size - pos) return false;
          std::memcpy(out.data(), base + pos, out.size());
          return true;
        });
    benchmark::DoNotOptimize(root);
  }
}
BENCHMARK(ValidateNetArrayF64Copied)->Arg(1000)->Arg(10000000);

// Writing into a writer whose buffer is reused, against memcpy into a reused buffer.
void WriteNetArrayF64(benchmark::State& state) {
  const auto a = make_array(state.range(0));
  nk_archive::Writer w;
  for (auto _ : state) {
    auto r = w.write(a);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 8);
}
BENCHMARK(WriteNetArrayF64)->Arg(1000)->Arg(100000)->Arg(10000000);

void MemcpyF64(benchmark::State& state) {
  const auto a = make_array(state.range(0));
  nk_archive::AlignedBuffer dst(a.data.size() * 8);
  for (auto _ : state) {
    std::memcpy(dst.data(), a.data.data(), a.data.size() * 8);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 8);
}
BENCHMARK(MemcpyF64)->Arg(1000)->Arg(100000)->Arg(10000000);

// Writing into a fresh buffer each time, against allocating and copying.
void WriteNetArrayF64Fresh(benchmark::State& state) {
  const auto a = make_array(state.range(0));
  for (auto _ : state) {
    auto r = nk_archive::to_bytes(a);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 8);
}
BENCHMARK(WriteNetArrayF64Fresh)->Arg(1000)->Arg(100000)->Arg(10000000);

void MemcpyF64Fresh(benchmark::State& state) {
  const auto a = make_array(state.range(0));
  for (auto _ : state) {
    nk_archive::AlignedBuffer dst;
    dst.reserve(a.data.size() * 8);
    std::memcpy(dst.grow_uninit(a.data.size() * 8), a.data.data(), a.data.size() * 8);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 8);
}
BENCHMARK(MemcpyF64Fresh)->Arg(1000)->Arg(100000)->Arg(10000000);

Packet join_request() {
  return Packet{net::Header::join_request(),
                PacketKind::JoinRequest{Sea::pad_ship_kind_name(ShipKind::Rat("rat1")), false, 0, Qos{}, 800}};
}

void EncodeJoinRequest(benchmark::State& state) {
  const Packet p = join_request();
  for (auto _ : state) {
    auto b = encode_packet(p);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(EncodeJoinRequest);

void DecodeJoinRequest(benchmark::State& state) {
  auto b = encode_packet(join_request());
  for (auto _ : state) {
    auto p = decode_packet(*b);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(DecodeJoinRequest);

}  // namespace

BENCHMARK_MAIN();
