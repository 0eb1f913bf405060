// Two processes on loopback through the binding (nk_zenoh): put throughput and query round-trip
// latency for payloads of 8 B, 64 KiB, 1 MiB and 16 MiB.
//
//   nk_zenoh_bench [--quick] [--sizes 8,65536,...] [--log-forwarding]
//
// --log-forwarding installs the binding's log forwarding in both processes, with a filter that asks
// for WARN and above (a string comparison on the target, as a logger's filter would), to show what
// asking the filter for every record of Zenoh costs.
// The driver (this process) starts itself again as the responder, a second process that opens a
// router on tcp/127.0.0.1:<free port> (multicast scouting off) with
//   - a subscriber on nk/bench/put that counts samples and, when the announced count has arrived,
//     puts the number of bytes received on nk/bench/done;
//   - a queryable on nk/bench/rtt that answers each query with one byte 0x00 (the acknowledgement of
//     the system's data queries) and releases it.
// The driver connects as a peer and measures
//   - put throughput: N puts of the size through a publisher (reliable, congestion control Block, so
//     nothing is dropped), from the first put until the responder's "done" sample arrives;
//   - round-trip latency: M sequential queries carrying the payload, from get() to the reply.
// The responder is stopped by its process id at the end, also on failure.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nk_testing/port.hpp"
#include "nk_zenoh/zenoh.hpp"

namespace {

namespace z = nk::zenoh;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "nk_zenoh_bench: %s\n", what.c_str());
  std::exit(1);
}

z::Session open(const std::string& json5) {
  auto cfg = z::Config::from_json5(json5);
  if (!cfg) die("config: " + cfg.error().message);
  auto s = z::Session::open(std::move(*cfg));
  if (!s) die("open: " + s.error().message);
  return std::move(*s);
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string human(double bytes) {
  char buf[64];
  if (bytes >= 1 << 20) {
    std::snprintf(buf, sizeof buf, "%.0f MiB", bytes / (1 << 20));
  } else if (bytes >= 1 << 10) {
    std::snprintf(buf, sizeof buf, "%.0f KiB", bytes / (1 << 10));
  } else {
    std::snprintf(buf, sizeof buf, "%.0f B", bytes);
  }
  return buf;
}

// ---- Log forwarding (optional) ----

std::atomic<std::uint64_t> g_records{0};

bool bench_enabled(z::LogLevel level, std::string_view target) {
  std::string_view prefix = target.substr(0, target.find("::"));
  if (prefix == "zenoh" || prefix == "zenoh_transport" || prefix == "zenoh_link") return level <= z::LogLevel::Warn;
  return level <= z::LogLevel::Info;
}

void bench_log(z::LogLevel, std::string_view, std::string_view) { g_records.fetch_add(1); }

void install_forwarding() {
  if (auto r = z::install_log_forwarding(&bench_enabled, &bench_log); !r) die("log forwarding: " + r.error().message);
}

// ---- Responder ----

int run_responder(int port) {
  auto session = open("{mode:\"router\",scouting:{delay:0,multicast:{enabled:false},gossip:{enabled:false}},"
                      "listen:{endpoints:[\"tcp/127.0.0.1:" +
                      std::to_string(port) + "\"]}}");
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::uint64_t expected = 0;  // announced on nk/bench/start
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    bool report = false;
  };
  auto st = std::make_shared<State>();
  auto start = session.declare_subscriber("nk/bench/start", [st](z::Sample s) {
    std::lock_guard lock(st->m);
    st->expected = std::stoull(std::string(z::as_text(s.payload)));
    st->count = 0;
    st->bytes = 0;
  });
  auto sub = session.declare_subscriber("nk/bench/put", [st](z::Sample s) {
    std::lock_guard lock(st->m);
    st->count++;
    st->bytes += s.payload.size();
    if (st->count == st->expected) {
      st->report = true;
      st->cv.notify_all();
    }
  });
  auto qbl = session.declare_queryable("nk/bench/rtt", [](z::Query q) {
    static const std::uint8_t ack[1] = {0};
    (void)q.reply(z::BytesView(ack, 1));
  });
  if (!start || !sub || !qbl) die("responder declarations failed");
  auto done = session.declare_publisher("nk/bench/done", {z::Reliability::Reliable, z::CongestionControl::Block,
                                                         z::Priority::RealTime, true});
  if (!done) die("responder publisher: " + done.error().message);
  std::printf("READY\n");
  std::fflush(stdout);
  for (;;) {
    std::unique_lock lock(st->m);
    st->cv.wait(lock, [&] { return st->report; });
    st->report = false;
    std::string bytes = std::to_string(st->bytes);
    lock.unlock();
    (void)done->put(z::as_bytes(bytes));  // from this thread: callbacks never block
  }
}

