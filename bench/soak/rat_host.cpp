// One rat host of the soak run, the same program on both sides:
//
//   nk_soak_host NAME shoot|catch COUNT EVERY
//
// Exchange e (0 to COUNT-1) moves the variable kLegs[e % 4]: a 4x4 and a 64 KiB f64 matrix, each
// from the shooter to the catcher and back, so every shoot is followed by a catch on the same host
// and the two stay in step. The sender fills the matrix with e, the receiver checks that it got e.
// The shooter prints "at E" after every EVERY exchanges, after the last and before the first; both print
// "done WRONG FAILED SECONDS" at the end: exchanges that brought a wrong matrix or none, calls that
// did not return RAT_OK, and the time of the loop.
#include <nk_rat/rat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Matrix {
  std::size_t rows, cols;
  std::vector<double> data;
  Matrix(std::size_t r, std::size_t c) : rows(r), cols(c), data(r * c) {}
  void fill(double v) { data.assign(data.size(), v); }
  bool holds(double v) const { return data.front() == v && data.back() == v; }
};

struct Leg {
  const char* variable;
  bool big;  // the 64 KiB matrix, else the 4x4 one
  bool from_shooter;
};
constexpr Leg kLegs[] = {
    {"pose", false, true}, {"pose_back", false, false}, {"scan", true, true}, {"scan_back", true, false}};

int usage(const char* self) {
  std::fprintf(stderr, "usage: %s NAME shoot|catch COUNT EVERY\n", self);
  return 2;
}

void line(const std::string& s) {
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return usage(argv[0]);
  const std::string role = argv[2];
  const long count = std::strtol(argv[3], nullptr, 10), every = std::strtol(argv[4], nullptr, 10);
  if ((role != "shoot" && role != "catch") || count < 1 || every < 1) return usage(argv[0]);
  const bool shooter = role == "shoot";

  if (const int32_t status = rat_init(argv[1], 0); status != RAT_OK) {
    std::fprintf(stderr, "rat_init returned %d\n", status);
    return 1;
  }
  Matrix small(4, 4), big(64, 128);  // 128 B and 64 KiB
  long wrong = 0, failed = 0;
  if (shooter) line("at 0");
  const auto t0 = std::chrono::steady_clock::now();
  for (long e = 0; e < count; ++e) {
    const Leg& leg = kLegs[e % 4];
    Matrix& m = leg.big ? big : small;
    const bool sending = leg.from_shooter == shooter;
    m.fill(sending ? static_cast<double>(e) : -1.0);
    if (rat_bacon_f64(leg.variable, m.data.data(), m.rows, m.cols) != RAT_OK) {
      ++failed;
    } else if (!sending && !m.holds(static_cast<double>(e))) {
      ++wrong;
    }
    if (shooter && ((e + 1) % every == 0 || e + 1 == count)) line("at " + std::to_string(e + 1));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  line("done " + std::to_string(wrong) + " " + std::to_string(failed) + " " + std::to_string(seconds));
  rat_deinit();
  return 0;
}
