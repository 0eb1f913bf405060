// The two soak runs of nk_soak, each run inside the private network namespace by the driver.
#pragma once

#include <stdexcept>

namespace nk_soak {

struct Fatal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  long count = 100000;  // exchanges, or wind messages
  long samples = 20;    // memory samples along the run, besides the one at the start
  long cloud_kib = 0;   // wind: the size of each point cloud, 0 for the sample's three points
};

// Two rat hosts exchanging `count` matrices through the example coordinator. True when nothing was
// lost and no process grew.
bool rat_soak(const Options& options);

// `count` wind messages blown by the example coordinator through ros1_relay to a roscpp subscriber.
// True when nothing was lost and no process grew.
bool wind_soak(const Options& options);

}  // namespace nk_soak
