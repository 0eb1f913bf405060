// A small coordinator on nk_sea's coordinator side, for tests and demos: it registers ships, keeps
// their links alive, answers routing questions from a rules file and takes commands from a control
// channel. The program around it (main.cpp) reads the commands from standard input and writes the
// status lines to standard output; tests drive it in-process through the same two calls.
//
// Rules for callers:
// - `Program::start` opens the session and returns once it can take joins; it fails with an error
//   (never throws) on bad options, a rules file that does not parse or a session that does not open.
// - `command` may be called from any thread that is not one of the program's own; it returns once the
//   command has been handed over (wind and routes finish later and report with a status line).
// - The status sink is called from the program's threads, one line at a time (never concurrently).
// - `stop` (also run by the destructor) ends every task, then releases the session.
#pragma once

#include "rules_file.hpp"

#include <nk_common/result.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nk_examples::coordinator {

struct Options {
  // A router that listens on this endpoint only, with multicast scouting off and gossip on (for tests on
  // loopback: "tcp/127.0.0.1:PORT"). Empty: the session of network::open_zenoh_session in the
  // coordinator role (a router on "tcp/0.0.0.0:7447" with multicast scouting, unless the switches
  // below say otherwise).
  std::string listen;
  bool local_only = false;
  bool unicast_only = false;
  // Routing rules; empty: none, every routing question is answered with sail.
  std::string rules_file;
  // Ships told to wait for readiness; each gets an Ack once all of them have registered.
  std::vector<std::string> ready_group;
};

// "coordinator [--listen ENDPOINT] [--local-only] [--unicast-only] [--rules FILE] [--ready A,B,...]"
nk::Result<Options> parse_args(const std::vector<std::string>& args);

using StatusSink = std::function<void(std::string_view line)>;

class Program {
 public:
  static nk::Result<std::unique_ptr<Program>> start(Options options, StatusSink status);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs one control line; false for "quit". Commands: torpedo SHIP, wind SHIP FILE, routes VARIABLE,
  // ack SHIP, silent, resume, quit.
  bool command(std::string_view line);
  void stop();

  struct State;

 private:
  explicit Program(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace nk_examples::coordinator
