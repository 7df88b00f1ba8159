// The mail outbox: a bounded queue whose sends run on its own thread, apart from whoever queued them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "email/outbox.hpp"

namespace {
namespace asio = boost::asio;
using email::Outbox;
using email::Outgoing;
using platform::Error;
using namespace std::chrono_literals;

// What the mails of a test did, in the order they did it.
struct Journal {
  std::atomic<int> started{0};
  std::mutex m;
  std::vector<std::string> events;
  void note(std::string e) {
    std::lock_guard lock(m);
    events.push_back(std::move(e));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(m);
    return events;
  }
};

// A mail whose send waits (on timers, not blocking the outbox's thread) until `open` is set, then gives
// `result`; its failures are noted.
Outgoing mail(Journal& j, std::string name, std::atomic<bool>& open, std::string result = "") {
  Outgoing o;
  o.send = [&j, &open, name, result](const platform::Context&) -> asio::awaitable<Error> {
    ++j.started;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!open) {
      timer.expires_after(2ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (result == "throw") throw std::runtime_error("template exploded");
    j.note("sent " + name);
    co_return result.empty() ? Error{} : Error::fromText(result);
  };
  o.failed = [&j, name](const Error& err) { j.note("failed " + name + ": " + err.message()); };
  return o;
}

TEST(EmailOutbox, FullQueueDropsAndReportsAtOnce) {
  Journal j;
  std::atomic<bool> open{false};
  Outbox box({.capacity = 1, .senders = 1, .sendDeadline = 10s});
  EXPECT_TRUE(box.post(mail(j, "first", open)));
  // Wait until the sender holds the first mail, so the queue has its one place free.
  for (int i = 0; i < 2000 && j.started == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(box.post(mail(j, "second", open)));
  EXPECT_FALSE(box.post(mail(j, "third", open)));
  EXPECT_EQ(j.all(), std::vector<std::string>{"failed third: mail queue is full; mail dropped"});
  EXPECT_FALSE(box.drain(std::chrono::steady_clock::now() + 20ms));  // still sending
  open = true;
  EXPECT_TRUE(box.drain(std::chrono::steady_clock::now() + 5s));
  EXPECT_EQ(j.all(), (std::vector<std::string>{"failed third: mail queue is full; mail dropped", "sent first",
                                               "sent second"}));
}

TEST(EmailOutbox, FailedSendsAreReportedAndTheSendersGoOn) {
  Journal j;
  std::atomic<bool> open{true};
  Outbox box({.capacity = 10, .senders = 2, .sendDeadline = 10s});
  EXPECT_TRUE(box.post(mail(j, "refused", open, "relay said no")));
  EXPECT_TRUE(box.post(mail(j, "broken", open, "throw")));
  ASSERT_TRUE(box.drain(std::chrono::steady_clock::now() + 5s));
  EXPECT_TRUE(box.post(mail(j, "fine", open)));
  ASSERT_TRUE(box.drain(std::chrono::steady_clock::now() + 5s));
  auto events = j.all();
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"failed broken: mail send failed: template exploded",
                                              "failed refused: relay said no", "sent fine", "sent refused"}));
}

TEST(EmailOutbox, SendsRunUnderTheirOwnDeadline) {
  // Queued from a thread that is gone before the send starts; the send gets the outbox's bound, nothing of
  // the caller's.
  Journal j;
  std::atomic<bool> open{true};
  Outbox box({.capacity = 10, .senders = 1, .sendDeadline = 30s});
  std::optional<platform::Context::Clock::time_point> seen;
  std::thread([&] {
    Outgoing o = mail(j, "late", open);
    o.send = [&seen, inner = std::move(o.send)](const platform::Context& ctx) {
      seen = ctx.deadline;
      return inner(ctx);
    };
    box.post(std::move(o));
  }).join();
  ASSERT_TRUE(box.drain(std::chrono::steady_clock::now() + 5s));
  EXPECT_EQ(j.all(), std::vector<std::string>{"sent late"});
  ASSERT_TRUE(seen);
  EXPECT_GT(*seen, platform::Context::Clock::now() + 25s);
  EXPECT_LE(*seen, platform::Context::Clock::now() + 30s);
}

}  // namespace
