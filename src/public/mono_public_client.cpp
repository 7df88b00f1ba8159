// The guest operations of the back office's internal API.
#include "appointments/appointments.hpp"
#include "platform/json/writer.hpp"
#include "public/public.hpp"

namespace public_ {
namespace asio = boost::asio;
using platform::Context;

namespace {

// Every argument of an awaited call is a named object: GCC 12 destroys some temporaries of a co_await
// expression twice.
asio::awaitable<RawResult> call(const Context& ctx, const char* what, const char* method, std::string path,
                                monoclient::Body body, monoclient::Headers headers = {}) {
  // The answer is written into result.value through out, and what the call returns becomes
  // result.err. result lives in the coroutine's frame, so that target stays valid while the call
  // is suspended. ctx is a reference, though: the caller must keep the context alive until the
  // result arrives.
  RawResult result;
  std::string operation = what, verb = method;
  monoclient::Out out = monoclient::RawOut(result.value);
  result.err =
      co_await monoclient::CallWithHeaders(ctx, std::move(operation), std::move(verb), std::move(path),
                                           std::move(body), std::move(out), std::move(headers));
  co_return result;
}

// A body whose members are written as they stand (JSON texts passed on as received).
class BodyWriter {
 public:
  // The object is opened here and closed in done, so members can be chained in between.
  BodyWriter() { w_.beginObject(); }
  BodyWriter& integer(std::string_view key, int64_t v) {
    w_.key(key).integer(v);
    return *this;
  }
  BodyWriter& string(std::string_view key, std::string_view v) {
    w_.key(key).string(v);
    return *this;
  }
  BodyWriter& json(std::string_view key, std::string_view v) {
    // raw adds the text without quoting, so it must be valid JSON by itself. An empty text becomes
    // null: json("existing_client", "") writes null as the value, where nothing after the colon
    // would break the whole body.
    w_.key(key).raw(v.empty() ? std::string_view("null") : v);
    return *this;
  }
  // Ends the use of this object: the text is moved into the body, so no member may be added
  // afterwards.
  monoclient::Body done() {
    w_.endObject();
    return monoclient::Body::Text(std::move(text_));
  }

 private:
  // Declared before w_, which is built on it: members are constructed in this order and destroyed
  // in reverse.
  std::string text_;
  platform::json::Writer w_{text_};
};

}  // namespace

asio::awaitable<RawResult> guestConfig(const Context& ctx, int64_t fbID) {
  std::string path =
      "/internal/appointments/guest/config?" + appointments::encodeQuery({{"fbID", std::to_string(fbID)}});
  // A GET has its arguments in the query, so the body stays as default-constructed.
  monoclient::Body none;
  co_return co_await call(ctx, "get the guest booking config", "GET", std::move(path), std::move(none));
}

asio::awaitable<RawResult> guestSendCode(const Context& ctx, int64_t fbID, std::string neighbour,
                                         std::string representative) {
  // An empty neighbour or representative is sent as null, so both keys are present in the body
  // either way.
  monoclient::Body body = BodyWriter()
                              .integer("fbID", fbID)
                              .json("neighbour", neighbour)
                              .json("representative", representative)
                              .done();
  std::string path = "/internal/appointments/guest/send-code";
  co_return co_await call(ctx, "send a guest verification code", "POST", std::move(path), std::move(body));
}

asio::awaitable<RawResult> guestVerifyCode(const Context& ctx, int64_t fbID, std::string email,
                                           std::string code) {
  // Email and code go as JSON strings, so a code such as 007123 keeps its leading zeros.
  monoclient::Body body =
      BodyWriter().integer("fbID", fbID).string("email", email).string("code", code).done();
  std::string path = "/internal/appointments/guest/verify-code";
  co_return co_await call(ctx, "verify a guest code", "POST", std::move(path), std::move(body));
}

asio::awaitable<RawResult> guestSlots(const Context& ctx, int64_t fbID, std::string session,
                                      std::string typeID, std::string date) {
  std::string path =
      "/internal/appointments/guest/slots?" +
      appointments::encodeQuery(
          {{"fbID", std::to_string(fbID)}, {"type_id", std::move(typeID)}, {"date", std::move(date)}});
  // The session travels as a header and so stays out of the path and query; guestBook sends its
  // token in the body instead.
  monoclient::Headers headers{{"X-Guest-Session", std::move(session)}};
  monoclient::Body none;
  co_return co_await call(ctx, "get guest booking slots", "GET", std::move(path), std::move(none),
                          std::move(headers));
}

asio::awaitable<RawResult> guestBook(const Context& ctx, int64_t fbID, std::string sessionToken,
                                     int64_t appointmentTypeID, std::string scheduledAtUTC,
                                     std::string existingClient) {
  // The IDs go as JSON numbers and the time as the text it came in; nothing here parses or checks
  // that time. An empty existingClient is sent as null.
  monoclient::Body body = BodyWriter()
                              .integer("fbID", fbID)
                              .string("session_token", sessionToken)
                              .integer("appointment_type_id", appointmentTypeID)
                              .string("scheduled_at_utc", scheduledAtUTC)
                              .json("existing_client", existingClient)
                              .done();
  std::string path = "/internal/appointments/guest/book";
  co_return co_await call(ctx, "book a guest appointment", "POST", std::move(path), std::move(body));
}

}  // namespace public_
