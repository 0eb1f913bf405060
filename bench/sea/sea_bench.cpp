// Two ships in two processes on loopback (multicast scouting off): the cost of a variable exchange
// against the binding's raw query carrying the same bytes, and the memory it takes.
//
//   nk_sea_bench [--quick]
//
// The driver starts itself again as a second process that runs a router standing in
// for the coordinator (it answers each JoinRequest with a Welcome and sends nothing else, so no
// link watchdog is armed) and ship "b", which catches every data id from 1 on in a loop; b's own
// session also answers raw queries on nk/bench/raw with 0x00, as its data responder does. The
// driver starts ship "a", connected to the router and directly to b, so a shoot and a raw query
// take the same path, and prints
//   P1   throughput of Reliable shoots of a 1 MiB f64 matrix (the shoot returns on b's
//        acknowledgement, sent after the sample is stored where b's waiting catch takes it)
//        against raw queries of the same payload bytes; goal: ratio >= 0.8;
//   P2a  median latency of the same for a 1x1 matrix against one raw query round trip; goal <= 1.5;
//   P3   median latency of that 1x1 shoot while another thread of the process shoots 4 MiB matrices
//        back to back, as a multiple of the same shoot alone, against the same for raw queries;
// each in rounds that alternate shoots with raw queries (the same count and payload), printed as
// median and range over the rounds of each side and of the ratio taken within a round. Both sides
// query with the same settings (congestion control Block, consolidation None, priority DataLow for
// a payload of 64 KiB or more and Data below); the raw query copies the caller's bytes once, as a
// shoot archives them once.
//   memory  peak RSS of each process above its idle RSS during one 16 MiB exchange, as a multiple
//        of the payload (goal <= 4), and RSS growth over 10,000 small exchanges, then over as many
//        raw queries, then, once their time-outs have passed, over 10,000 exchanges more (goal:
//        none). The messaging layer keeps a timer per query until the query's time-out (10 s) even
//        when answered, so the first two windows also hold the rise to the level that rate of
//        queries keeps alive; the last, which reuses that memory, shows a leak.
// Commands and answers travel over two pipes; the second process is stopped by its id at the end.
#include <nk_archive/archive.hpp>
#include <nk_async/nk_async.hpp>
#include <nk_sea/net/data_payload.hpp>
#include <nk_sea/net/keys.hpp>
#include <nk_sea/net/large.hpp>
#include <nk_sea/net/packet.hpp>
#include <nk_sea/net/padding.hpp>
#include <nk_sea/ship/ship.hpp>
#include <nk_testing/port.hpp>
#include <nk_zenoh/zenoh.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace nk_sea;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& what) {
  std::fflush(stdout);
  std::fprintf(stderr, "nk_sea_bench: %s\n", what.c_str());
  std::_Exit(1);
}

nk::zenoh::Config config(const std::string& text) {
  auto c = nk::zenoh::Config::from_json5(text);
  if (!c) die(c.error().message);
  return std::move(c).value();
}

std::string peer_config(std::uint16_t listen, const std::vector<std::uint16_t>& connect) {
  std::string eps;
  for (auto p : connect) eps += fmt::format(R"({}"tcp/127.0.0.1:{}")", eps.empty() ? "" : ",", p);
  return fmt::format(R"({{mode:"peer",scouting:{{multicast:{{enabled:false}},gossip:{{enabled:false}}}},)"
                     R"(connect:{{endpoints:[{}],retry:{{period_init_ms:100,period_max_ms:200}}}},)"
                     R"(listen:{{endpoints:["tcp/127.0.0.1:{}"]}}}})",
                     eps, listen);
}

// kB from /proc/self/status ("VmRSS", "VmHWM").
long status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}
// Starts a new peak: VmHWM is set back to the current RSS.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Pipe {
  int fd;
  std::string read_line() {
    std::string s;
    char c;
    while (::read(fd, &c, 1) == 1) {
      if (c == '\n') return s;
      s += c;
    }
    die("the other process went away");
  }
  void write_line(const std::string& s) {
    const std::string l = s + "\n";
    if (::write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) die("pipe write failed");
  }
};

