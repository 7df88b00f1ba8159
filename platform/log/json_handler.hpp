// A handler that writes each record as one JSON line: time (RFC 3339, local zone, trailing fractional zeros
// dropped), level, source (when recorded and enabled), msg, then the handler's and the record's attributes.
#pragma once

#include <memory>
#include <string>

#include "platform/log/log.hpp"
#include "platform/log/sink.hpp"

namespace platform::log {

struct JsonHandlerOptions {
  Level minLevel = Level::Info;
  bool addSource = true;
};

class JsonHandler : public Handler {
 public:
  JsonHandler(std::shared_ptr<Sink> out, JsonHandlerOptions options);

  bool enabled(const Context& ctx, Level level) const override;
  platform::Error handle(const Context& ctx, const Record& record) override;
  std::shared_ptr<Handler> withAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<Handler> withGroup(std::string name) const override;

 private:
  std::shared_ptr<Sink> out_;
  JsonHandlerOptions options_;
  std::string preformatted_;  // attributes bound by withAttrs and groups opened by withGroup
  bool groupEmpty_ = false;   // the innermost open group has no member yet
  int openGroups_ = 0;
};

// Renders a BufferedSink's drop notices as ERROR records in this handler's line format. It writes the line
// itself: it runs inside a handler's write and must not go through a handler again.
DropNoticeRenderer jsonDropNotice();

// Appends t in RFC 3339 with nanoseconds, trailing zeros dropped, in the local time zone.
void appendTime(std::string& out, std::chrono::system_clock::time_point t);
// Appends ,"key":value (or "key":value when first) with the JSON rules of the service.
void appendAttr(std::string& out, const Attr& attr, bool first);

}  // namespace platform::log
