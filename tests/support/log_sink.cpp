// The test binary's own log sink. Library code logs as it runs (start-up lines of the Redis client, the
// database fall-back line, back-office call lines, ...); written to standard error they would bury the
// report of a failing run under hundreds of lines. Each test's records are kept in memory instead and
// printed, after the test, only when it failed. Tests that capture records themselves install their own
// handler and put this one back when they end.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/log/json_handler.hpp"
#include "platform/log/log.hpp"
#include "platform/log/sink.hpp"

namespace {

class TestSink final : public platform::log::Sink {
 public:
  platform::Error write(std::string_view lines) override {
    std::lock_guard lock(m_);
    if (text_.size() < kLimit) text_.append(lines.substr(0, kLimit - text_.size()));
    return {};
  }
  std::string take() {
    std::lock_guard lock(m_);
    return std::exchange(text_, {});
  }

 private:
  static constexpr size_t kLimit = 4 * 1024 * 1024;  // a runaway test cannot exhaust memory
  std::mutex m_;
  std::string text_;
};

class LogSinkListener final : public ::testing::EmptyTestEventListener {
 public:
  void OnTestProgramStart(const ::testing::UnitTest&) override {
    platform::log::setDefault(std::make_shared<platform::log::JsonHandler>(
        sink_, platform::log::JsonHandlerOptions{platform::log::Level::Debug, true}));
  }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    std::string text = sink_->take();
    if (!info.result()->Failed() || text.empty()) return;
    std::fprintf(stderr, "---- log records of %s.%s ----\n%s---- end of log records ----\n",
                 info.test_suite_name(), info.name(), text.c_str());
  }

 private:
  std::shared_ptr<TestSink> sink_ = std::make_shared<TestSink>();
};

// Registered before main runs; the listener installs the handler when the test program starts.
const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new LogSinkListener);
  return true;
}();

}  // namespace
