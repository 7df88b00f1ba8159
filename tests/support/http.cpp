/*
 * Runs a request through a router on a private event loop, and collects log output in memory for
 * tests to read back as JSON. A capture replaces the default log handler while it lives and
 * restores the former one when destroyed, so captures must end in the reverse of the order they
 * began.
 */
#include "support/http.hpp"

#include <mutex>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "platform/log/json_handler.hpp"

namespace testsupport {

std::unique_ptr<platform::http::Exchange> serveInProcess(const platform::http::Router& router,
                                                         TestRequest req) {
  platform::http::Request r;
  r.method_string(req.method);
  r.target(req.target);
  r.version(11);
  for (const auto& [k, v] : req.headers) r.insert(k, v);
  r.body() = req.body;
  r.prepare_payload();
  auto x = std::make_unique<platform::http::Exchange>(std::move(r), boost::asio::ip::make_address(req.peer));
  boost::asio::io_context io;
  std::exception_ptr failure;
  // co_spawn passes an exception from the router to this handler, which keeps it until run() has
  // returned, so that the caller gets it as an ordinary throw.
  boost::asio::co_spawn(io, router.serve(*x), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return x;
}

struct LogCapture::Memory : platform::log::Sink {
  mutable std::mutex m;
  std::string text;
  platform::Error write(std::string_view lines) override {
    std::lock_guard lock(m);
    text.append(lines);
    return {};
  }
};

LogCapture::LogCapture() : memory_(std::make_shared<Memory>()), previous_(platform::log::defaultHandler()) {
  platform::log::setDefault(std::make_shared<platform::log::JsonHandler>(
      memory_, platform::log::JsonHandlerOptions{platform::log::Level::Debug, true}));
}

LogCapture::~LogCapture() {
  platform::log::setDefault(previous_);
}

std::vector<boost::json::object> LogCapture::records() const {
  std::vector<boost::json::object> out;
  std::lock_guard lock(memory_->m);
  // rest points into the shared text, so the lock must be held until parsing ends; an append
  // meanwhile could move the buffer.
  std::string_view rest = memory_->text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    out.push_back(boost::json::parse(rest.substr(0, nl)).as_object());
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  return out;
}

std::vector<boost::json::object> LogCapture::withMessage(std::string_view msg) const {
  std::vector<boost::json::object> out;
  for (auto& r : records()) {
    if (r.at("msg").as_string() == msg) out.push_back(r);
  }
  return out;
}

}  // namespace testsupport
