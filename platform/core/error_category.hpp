// The error category of a layer's own failures: its name and the words of each value, one line apiece.
//
//   const boost::system::error_category& category() {
//     static const platform::ErrorCategory<errc> c("s3", "s3: unknown error",
//                                                  {{errc::no_region, "s3: no region configured"},
//                                                   {errc::empty_key, "s3: empty object key"}});
//     return c;
//   }
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <boost/system/error_category.hpp>

namespace platform {

template <class Enum>
class ErrorCategory final : public boost::system::error_category {
 public:
  // `otherwise` words a value the list does not name.
  ErrorCategory(const char* name, const char* otherwise,
                std::initializer_list<std::pair<Enum, const char*>> messages)
      : name_(name), otherwise_(otherwise), messages_(messages) {}

  const char* name() const noexcept override { return name_; }
  std::string message(int ev) const override {
    for (const auto& [value, text] : messages_)
      if (static_cast<int>(value) == ev) return text;
    return otherwise_;
  }

 private:
  const char* name_;
  const char* otherwise_;
  std::vector<std::pair<Enum, const char*>> messages_;
};

}  // namespace platform
