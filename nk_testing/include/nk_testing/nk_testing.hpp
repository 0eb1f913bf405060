// Everything of the test-support library except the log capture (log_capture.hpp, target
// nk_testing_log), which needs the logging library.
#pragma once

#include "nk_testing/child.hpp"
#include "nk_testing/child_entry.hpp"
#include "nk_testing/netns.hpp"
#include "nk_testing/port.hpp"
#include "nk_testing/wait.hpp"
