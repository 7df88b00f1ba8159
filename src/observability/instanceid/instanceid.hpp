// The service instance identifier that logs, traces and metrics of this process share.
#pragma once

#include <string>

namespace observability::instanceid {

// OTEL_SERVICE_INSTANCE_ID when set, else host name + "-" + a random UUID (the UUID alone without a host
// name); computed on the first call, fixed for the life of the process.
const std::string& Get();

}  // namespace observability::instanceid