ship::NetworkShipImpl start_ship(nk::async::Runtime& rt, const std::string& name, std::string cfg) {
  NodeOptions options{ReconnectPolicy::never(), program_timing(), false};
  auto started = rt.block_on(ship::NetworkShipImpl::init_on_session(
      ShipKind::Rat(name), options, net::Qos{}, false, [](ship::TorpedoSender) -> nk::async::Task<void> { co_return; },
      [cfg] { return nk::zenoh::Session::open(config(cfg)); }));
  if (!started) die("ship " + name + ": " + started.error().message);
  return std::move(started).value();
}

// ---- The second process -----------------------------------------------------------------------

int receiver(std::uint16_t router_port, std::uint16_t b_port, Pipe commands, Pipe answers) {
  auto router = nk::zenoh::Session::open(config(fmt::format(
      R"({{mode:"router",scouting:{{multicast:{{enabled:false}},gossip:{{enabled:false}}}},listen:{{endpoints:["tcp/127.0.0.1:{}"]}}}})",
      router_port)));
  if (!router) die(router.error().message);
  auto welcome = router->declare_subscriber("nerok/0/coord/join", [&](nk::zenoh::Sample s) {
    auto aligned = nk_archive::AlignedBuffer::copy_of(s.payload);
    auto p = net::decode_packet(aligned.bytes());
    if (!p) return;
    const auto* join = p->kind.get_if<net::PacketKind::JoinRequest>();
    if (join == nullptr) return;
    NetworkShipAddress address;
    address.kind = net::Sea::unpad_ship_kind_name(join->kind);
    address.node_mode = join->qos;
    auto bytes = net::encode_packet(net::Packet::of(net::PacketKind::Welcome{address, false}));
    (void)router->put("nerok/0/coord/clients/" + net::sanitize_key(address.kind.name),
                      nk::zenoh::BytesView(bytes->bytes()));
  });
  if (!welcome) die("receiver declaration refused");

  auto rt = nk::async::Runtime::create(1).value();
  auto b = std::make_shared<ship::NetworkShipImpl>(start_ship(*rt, "b", peer_config(b_port, {router_port})));
  // The raw baseline's responder lives on b's own session and is declared complete, as b's data
  // responder is, so a raw query takes the shoot's path (a's session straight to b's, not also
  // through the router that re-declares it) and differs from it only by what the ships add.
  auto raw = b->session()->declare_queryable("nk/bench/raw",
                                             [](nk::zenoh::Query q) {
                                               const std::uint8_t ack = 0;
                                               (void)q.reply(std::span(&ack, 1));
                                             },
                                             {.complete = true});
  if (!raw) die("receiver declaration refused");
  std::atomic<std::uint64_t> caught{0};
  rt->spawn([b, &caught]() -> nk::async::Task<void> {
    for (std::uint32_t id = 1;; ++id) {
      auto got = co_await b->catch_<double>(id);
      if (!got) die("catch: " + got.error().message);
      caught += got->size();
    }
  });
  answers.write_line("ready");
  for (;;) {
    const std::string c = commands.read_line();
    if (c == "reset") {
      reset_peak();
      answers.write_line(std::to_string(status_kb("VmRSS")));
    } else if (c == "peak") {
      answers.write_line(std::to_string(status_kb("VmHWM")));
    } else if (c == "rss") {
      answers.write_line(std::to_string(status_kb("VmRSS")));
    } else if (c == "caught") {
      answers.write_line(std::to_string(caught.load()));
    } else {
      std::_Exit(0);  // the runtime's threads are not joined: the process just ends
    }
  }
}

// ---- The driver ---------------------------------------------------------------------------------

struct Driver {
  nk::async::Runtime& rt;
  std::shared_ptr<ship::NetworkShipImpl> a;
  std::shared_ptr<nk::zenoh::Session> session;
  std::vector<NetworkShipAddress> to_b;
  std::atomic<std::uint32_t> next_id{1};  // shoots of two threads take ids from it

