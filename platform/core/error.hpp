// Error values returned beside results: an error code for identity tests, the text shown in logs, and an
// optional detail record for errors that carry data. An empty Error means success.
#pragma once

#include <fmt/format.h>
#include <boost/system/error_code.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// Base for data an error carries (an HTTP status and body, say); read back with Error::detail<T>().
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error() = default;
  // The text defaults to the code's message.
  Error(boost::system::error_code code, std::string text = {});  // NOLINT(google-explicit-constructor)
  static Error fromText(std::string text);                       // an error with no identity of its own
  template <class Detail>
  static Error withDetail(boost::system::error_code code, std::string text, Detail detail) {
    Error e(code, std::move(text));
    e.detail_ = std::make_shared<const Detail>(std::move(detail));
    return e;
  }

  explicit operator bool() const { return failed_; }
  const boost::system::error_code& code() const { return code_; }
  // The error's text, as logged with %v ("<nil>" for no error).
  const std::string& message() const;
  // Identity test: the code this error was made with, kept through wrap().
  bool is(const boost::system::error_code& code) const { return failed_ && code_ == code; }
  // The same error with "context: " in front of its text; identity and detail are kept.
  Error wrap(std::string_view context) const;

  template <class Detail>
  const Detail* detail() const {
    return dynamic_cast<const Detail*>(detail_.get());
  }

 private:
  bool failed_ = false;
  boost::system::error_code code_;
  std::string text_;
  std::shared_ptr<const ErrorDetail> detail_;
};

// A value and the error that may stand in its place; bind with `auto [value, err] = ...`.
template <class T>
struct Result {
  T value{};
  Error err;
};

}  // namespace platform

// "{}" renders an error as its text, "<nil>" for none.
template <>
struct fmt::formatter<platform::Error> : fmt::formatter<std::string_view> {
  auto format(const platform::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
