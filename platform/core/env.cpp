/*
 * Returns an owned copy; an unset variable and an empty one look alike.
 */
#include "platform/core/env.hpp"

#include <cstdlib>

namespace platform {

std::string getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace platform