  // The duration of each of `n` Reliable shoots of `m`.
  std::vector<double> shoot_times(const net::NetArray<double>& m, int n) {
    std::vector<double> t;
    for (int i = 0; i < n; ++i) {
      const auto start = Clock::now();
      auto r = rt.block_on(a->shoot(to_b, next_id++, m, VariableType::F64, "m"));
      if (!r) die("shoot: " + r.error().message);
      t.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    return t;
  }
  // The round trip of each of `n` raw queries carrying `payload`; each must get its reply. Each is
  // awaited as a shoot awaits its data query: on `rt`, through a channel its callbacks feed, so that
  // both sides wake the same way.
  std::vector<double> raw_times(const std::vector<std::uint8_t>& payload, int n) {
    std::vector<double> t;
    for (int i = 0; i < n; ++i) {
      const auto start = Clock::now();
      auto answered = rt.block_on([&]() -> nk::async::Task<bool> {
        auto [tx, rx] = nk::async::unbounded_channel<bool>();
        auto r = session->get(
            "nk/bench/raw",
            {.payload = payload,
             .priority = net::is_large(payload.size()) ? nk::zenoh::Priority::DataLow : nk::zenoh::Priority::Data,
             .congestion_control = nk::zenoh::CongestionControl::Block,
             .consolidation = nk::zenoh::Consolidation::None},
            [tx](nk::zenoh::Reply reply) mutable { (void)tx.send(reply.ok()); },
            [tx]() mutable { (void)tx.send(false); });
        tx = {};
        if (!r) die("raw query: " + r.error().message);
        auto first = co_await rx.recv();
        co_return first && *first;
      }());
      if (!answered || !*answered) die("a raw query got no reply");
      t.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      ++raw_answered;
    }
    return t;
  }
  std::uint64_t raw_answered = 0;
};

std::vector<std::uint8_t> payload_of(const net::NetArray<double>& m) {
  auto archived = nk_archive::to_bytes(m).value();
  return net::build_data_payload(1, 4, "m", archived.bytes());
}
double sum(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One figure per round, of the project's side, of its baseline, and of their ratio in that round.
struct Series {
  std::vector<double> ours, base, ratio;
  void add(double o, double b, double r) {
    ours.push_back(o);
    base.push_back(b);
    ratio.push_back(r);
  }
};
// "median M (range LO-HI)" of `v` scaled by `scale`, with `digits` decimals.
std::string spread(const std::vector<double>& v, double scale, int digits) {
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return fmt::format("median {:.{}f} (range {:.{}f}-{:.{}f})", median(v) * scale, digits, *lo * scale, digits,
                     *hi * scale, digits);
}
// Runs `rounds` rounds of `ours` and `base`, taking turns on which goes first so that a drift of
// the machine falls on both sides alike.
template <class Ours, class Base, class Ratio>
Series alternate(int rounds, Ours ours, Base base, Ratio ratio) {
  Series s;
  for (int r = 0; r < rounds; ++r) {
    double o, b;
    if (r % 2 == 0) {
      o = ours();
      b = base();
    } else {
      b = base();
      o = ours();
    }
    s.add(o, b, ratio(o, b));
  }
  return s;
}
net::NetArray<double> matrix(std::size_t rows, std::size_t cols) {
  net::NetArray<double> m{.cols = cols, .data = std::vector<double>(rows * cols, 1.5), .rows = rows};
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--receiver") {
    return receiver(static_cast<std::uint16_t>(std::atoi(argv[2])), static_cast<std::uint16_t>(std::atoi(argv[3])),
                    Pipe{std::atoi(argv[4])}, Pipe{std::atoi(argv[5])});
  }
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  const std::uint16_t router_port = nk_testing::free_port();
  const std::uint16_t b_port = nk_testing::free_port();
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) die("pipe");
  const pid_t child = ::fork();
  if (child < 0) die("fork");
  if (child == 0) {
    // A fresh image: a forked copy would share the messaging layer's random state, and with it
    // the session ids, with this process.
    ::close(down[1]);
    ::close(up[0]);
    const std::string args[] = {std::to_string(router_port), std::to_string(b_port), std::to_string(down[0]),
                                std::to_string(up[1])};
    ::execl("/proc/self/exe", argv[0], "--receiver", args[0].c_str(), args[1].c_str(), args[2].c_str(), args[3].c_str(),
            static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(down[0]);
  ::close(up[1]);

  Pipe commands{down[1]}, answers{up[0]};
  auto stop_child = [&] {
    commands.write_line("quit");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  };
  if (answers.read_line() != "ready") die("receiver did not start");
  auto rt = nk::async::Runtime::create(1).value();
  auto a = std::make_shared<ship::NetworkShipImpl>(
      start_ship(*rt, "a", peer_config(nk_testing::free_port(), {router_port, b_port})));
  std::shared_ptr<nk::zenoh::Session> session = a->session();
  NetworkShipAddress b;
  b.kind = ShipKind::Rat("b");
  Driver d{*rt, a, session, {b}};
  (void)d.shoot_times(matrix(1, 1), 50);  // routes settle, buffers warm up

  // Memory first, before larger peaks are set by the throughput runs.
  {
    const auto big = matrix(2048, 1024);
    const double mib = 16.0 * 1024;  // kB
    const long child_idle = std::stol((commands.write_line("reset"), answers.read_line()));
    reset_peak();
    const long idle = status_kb("VmRSS");
    (void)d.shoot_times(big, 1);
    const long peak = status_kb("VmHWM");
    const long child_peak = std::stol((commands.write_line("peak"), answers.read_line()));
    std::printf(
        "memory 16 MiB exchange: sender peak %.2fx above idle, receiver peak %.2fx above idle (goal <= 4x; "
        "the sender's count includes the matrix it shot)\n",
        (peak - idle) / mib, (child_peak - child_idle) / mib);
  }
  {
    const int warm = quick ? 200 : 1000, n = quick ? 2000 : 10000;
    const auto small = matrix(1, 1);
    (void)d.shoot_times(small, warm);
    const long before = status_kb("VmRSS");
    const long child_before = std::stol((commands.write_line("rss"), answers.read_line()));
    (void)d.shoot_times(small, n);
    const long after = status_kb("VmRSS");
    const long child_after = std::stol((commands.write_line("rss"), answers.read_line()));
    (void)d.raw_times(payload_of(small), n);
    const long after_raw = status_kb("VmRSS");
    std::this_thread::sleep_for(std::chrono::milliseconds(11000));  // the timers of those queries end
    (void)d.shoot_times(small, n);
    const long again = status_kb("VmRSS");
    const long child_again = std::stol((commands.write_line("rss"), answers.read_line()));
    std::printf(
        "memory over %d small exchanges: sender RSS %+ld kB, receiver RSS %+ld kB; as many raw queries after them: "
        "sender RSS %+ld kB; %d exchanges more: sender RSS %+ld kB, receiver RSS %+ld kB (goal: no growth)\n",
        n, after - before, child_after - child_before, after_raw - after, n, again - after_raw,
        child_again - child_after);
  }
  // Each figure below alternates rounds of shoots with rounds of raw queries, the same count and
  // payload on both sides, and prints the median and range over the rounds of each side and of the
  // ratio taken within each round.
  const int rounds = quick ? 3 : 7;
  (void)d.raw_times(payload_of(matrix(1, 1)), 50);  // the raw path's first use, as for the shoots above
  {
    const int n = quick ? 10 : 30;
    const auto m = matrix(256, 512);  // 1 MiB of f64
    const auto raw_payload = payload_of(m);
    (void)d.shoot_times(m, 3);
    (void)d.raw_times(raw_payload, 3);
    const Series p1 = alternate(
        rounds, [&] { return n / sum(d.shoot_times(m, n)); }, [&] { return n / sum(d.raw_times(raw_payload, n)); },
        [](double shoot, double raw) { return shoot / raw; });
    std::printf("P1  1 MiB f64, %d rounds of %d: shoot MiB/s %s, raw query MiB/s %s, ratio %s (goal >= 0.8)\n", rounds,
                n, spread(p1.ours, 1, 0).c_str(), spread(p1.base, 1, 0).c_str(), spread(p1.ratio, 1, 2).c_str());
  }
  {
    const int n = quick ? 100 : 300;
    const auto m = matrix(1, 1);
    const auto raw_payload = payload_of(m);
    const Series p2 = alternate(
        rounds, [&] { return median(d.shoot_times(m, n)); }, [&] { return median(d.raw_times(raw_payload, n)); },
        [](double shoot, double raw) { return shoot / raw; });
    std::printf("P2a 1x1 f64, %d rounds of %d: shoot median us %s, raw query median us %s, ratio %s (goal <= 1.5)\n",
                rounds, n, spread(p2.ours, 1e6, 0).c_str(), spread(p2.base, 1e6, 0).c_str(),
                spread(p2.ratio, 1, 2).c_str());
  }
  {
    // A small exchange of one thread while another thread of the same process sends 4 MiB
    // matrices back to back: each should go at its own pace. The same two loads of raw queries
    // show what the messaging layer itself adds (one link carries both).
    const int n = quick ? 100 : 300;
    const auto small = matrix(1, 1);
    const auto big = matrix(512, 1024);  // 4 MiB of f64
    const auto small_raw = payload_of(small);
    const auto big_raw = payload_of(big);
    struct Beside {
      double alone, beside;
      int large;
      double slowdown() const { return beside / alone; }
    };
    auto beside = [&](auto small_times, auto large_send) {
      const double alone = median(small_times());
      std::atomic<bool> stop{false};
      std::atomic<int> large{0};
      std::thread bulk([&] {
        while (!stop.load()) {
          large_send();
          large.fetch_add(1);
        }
      });
      while (large.load() < 2) std::this_thread::sleep_for(1ms);  // the large sends are under way
      const double with = median(small_times());
      const int meanwhile = large.load();
      stop.store(true);
      bulk.join();
      return Beside{alone, with, meanwhile};
    };
    std::vector<Beside> shoots, raws;
    const Series p3 = alternate(
        rounds,
        [&] {
          shoots.push_back(beside([&] { return d.shoot_times(small, n); }, [&] { (void)d.shoot_times(big, 1); }));
          return shoots.back().slowdown();
        },
        [&] {
          raws.push_back(beside([&] { return d.raw_times(small_raw, n); }, [&] { (void)d.raw_times(big_raw, 1); }));
          return raws.back().slowdown();
        },
        [](double shoot, double raw) { return shoot / raw; });
    std::vector<double> shoot_beside, shoot_alone, raw_beside, raw_alone;
    int large_shoots = 0, large_queries = 0;
    for (const auto& b : shoots) {
      shoot_beside.push_back(b.beside);
      shoot_alone.push_back(b.alone);
      large_shoots += b.large;
    }
    for (const auto& b : raws) {
      raw_beside.push_back(b.beside);
      raw_alone.push_back(b.alone);
      large_queries += b.large;
    }
    std::printf(
        "P3  1x1 f64 beside 4 MiB sends of another thread, %d rounds of %d: shoot median us %s (alone %s; %d large "
        "shoots meanwhile), raw query median us %s (alone %s; %d large queries meanwhile); slowdown shoot %s, raw %s, "
        "ratio %s\n",
        rounds, n, spread(shoot_beside, 1e6, 0).c_str(), spread(shoot_alone, 1e6, 0).c_str(), large_shoots,
        spread(raw_beside, 1e6, 0).c_str(), spread(raw_alone, 1e6, 0).c_str(), large_queries,
        spread(p3.ours, 1, 2).c_str(), spread(p3.base, 1, 2).c_str(), spread(p3.ratio, 1, 2).c_str());
  }
  const std::string caught = (commands.write_line("caught"), answers.read_line());
  std::printf("receiver caught %s samples of %u shot; %llu raw queries sent, each answered\n", caught.c_str(),
              d.next_id.load() - 1, static_cast<unsigned long long>(d.raw_answered));
  stop_child();
  std::fflush(stdout);
  std::_Exit(0);  // the runtime's threads are not joined
}
