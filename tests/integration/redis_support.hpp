// Running coroutines in the Redis tests: each on its own strand of a private io_context, with as many
// threads as the test asks for, until all have finished (the client's idle reads keep the context busy,
// so it is stopped rather than left to run dry).
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace redistest {
namespace asio = boost::asio;

inline void runAll(asio::io_context& io, std::vector<asio::awaitable<void>> tasks, int threads = 1) {
  if (tasks.empty()) return;
  std::atomic<size_t> left = tasks.size();
  std::mutex m;
  std::exception_ptr first;
  io.restart();
  for (auto& t : tasks) {
    asio::co_spawn(asio::make_strand(io), std::move(t), [&](std::exception_ptr e) {
      if (e) {
        std::lock_guard lock(m);
        if (!first) first = e;
      }
      if (--left == 0) io.stop();
    });
  }
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : extra) t.join();
  if (first) std::rethrow_exception(first);
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  std::optional<T> out;
  std::vector<asio::awaitable<void>> tasks;
  tasks.push_back([](asio::awaitable<T> a, std::optional<T>& out) -> asio::awaitable<void> {
    out.emplace(co_await std::move(a));
  }(std::move(a), out));
  runAll(io, std::move(tasks));
  return std::move(*out);
}

inline void run(asio::io_context& io, asio::awaitable<void> a) {
  std::vector<asio::awaitable<void>> tasks;
  tasks.push_back(std::move(a));
  runAll(io, std::move(tasks));
}

}  // namespace redistest
