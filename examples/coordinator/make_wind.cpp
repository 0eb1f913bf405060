// Writes the sample wind batch (a point cloud, an IMU reading, an odometry) to a file for the
// example coordinator's wind command.
#include "wind_file.hpp"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_wind FILE\n");
    return 2;
  }
  auto r = nk_examples::coordinator::write_wind_file(argv[1], nk_examples::coordinator::sample_wind());
  if (!r) {
    std::fprintf(stderr, "Error: %s\n", r.error().message.c_str());
    return 1;
  }
  return 0;
}
