/*
 * Queues mail so that the code posting it need not wait for the relay. post adds to a bounded
 * queue and starts a sender coroutine while fewer than options_.senders run; each sender takes
 * mails until the queue is empty, then ends. They all run on the box's own thread, and m_ guards
 * the queue and the sender count.
 */
#include "email/outbox.hpp"

#include <atomic>
#include <charconv>
#include <exception>
#include <string>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/core/env.hpp"
#include "platform/log/log.hpp"

namespace email {
namespace asio = boost::asio;
using platform::Context;
using platform::Error;

namespace {

struct OutboxCategory : boost::system::error_category {
  const char* name() const noexcept override { return "email.outbox"; }
  std::string message(int) const override { return "mail queue is full; mail dropped"; }
};

// A positive count from the environment; the fallback when unset or unusable.
size_t countSetting(const char* name, size_t fallback) {
  std::string text = platform::getenv(name);
  size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0) {
    if (!text.empty()) platform::log::printf("Error parsing {}. defaulting to {}\n", name, fallback);
    return fallback;
  }
  return value;
}

std::atomic<Outbox*> processOutbox{nullptr};

}  // namespace

const boost::system::error_code& ErrOutboxFull() {
  static const OutboxCategory category;
  static const boost::system::error_code code(1, category);
  return code;
}

// work_ keeps io_.run() from returning while no sender exists.
Outbox::Outbox(Options options) : options_(options), work_(io_.get_executor()) {
  thread_ = std::thread([this] { io_.run(); });
}

// Mails still queued are dropped without their failed callback, so drain first if they matter.
Outbox::~Outbox() {
  work_.reset();
  io_.stop();
  thread_.join();
}

bool Outbox::post(Outgoing mail) {
  bool queued = false, startSender = false;
  {
    std::lock_guard lock(m_);
    if (queue_.size() < options_.capacity) {
      queue_.push_back(std::move(mail));
      queued = true;
      // Counted under the lock, before the spawn: with senders = 2 and one running, the next post
      // starts the second and later ones only queue.
      if (sending_ < options_.senders) {
        ++sending_;
        startSender = true;
      }
    }
  }
  if (queued) {
    if (startSender) asio::co_spawn(io_, sender(), asio::detached);
    return true;
  }
  // Called outside the lock, so the callback may itself post.
  if (mail.failed) mail.failed(Error(ErrOutboxFull()));
  return false;
}

bool Outbox::drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(m_);
  // An empty queue is not enough: a mail being sent has already left it.
  return idle_.wait_until(lock, deadline, [this] { return queue_.empty() && sending_ == 0; });
}

asio::awaitable<void> Outbox::sender() {
  for (;;) {
    Outgoing mail;
    {
      std::lock_guard lock(m_);
      // Check and decrement share one lock, so a concurrent post is either seen here or starts a
      // new sender.
      if (queue_.empty()) {
        --sending_;
        if (sending_ == 0) idle_.notify_all();
        co_return;
      }
      mail = std::move(queue_.front());
      queue_.pop_front();
    }
    // Nothing of the request that queued the mail: no deadline of its, no cancellation, its own bound.
    Context ctx = Context::background().withDeadline(Context::Clock::now() + options_.sendDeadline);
    Error err;
    // An escaping exception would end the sender without lowering sending_, and drain would wait
    // until its deadline.
    try {
      err = co_await mail.send(ctx);
    } catch (const std::exception& e) {
      err = Error::fromText(fmt::format("mail send failed: {}", e.what()));
    }
    if (err && mail.failed) mail.failed(err);
  }
}

Outbox& outbox() {
  static Outbox* made = [] {
    Outbox::Options o;
    o.capacity = countSetting("BASQUIN_MAIL_QUEUE", o.capacity);
    o.senders = countSetting("BASQUIN_MAIL_SENDERS", o.senders);
    // Lives until the exit, like the other process-wide clients.
    auto* box = new Outbox(o);
    processOutbox.store(box);
    return box;
  }();
  return *made;
}

void DrainOutbox(std::chrono::steady_clock::time_point deadline) {
  // Reads the pointer instead of calling outbox(), which would create a box just to drain it.
  if (Outbox* box = processOutbox.load()) box->drain(deadline);
}

}  // namespace email
