// ros1_relay: joins the sea as a ship of kind Wind and republishes the coordinator's wind batches
// on a ROS1 master.
//
// Rules for callers:
// - `relay_exit_status` is the whole program: call it once, from `main`, outside any runtime;
// - `run_bridge` creates the process's one roscpp node and blocks the thread it runs on while
//   roscpp advertises and publishes: run it inline in a `block_on` caller, never on a worker;
// - the relay ends when its ship shuts down: with success after a torpedo, with an error after a
//   lost coordinator link (the ship does not reconnect).
#pragma once

#include <nk_async/oneshot.hpp>
#include <nk_async/runtime.hpp>
#include <nk_common/result.hpp>
#include <nk_sea/net/qos.hpp>
#include <nk_sea/timing.hpp>

#include <string>

namespace nk_wind::ros1 {

// The relay's ship settings: no reconnection (the Reliable qos gives ReconnectPolicy::Never).
nk_sea::NodeOptions relay_node_options();
inline constexpr nk_sea::net::Qos kRelayQos{.reliability = nk_sea::net::Reliability::Reliable,
                                            .durability = nk_sea::net::Durability::Volatile};

// Creates the ROS1 node, starts the ship, forwards its wind and publishes every batch, signalling
// `ready` once batches are being taken. Success without doing anything when the master cannot be
// reached or the host has no address for the node.
nk::async::Task<nk::Result<void>> run_bridge(std::string master_uri, std::string name,
                                             nk::async::OneshotSender<> ready);

// Installs the logger, reads `wind_name` and `ROS_MASTER_URI`, then runs the bridge.
nk::async::Task<nk::Result<void>> relay_main();

// Runs `relay_main` on a runtime of one worker per core: 0 on success, 1 after "Error: " and the
// error's text on standard error.
int relay_exit_status();

}  // namespace nk_wind::ros1
