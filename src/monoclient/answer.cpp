/*
 * Turns a failed back-office call into the browser's answer and a log line.
 */
#include "monoclient/answer.hpp"

#include "monoclient/monoclient.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

namespace monoclient {

void RespondFailure(platform::http::Exchange& x, const platform::Error& err, std::string_view action,
                    const FailureAnswers& answers) {
  if (err.is(ErrUnavailable.code())) {
    platform::log::printf("{} {} {}\n", answers.service, answers.unavailableWords, action);
    x.json(answers.unavailableStatus, std::string(answers.unavailableBody));
    return;
  }
  if (const auto* refusal = AsAPIError(err)) {
    platform::log::printf("{} refused to {} with status {}\n", answers.service, action, refusal->StatusCode);
    // The view points into the error's own detail, which stays alive while the body is written.
    std::string_view message = refusal->Message.empty() ? REFUSED_WITHOUT_MESSAGE : refusal->Message;
    std::string body;
    platform::json::Writer w(body);
    w.beginObject();
    if (answers.refusalKeys == RefusalKeys::errorAndMessage) w.field("error", message);
    w.field("message", message).endObject();
    x.json(static_cast<unsigned>(refusal->StatusCode), std::move(body));
    return;
  }
  // Reached by errors that are neither of the above, such as a request body that could not be
  // encoded. The detail goes to the log only.
  platform::log::printf("Unexpected error trying to {}. Error {}\n", action, err);
  x.status(500);
}

}  // namespace monoclient