// ---- Driver ----

struct Responder {
  pid_t pid = -1;
  ~Responder() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

struct Throughput {
  std::size_t size;
  std::uint64_t count;
  double seconds;
};

Throughput measure_put(const z::Session& s, const z::Publisher& start, const z::Publisher& pub,
                       std::size_t size, std::uint64_t count) {
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t received_bytes = 0;
  bool done = false;
  auto sub = s.declare_subscriber("nk/bench/done", [&](z::Sample sample) {
    std::lock_guard lock(m);
    received_bytes = std::stoull(std::string(z::as_text(sample.payload)));
    done = true;
    cv.notify_all();
  });
  if (!sub) die("done subscriber: " + sub.error().message);
  std::this_thread::sleep_for(200ms);  // let the subscriber's declaration reach the responder
  if (auto r = start.put(z::as_bytes(std::to_string(count))); !r) die("start: " + r.error().message);
  std::this_thread::sleep_for(100ms);
  z::Bytes payload(size, 0xa5);
  auto t0 = Clock::now();
  for (std::uint64_t i = 0; i < count; ++i) {
    if (auto r = pub.put(payload); !r) die("put: " + r.error().message);
  }
  std::unique_lock lock(m);
  if (!cv.wait_for(lock, 120s, [&] { return done; })) die("the responder never reported the puts");
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (received_bytes != size * count) die("the responder received a different number of bytes");
  return {size, count, seconds};
}

struct Latency {
  std::size_t size;
  std::vector<double> us;  // sorted
  double pct(double p) const { return us[std::min(us.size() - 1, static_cast<std::size_t>(p * us.size()))]; }
  double mean() const {
    double t = 0;
    for (double x : us) t += x;
    return t / us.size();
  }
};

Latency measure_rtt(const z::Session& s, std::size_t size, int rounds) {
  z::GetOptions o;
  o.payload = z::Bytes(size, 0x5a);
  o.timeout = 30s;
  Latency out{size, {}};
  for (int i = 0; i < rounds + 1; ++i) {  // the first round warms up and is not counted
    std::mutex m;
    std::condition_variable cv;
    bool replied = false;
    bool finished = false;
    bool ok = false;
    Clock::time_point t_reply;
    auto t0 = Clock::now();
    auto r = s.get(
        "nk/bench/rtt", o,
        [&](z::Reply reply) {
          std::lock_guard lock(m);
          if (!replied) {
            t_reply = Clock::now();
            replied = true;
            ok = reply.ok();
          }
        },
        [&] {
          std::lock_guard lock(m);
          finished = true;
          cv.notify_all();
        });
    if (!r) die("get: " + r.error().message);
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return finished; });
    if (!replied || !ok) die("a query got no ordinary reply");
    if (i > 0) out.us.push_back(std::chrono::duration<double, std::micro>(t_reply - t0).count());
  }
  std::sort(out.us.begin(), out.us.end());
  return out;
}

