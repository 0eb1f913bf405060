// An unrecoverable fault: a built-in text that does not parse, a declaration the messaging layer
// refuses, a value that cannot be archived. It stops the task that meets it; the C interface turns
// it into its internal-fault status.
#pragma once

#include <fmt/format.h>

#include <stdexcept>
#include <string>

namespace nk {

class Fault : public std::runtime_error {
 public:
  explicit Fault(const std::string& message) : std::runtime_error(message) {}
};

template <typename... Args>
[[noreturn]] void fault(fmt::format_string<Args...> f, Args&&... args) {
  throw Fault(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace nk
