// Mail sent after the answer. A bounded queue drained by a few senders on a thread and io_context of their
// own: a send there does not end when the request that queued it ends or is cancelled, and is bounded by a
// deadline of its own instead. A mail that finds the queue full is dropped and reported like a failed send.
//
//   email::Outgoing mail;
//   mail.send = [address, link](const platform::Context& ctx) {
//     return email::SendResetPasswordEmail(ctx, address, link);
//   };
//   mail.failed = [](const platform::Error& err) { log::printf("Error sending ... Error {}\n", err); };
//   email::outbox().post(std::move(mail));
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"

namespace email {

// One mail: the send, given the outbox's context, and what to do when it fails or is dropped (write the
// caller's log line). The send runs on the outbox's thread; `failed` there or in the caller of post.
struct Outgoing {
  std::function<boost::asio::awaitable<platform::Error>(const platform::Context&)> send;
  std::function<void(const platform::Error&)> failed;
};

// The error of a mail dropped because the queue was full.
const boost::system::error_code& ErrOutboxFull();

class Outbox {
 public:
  struct Options {
    size_t capacity = 1000;  // mails waiting, beside those being sent
    size_t senders = 4;      // mails sent at once
    std::chrono::milliseconds sendDeadline{std::chrono::seconds(60)};  // each mail, connect to quit
  };

  explicit Outbox(Options options);
  // Stops the thread; mails still waiting are dropped without a word.
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Queues the mail. When the queue is full the mail is dropped, `failed` is called with ErrOutboxFull()
  // before the return, and the answer is false.
  bool post(Outgoing mail);

  // Blocks the calling thread (never an I/O thread) until every mail queued so far has been sent or has
  // failed, or the deadline passes; whether the queue ran empty.
  bool drain(std::chrono::steady_clock::time_point deadline);

 private:
  boost::asio::awaitable<void> sender();

  const Options options_;
  std::mutex m_;
  std::condition_variable idle_;
  std::deque<Outgoing> queue_;
  size_t sending_ = 0;  // senders running: each takes mails until the queue is empty, then ends
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// The process's outbox, made on first use: "BASQUIN_MAIL_QUEUE" mails may wait (1000 unless set) and
// "BASQUIN_MAIL_SENDERS" are sent at once (4 unless set).
Outbox& outbox();

// How long the exit waits for mail already promised to clients.
inline constexpr std::chrono::seconds OUTBOX_EXIT_GRACE{5};

// At the exit: waits until the process's outbox (if one was made) has sent what it holds, or the deadline
// passes.
void DrainOutbox(std::chrono::steady_clock::time_point deadline);

}  // namespace email
