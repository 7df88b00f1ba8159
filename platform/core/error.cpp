/*
 * Builds errors and their texts, with failure held in its own flag, so an error made from text
 * alone still tests as failed.
 */
#include "platform/core/error.hpp"

#include <boost/system/errc.hpp>

namespace platform {

Error::Error(boost::system::error_code code, std::string text)
    : failed_(true), code_(code), text_(text.empty() ? code.message() : std::move(text)) {}

Error Error::fromText(std::string text) {
  Error e;
  e.failed_ = true;
  e.text_ = std::move(text);
  return e;
}

const std::string& Error::message() const {
  static const std::string nil = "<nil>";
  return failed_ ? text_ : nil;
}

Error Error::wrap(std::string_view context) const {
  // Success passes through unchanged, so callers can wrap a result without testing it first.
  if (!failed_) return *this;
  Error e = *this;
  e.text_ = std::string(context) + ": " + text_;
  return e;
}

}  // namespace platform