int run_driver(const std::vector<std::size_t>& sizes, bool quick, bool forwarding, const char* self) {
  int port = nk_testing::free_port();
  Responder responder;
  int fds[2];
  if (::pipe(fds) != 0) die("pipe");
  responder.pid = ::fork();
  if (responder.pid < 0) die("fork");
  if (responder.pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    std::string p = std::to_string(port);
    ::execl(self, self, "--responder", p.c_str(), forwarding ? "--log-forwarding" : static_cast<char*>(nullptr),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  char ready[16] = {};
  if (::read(fds[0], ready, 6) != 6 || std::strncmp(ready, "READY\n", 6) != 0) die("the responder did not start");

  auto session = open("{mode:\"peer\",scouting:{delay:0,multicast:{enabled:false},gossip:{enabled:false}},"
                      "listen:{endpoints:[]},connect:{endpoints:[\"tcp/127.0.0.1:" +
                      std::to_string(port) + "\"]}}");
  auto start = session.declare_publisher("nk/bench/start", {z::Reliability::Reliable, z::CongestionControl::Block});
  auto pub = session.declare_publisher("nk/bench/put", {z::Reliability::Reliable, z::CongestionControl::Block});
  if (!start || !pub) die("publishers");
  if (!wait_until([&] { return pub->has_matching_subscribers().value_or(false); }, 10s) ||
      !wait_until([&] { return session.has_matching_queryables("nk/bench/rtt").value_or(false); }, 10s)) {
    die("the responder's declarations never arrived");
  }

  std::printf("nk_zenoh benchmark: two processes, TCP on 127.0.0.1, zenoh 1.10.2 through the binding%s%s\n\n",
              quick ? " (quick)" : "", forwarding ? ", log forwarding installed (WARN and above)" : "");
  std::printf("put throughput (publisher: reliable, congestion control Block)\n");
  std::printf("%10s %8s %10s %14s %12s\n", "payload", "puts", "seconds", "puts/s", "MiB/s");
  for (std::size_t size : sizes) {
    std::uint64_t count;
    if (size <= 64) {
      count = quick ? 20000 : 500000;
    } else if (size <= (64 << 10)) {
      count = quick ? 500 : 20000;
    } else if (size <= (1 << 20)) {
      count = quick ? 50 : 1500;
    } else {
      count = quick ? 4 : 100;
    }
    Throughput t = measure_put(session, *start, *pub, size, count);
    double rate = t.count / t.seconds;
    std::printf("%10s %8llu %10.3f %14.0f %12.1f\n", human(size).c_str(), static_cast<unsigned long long>(t.count),
                t.seconds, rate, rate * size / (1 << 20));
    std::fflush(stdout);
  }

  std::printf("\nquery round trip (query carries the payload, reply is one byte; microseconds)\n");
  std::printf("%10s %8s %10s %10s %10s %10s %10s\n", "payload", "rounds", "min", "median", "p90", "p99", "mean");
  for (std::size_t size : sizes) {
    int rounds;
    if (size <= (64 << 10)) {
      rounds = quick ? 200 : 5000;
    } else if (size <= (1 << 20)) {
      rounds = quick ? 20 : 500;
    } else {
      rounds = quick ? 5 : 50;
    }
    Latency l = measure_rtt(session, size, rounds);
    std::printf("%10s %8d %10.0f %10.0f %10.0f %10.0f %10.0f\n", human(size).c_str(), rounds, l.us.front(),
                l.pct(0.5), l.pct(0.9), l.pct(0.99), l.mean());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--responder") == 0) {
    if (argc == 4 && std::strcmp(argv[3], "--log-forwarding") == 0) install_forwarding();
    return run_responder(std::atoi(argv[2]));
  }
  bool quick = false;
  bool forwarding = false;
  std::vector<std::size_t> sizes = {8, 64 << 10, 1 << 20, 16 << 20};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--log-forwarding") == 0) {
      forwarding = true;
    } else if (std::strcmp(argv[i], "--sizes") == 0 && i + 1 < argc) {
      sizes.clear();
      std::string list = argv[++i];
      for (std::size_t pos = 0; pos < list.size();) {
        std::size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        sizes.push_back(std::stoull(list.substr(pos, comma - pos)));
        pos = comma + 1;
      }
    } else {
      std::fprintf(stderr, "usage: %s [--quick] [--sizes 8,65536,...] [--log-forwarding]\n", argv[0]);
      return 2;
    }
  }
  if (forwarding) install_forwarding();
  return run_driver(sizes, quick, forwarding, "/proc/self/exe");
}
