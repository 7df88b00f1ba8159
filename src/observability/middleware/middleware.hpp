// The access log and the panic recovery of every request.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/exchange.hpp"

namespace observability::middleware {

// One "HTTP request" record per request, at Error from status 500, Warn from 400, else Info.
platform::http::HandlerFunc StructuredAccessLog();
// Turns an exception escaping the rest of the chain into a "Panic recovered" record and a 500 answer.
platform::http::HandlerFunc StructuredRecovery();
// The distinct parameter names of a raw query, sorted and joined with ",", values never included.
std::string queryParamNames(std::string_view rawQuery);

}  // namespace observability::middleware
