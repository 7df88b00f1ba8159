// Metrics set-up.
#pragma once

#include "platform/core/shutdown.hpp"

namespace observability::metrics {

// Installs the meter provider; gives the function that exports the last measurements at stop.
platform::ShutdownFunc Init();

}  // namespace observability::metrics
