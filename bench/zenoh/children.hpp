// Child processes of the benchmark driver, and the one way out on failure.
//
// Rules: every child is stopped by its process id on every exit path of the driver: its destructor,
// die(), and SIGINT/SIGTERM/SIGHUP (install_stop_handlers) kill and reap it; a child also gets
// SIGKILL when the driver itself dies (PR_SET_PDEATHSIG), so it never outlives a killed driver.
// Children are started and stopped from the driver's main thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace nk_zenoh_bench {

// Prints "nk_zenoh_bench: <what>" on stderr, stops every child still running and exits with status 1.
[[noreturn]] void die(const std::string& what);

// Makes SIGINT, SIGTERM and SIGHUP stop every child before the driver ends by the signal, and
// turns a write to a child that has gone into an error instead of SIGPIPE.
void install_stop_handlers();

// A child with its standard input and output connected to the driver (stderr is shared).
class Child {
 public:
  // Starts argv[0] with `argv`; `name` appears in the driver's error messages.
  Child(std::string name, const std::vector<std::string>& argv);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // stop()

  // The next line the child prints, without its newline; dies when the child ends or stays silent
  // for `limit`, and also when `partner` (whose output is otherwise kept for later) ends meanwhile.
  std::string read_line(std::chrono::milliseconds limit, Child* partner = nullptr);
  // Writes `line` and a newline to the child's input; dies when the child has gone.
  void write_line(const std::string& line);
  // Kills the child (SIGKILL) and reaps it. Idempotent.
  void stop() noexcept;

  const std::string& name() const noexcept { return name_; }

 private:
  // Reads what the child has printed into pending_; dies when it has ended.
  void take_output();

  std::string name_;
  pid_t pid_ = -1;
  int in_ = -1;   // the child's stdin, written here
  int out_ = -1;  // the child's stdout, read here
  std::string pending_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

}  // namespace nk_zenoh_bench
