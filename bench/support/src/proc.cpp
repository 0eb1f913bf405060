/*
 * Reads figures of a process from its text files under /proc, with pid 0 naming /proc/self; a file
 * that cannot be read yields -1 from status_kib and cpu_seconds.
 */
#include "nk_bench/proc.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace nk_bench {
namespace {

std::string proc_path(pid_t pid, const char* file) {
  return (pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid)) + "/" + file;
}

}  // namespace

long status_kib(pid_t pid, std::string_view field) {
  std::ifstream in(proc_path(pid, "status"));
  std::string line;
  while (std::getline(in, line)) {
    // The colon right after the name keeps a field from matching a longer one that starts with it;
    // strtol skips the blanks and stops before " kB".
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

double cpu_seconds(pid_t pid) {
  std::ifstream stat(proc_path(pid, "stat"));
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto name_end = text.rfind(')');  // the command name may hold blanks and parentheses
  if (name_end == std::string::npos) return -1;
  // The +2 skips ')' and the blank after it, so counting starts at field 3 of stat; fields 14 and
  // 15 are the user and system times in clock ticks.
  std::istringstream rest(text.substr(name_end + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  // Ticks become seconds by the kernel's tick rate: 250 ticks at 100 per second give 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace nk_bench
