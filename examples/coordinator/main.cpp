// The example coordinator: control commands on standard input, one status line per event on
// standard output, log lines on standard error. Ends on "quit" or at the end of its input.
#include "coordinator_program.hpp"

#include <nk_sea/logging.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  nk_sea::init_logging();
  auto options = nk_examples::coordinator::parse_args(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::fprintf(stderr, "Error: %s\n", options.error().message.c_str());
    return 2;
  }
  auto program = nk_examples::coordinator::Program::start(std::move(options).value(), [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  });
  if (!program) {
    std::fprintf(stderr, "Error: %s\n", program.error().message.c_str());
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line) && (*program)->command(line)) {
  }
  (*program)->stop();
  std::puts("bye");
  return 0;
}
