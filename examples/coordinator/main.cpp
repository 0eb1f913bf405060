// The example coordinator: control commands on standard input (or, with --control FIFO, on a named
// pipe that writers may open and close as they like), one status line per event on standard output,
// log lines on standard error. Runs until "quit", SIGINT or SIGTERM; the end of standard input
// alone does not stop it, so it also runs as a child without any input.
#include "coordinator_program.hpp"

#include <nk_sea/logging.hpp>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex g_commands;  // one command at a time, and none once the program stops
bool g_stopped = false;

// Runs the commands of `in` until it ends; false once "quit" has come.
bool run_commands(std::istream& in, nk_examples::coordinator::Program& program) {
  std::string line;
  while (std::getline(in, line)) {
    std::lock_guard lock(g_commands);
    if (g_stopped || !program.command(line)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  nk_sea::init_logging();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string control;  // a named pipe to read commands from instead of standard input
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--control") {
      control = args[i + 1];
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      break;
    }
  }
  auto options = nk_examples::coordinator::parse_args(args);
  if (!options) {
    std::fprintf(stderr, "Error: %s\n", options.error().message.c_str());
    return 2;
  }

  // Blocked before any thread starts, so only the sigwait below takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto started = nk_examples::coordinator::Program::start(std::move(options).value(), [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  });
  if (!started) {
    std::fprintf(stderr, "Error: %s\n", started.error().message.c_str());
    return 1;
  }
  auto& program = **started;

  std::thread reader([&program, control] {
    bool more = true;
    if (control.empty()) {
      more = run_commands(std::cin, program);
      if (more) return;  // input ended: keep running until a signal
    } else {
      while (more) {
        std::ifstream fifo(control);  // waits for a writer
        if (!fifo) {
          std::fprintf(stderr, "Error: cannot open control pipe '%s'\n", control.c_str());
          break;
        }
        more = run_commands(fifo, program);
      }
    }
    ::kill(::getpid(), SIGTERM);
  });
  reader.detach();  // may stay blocked in a read; the process ends without it

  int signal = 0;
  sigwait(&stop_signals, &signal);
  {
    std::lock_guard lock(g_commands);
    g_stopped = true;
    program.stop();
  }
  std::puts("bye");
  std::fflush(stdout);
  std::_Exit(0);
}
