// Reading settings from the environment.
#pragma once

#include <string>

namespace platform {

// The variable's value, or the empty text when unset.
std::string getenv(const char* name);

}  // namespace platform
