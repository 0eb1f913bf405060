// ros1_relay: republishes the coordinator's wind on a ROS1 master. Settings come from the
// environment (wind_name, ROS_MASTER_URI, the logger's and the network's variables); command-line
// arguments are not used.
#include <nk_wind/ros1/relay.hpp>

int main() { return nk_wind::ros1::relay_exit_status(); }
