// A function that stops a component within the deadline of the context it is given.
#pragma once

#include <functional>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"

namespace platform {

using ShutdownFunc = std::function<Error(const Context&)>;

}  // namespace platform
