// How a failed back-office call ends a browser's request. The three cases are the same in every area:
// the back office is unavailable (the area's own status and body), it refused (its own 4xx status and
// its message, or "That could not be completed." when it gave none), or anything else (500, no body).
// Each area words its answers and log lines itself:
//
//   const monoclient::FailureAnswers kAnswers{"Cart service", "unavailable while trying to", 503,
//                                             R"({"message":"..."})", monoclient::RefusalKeys::message};
//   monoclient::RespondFailure(x, err, "update the cart", kAnswers);
#pragma once

#include <string_view>

#include "platform/core/error.hpp"
#include "platform/http/exchange.hpp"

namespace monoclient {

// Where a refusal's message goes in the answer: {"message": m}, or {"error": m, "message": m}.
enum class RefusalKeys { message, errorAndMessage };

struct FailureAnswers {
  std::string_view service;           // the log lines' subject: "Appointment service"
  std::string_view unavailableWords;  // "unavailable while trying to": "<service> <words> <action>"
  unsigned unavailableStatus = 502;
  std::string_view unavailableBody;  // JSON
  RefusalKeys refusalKeys = RefusalKeys::errorAndMessage;
};

// The message a refusal without one is answered with.
inline constexpr std::string_view REFUSED_WITHOUT_MESSAGE = "That could not be completed.";

// Ends the request for `err`, a failed call made while trying to `action` (named in the log line).
void RespondFailure(platform::http::Exchange& x, const platform::Error& err, std::string_view action,
                    const FailureAnswers& answers);

}  // namespace monoclient
