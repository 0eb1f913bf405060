#include "nk_sea/logging.hpp"

#include <nk_log/init.hpp>

namespace nk_sea {

void init_logging() {
  nk_log::init::init_filtered("Nerok", nk_log::init::FILTER_VARIABLE, "info", nk_log::init::QUIET_MODULES);
}

}  // namespace nk_sea
