#include "nk_sea/logging.hpp"

#include <nk_log/init.hpp>
#include <nk_log/log.hpp>
#include <nk_zenoh/zenoh.hpp>

namespace nk_sea {

void init_logging() {
  nk_log::init::init_filtered("Nerok", nk_log::init::FILTER_VARIABLE, "info", nk_log::init::QUIET_MODULES);
  // Zenoh's records through the same filter and quiet table, also for sessions opened before this.
  if (auto r = nk::zenoh::forward_log_records(); !r) {
    NK_WARN("nk_sea", "Zenoh's log records are not forwarded: {}", r.error());
  }
}

}  // namespace nk_sea
