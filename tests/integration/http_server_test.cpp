// The HTTP server over real sockets: keep-alive and pipelining, time limits, refusals and their records,
// clients that half-close or go away, faults outside the chain, the connection cap and several listeners.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/http/server.hpp"
#include "support/http.hpp"

namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::http::Exchange;
using tcp = asio::ip::tcp;

// Holds the raw stream, status lines and headers included, so a test can look for a second answer
// on the same connection.
struct Reply {
  std::string bytes;
  bool closed = false;  // the server closed the connection before the wait ended
};

// The server runs on its own thread through io, while the tests use blocking sockets from the test
// thread. Routes and middleware are added before start(), and what both threads touch afterwards
// is guarded by m or atomic.
class ServerTest : public ::testing::Test {
 protected:
  // Returns only once the listener is bound, so connect() can follow at once. The default limits
  // apply unless a test names its own.
  void start(platform::http::ServerLimits limits = {}, std::vector<asio::any_io_executor> spread = {}) {
    server = std::make_unique<platform::http::Server>(io.get_executor(), router, limits);
    // Set before the server starts listening, so that the first connection is already spread.
    if (!spread.empty()) server->spreadConnections(std::move(spread));
    std::promise<void> listening;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // Port 0 lets the kernel choose, which keeps tests from clashing over a port; the choice
          // is read back below.
          auto err = co_await server->listen("127.0.0.1:0");
          EXPECT_FALSE(err) << err.message();
          listening.set_value();
          co_await server->serve();
        },
        asio::detached);
    // Started after co_spawn, because run() returns at once when a context has no work.
    thread = std::thread([this] { io.run(); });
    listening.get_future().wait();
    port = server->localEndpoint().port();
  }
  // The thread must have ended before the members it uses are destroyed. The check covers a test
  // that never called start().
  void TearDown() override {
    io.stop();
    if (thread.joinable()) thread.join();
  }

  // Notes the status, method and path of every request the router sees, refused ones included.
  void recordRequests() {
    router->useAlsoOnRefusals([this](Exchange& x) -> asio::awaitable<void> {
      // The rest of the chain runs first, so the status noted is the final one. The lock is taken
      // after the wait and is not held while the coroutine is suspended.
      co_await x.next();
      std::lock_guard lock(m);
      seen.push_back(std::to_string(x.statusCode()) + " " + std::string(x.method()) + " " + x.path());
    });
  }
  // Returns a copy, so the caller can compare it while the server thread goes on adding.
  std::vector<std::string> seenRequests() {
    std::lock_guard lock(m);
    return seen;
  }

  // Succeeds as soon as the kernel completes the handshake, which may be before the server has
  // accepted; tests that depend on the server's count wait for it.
  tcp::socket connect() {
    tcp::socket s(client);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    return s;
  }
  // Reads until the server closes or the wait ends.
  static Reply readAll(tcp::socket& s, std::chrono::milliseconds wait) {
    Reply r;
    std::array<char, 4096> buf;
    auto until = std::chrono::steady_clock::now() + wait;
    // Without this a read could block beyond the wait. The socket stays non-blocking afterwards,
    // so the tests do their writing before their first read.
    s.non_blocking(true);
    while (std::chrono::steady_clock::now() < until) {
      boost::system::error_code ec;
      size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      // End of input and a reset both count as closed; bytes that came earlier are kept.
      if (ec) {
        r.closed = true;
        break;
      }
      r.bytes.append(buf.data(), n);
    }
    return r;
  }
  // Sends raw bytes (then half-closes when asked) and reads until the server closes or the wait ends.
  Reply exchange(const std::string& bytes, bool closeWrite, std::chrono::milliseconds wait = 3s) {
    auto s = connect();
    boost::system::error_code ec;  // a connection closed at once may refuse the bytes
    asio::write(s, asio::buffer(bytes), ec);
    // Closes the sending side only: the server sees the end of input and can still answer. Tests
    // use this to have a keep-alive connection end without a Connection: close header.
    if (closeWrite) s.shutdown(tcp::socket::shutdown_send, ec);
    return readAll(s, wait);
  }

  // Contexts connections are spread to. Declared before io: its pending accept refers to them until io is
  // destroyed.
  std::array<asio::io_context, 2> workers{asio::io_context(1), asio::io_context(1)};
  asio::io_context io;
  asio::io_context client;
  std::shared_ptr<platform::http::Router> router = std::make_shared<platform::http::Router>();
  std::unique_ptr<platform::http::Server> server;
  std::thread thread;
  unsigned short port = 0;
  std::mutex m;
  std::vector<std::string> seen;
};

// The plain handler for tests in which only the connection's behaviour matters.
asio::awaitable<void> noContent(Exchange& x) {
  x.status(204);
  co_return;
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  router->root().GET("/echo/:n", {[](Exchange& x) -> asio::awaitable<void> {
                       x.text(200, "n=" + std::string(x.param("n")));
                       co_return;
                     }});
  start();
  // All three requests go out in one write. Connection: close on the last lets the read end with
  // the answers instead of running out the wait.
  std::string out = exchange(
                        "GET /echo/1 HTTP/1.1\r\nHost: x\r\n\r\nGET /echo/2 HTTP/1.1\r\nHost: x\r\n\r\n"
                        "GET /echo/3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                        false)
                        .bytes;
  auto first = out.find("n=1"), second = out.find("n=2"), third = out.find("n=3");
  // A missing third answer fails here; a missing first one gives npos, the largest value, and
  // fails the comparison below.
  ASSERT_NE(third, std::string::npos) << out;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
}

// An answer larger than the socket takes at once: the rest goes out as the client reads, whole, and the
// connection serves on; a client that stops reading has the connection closed at the deadline.
TEST_F(ServerTest, AnAnswerBeyondTheSendBufferGoesOutWholeOrNotAtAll) {
  // 32 << 20 is 33,554,432 bytes, meant to be more than the socket buffers hold while nobody
  // reads.
  const std::string big(32 << 20, 'x');
  router->root().GET("/big", {[&](Exchange& x) -> asio::awaitable<void> {
                       x.text(200, big);
                       co_return;
                     }});
  router->root().GET("/", {noContent});
  // With the idle timeout at 60 s, a close within this test can be put down to the one-second
  // deadline.
  start({.readTimeout = 1s, .idleTimeout = 60s});

  auto s = connect();
  asio::write(s, asio::buffer(std::string("GET /big HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::this_thread::sleep_for(300ms);  // the server fills the socket and waits
  // Sent while the first answer is still stuck half way, so it also shows that a waiting request
  // survives the long write.
  asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  Reply r = readAll(s, 5s);
  EXPECT_TRUE(r.closed);
  auto body = r.bytes.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  // Skips the four bytes of the blank line and compares the whole body; the 204 must then start
  // after the body's last byte.
  EXPECT_EQ(r.bytes.compare(body + 4, big.size(), big), 0);
  EXPECT_NE(r.bytes.find("HTTP/1.1 204", body + 4 + big.size()), std::string::npos);

  auto stalled = connect();
  asio::write(stalled, asio::buffer(std::string("GET /big HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::this_thread::sleep_for(2500ms);  // past the deadline without reading
  Reply cut = readAll(stalled, 3s);
  EXPECT_TRUE(cut.closed);
  // What already sat in the buffers may still arrive, but not the full body.
  EXPECT_LT(cut.bytes.size(), big.size());
}

TEST_F(ServerTest, AHalfClosedClientIsAnsweredAndOnlyAResetCancels) {
  // Counted on the server's thread and read on the test's, hence atomic.
  std::atomic<int> cancelled{0}, finished{0};
  router->root().GET("/slow/:ms", {[&](Exchange& x) -> asio::awaitable<void> {
                       asio::steady_timer t(co_await asio::this_coro::executor,
                                            std::chrono::milliseconds(std::stoi(std::string(x.param("ms")))));
                       // as_tuple hands the error back as a value, so a cancelled wait does not
                       // throw and the handler still reaches ++finished.
                       auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
                       if (ec == asio::error::operation_aborted) ++cancelled;
                       ++finished;
                       x.text(200, "done");
                     }});
  start();
  // a whole request, then the end of input: still answered, pipelined ones included
  Reply r = exchange("GET /slow/200 HTTP/1.0\r\n\r\n", true);
  // HTTP/1.0 without keep-alive: the connection closes after this one answer.
  EXPECT_TRUE(r.bytes.starts_with("HTTP/1.0 200")) << r.bytes;
  EXPECT_TRUE(r.closed);
  r = exchange("GET /slow/50 HTTP/1.1\r\nHost: x\r\n\r\nGET /slow/50 HTTP/1.1\r\nHost: x\r\n\r\n", true);
  // The first and the last "done" are at different places only if both pipelined requests were
  // answered.
  EXPECT_NE(r.bytes.find("done"), r.bytes.rfind("done")) << r.bytes;
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(cancelled, 0);

  // a connection reset while the handler runs cancels its work
  auto s = connect();
  asio::write(s, asio::buffer(std::string("GET /slow/10000 HTTP/1.1\r\nHost: x\r\n\r\n")));
  // Gives the handler time to start; the reset must hit a request that is running.
  std::this_thread::sleep_for(100ms);
  // A linger time of zero makes close() send a reset instead of an orderly end, which the server
  // would treat as a half-close.
  s.set_option(asio::socket_base::linger(true, 0));
  s.close();
  auto began = std::chrono::steady_clock::now();
  while (finished < 4 && std::chrono::steady_clock::now() - began < 5s) std::this_thread::sleep_for(10ms);
  // One request, then two, then the reset one make 4. The wait was 5 s and the last handler asks
  // for 10 s, so it can only have finished by being cancelled.
  EXPECT_EQ(finished, 4);
  EXPECT_EQ(cancelled, 1);
}

TEST_F(ServerTest, ADrainAnswersWhatItHasThenCloses) {
  router->root().GET("/slow", {[](Exchange& x) -> asio::awaitable<void> {
                       asio::steady_timer t(co_await asio::this_coro::executor, 600ms);
                       co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
                       x.text(200, "done");
                     }});
  router->root().GET("/", {noContent});
  // The drain's idle time is longer than the 600 ms handler, so the request under way can finish
  // before idle connections are let go.
  start({.drainIdle = 1500ms});
  const std::string keepAlive = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // Three states to drain: a request running, a connection that has been served and is quiet, and
  // one that has sent nothing yet.
  auto inFlight = connect(), idle = connect(), late = connect();
  asio::write(inFlight, asio::buffer(std::string("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")));
  asio::write(idle, asio::buffer(keepAlive));
  // Reading for 300 ms confirms that the idle connection has had its answer, and leaves about half
  // of the slow handler's 600 ms for the drain to begin in.
  ASSERT_TRUE(readAll(idle, 300ms).bytes.starts_with("HTTP/1.1 204"));
  ASSERT_EQ(server->openConnections(), 3u);

  auto began = std::chrono::steady_clock::now();
  auto handle = server->drainHandle();
  // Called from the test thread while the server runs on its own.
  handle.drain();
  // a new connection is refused once the listener is closed
  boost::system::error_code refused;
  // The listener may take a moment to close after drain() returns, so a connection can still
  // succeed at first; up to 100 tries with 10 ms between them are allowed.
  for (int i = 0; i < 100 && !refused; ++i) {
    tcp::socket s(client);
    s.connect({asio::ip::make_address("127.0.0.1"), port}, refused);
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(refused, asio::error::connection_refused);
  // a request that comes on a kept-alive connection while draining is answered, and its connection closed
  asio::write(late, asio::buffer(keepAlive));
  Reply lateReply = readAll(late, 1s);
  EXPECT_TRUE(lateReply.bytes.starts_with("HTTP/1.1 204")) << lateReply.bytes;
  // The header tells the client not to send another request on this connection.
  EXPECT_NE(lateReply.bytes.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(lateReply.closed);
  // the request under way gets its answer, then the connection closes
  Reply slow = readAll(inFlight, 2s);
  EXPECT_TRUE(slow.bytes.starts_with("HTTP/1.1 200") && slow.bytes.ends_with("done")) << slow.bytes;
  EXPECT_NE(slow.bytes.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(slow.closed);
  // an idle connection is let go once the drain's idle time is over, well before the idle timeout
  Reply quiet = readAll(idle, 3s);
  EXPECT_TRUE(quiet.closed);
  // Nothing is written to a connection that is let go while idle; the client just sees it close.
  EXPECT_EQ(quiet.bytes, "");
  // True means that the connections were gone before the deadline, which the count of zero below
  // confirms.
  EXPECT_TRUE(handle.waitDrained(std::chrono::steady_clock::now() + 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
  EXPECT_EQ(server->openConnections(), 0u);
}

TEST_F(ServerTest, DrainWaitEndsAtTheDeadlineWhileARequestRuns) {
  router->root().GET("/stuck", {[](Exchange& x) -> asio::awaitable<void> {
                       asio::steady_timer t(co_await asio::this_coro::executor, 5s);
                       co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
                       x.status(204);
                     }});
  start();
  auto s = connect();
  asio::write(s, asio::buffer(std::string("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n")));
  // Lets the request reach its handler, so that the drain finds it running.
  std::this_thread::sleep_for(100ms);
  auto handle = server->drainHandle();
  handle.drain();
  auto began = std::chrono::steady_clock::now();
  // False reports that the deadline came first.
  EXPECT_FALSE(handle.waitDrained(began + 300ms));
  // Well under the handler's 5 s, so the wait did not hold out for the request.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
}

TEST_F(ServerTest, TheReadDeadlineRunsFromTheAccept) {
  // Must come before start(), like the routes.
  recordRequests();
  router->root().GET("/", {noContent});
  start({.readTimeout = 1s, .idleTimeout = 60s});
  auto began = std::chrono::steady_clock::now();
  // a connection that never sends anything, and one whose request never ends: both closed at the read
  // deadline, not held for the idle timeout; only the begun request leaves a record (408)
  auto silent = connect();
  // The blank line that would end the headers is missing, and the sending side stays open, so only
  // the deadline can end this connection.
  Reply unfinished = exchange("GET /slowloris HTTP/1.1\r\nHost: x\r\n", false, 5s);
  // This connection was opened before the unfinished one, so its deadline has passed as well and a
  // short wait is enough.
  Reply quiet = readAll(silent, 1s);
  EXPECT_TRUE(unfinished.closed && quiet.closed);
  // The 408 exists only in the record; nothing is sent to either client.
  EXPECT_EQ(unfinished.bytes + quiet.bytes, "");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
  // a request in time is served as before
  EXPECT_TRUE(exchange("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false)
                  .bytes.starts_with("HTTP/1.1 204"));
  // Two entries for three connections: the silent one made no request to record.
  EXPECT_EQ(seenRequests(), (std::vector<std::string>{"408 GET /slowloris", "204 GET /"}));
}

TEST_F(ServerTest, RefusalsAreAnsweredOnceRecordedAndClose) {
  recordRequests();
  router->root().POST("/x", {noContent});
  router->root().GET("/x", {noContent});
  // Small limits keep the cases short: 300 letters in one header pass 256 bytes, and a
  // Content-Length of 17 is one over 16.
  start({.headerBytes = 256, .bodyBytes = 16});
  struct Case {
    std::string bytes, statusLine, record;
  };
  // The record is status, space, method, space, path. When the request line cannot be read, method
  // and path are empty, which leaves "400" and two spaces.
  const std::vector<Case> cases{
      {"GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(300, 'a') + "\r\n\r\n", "HTTP/1.1 431",
       "431 GET /x"},
      {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'a'), "HTTP/1.1 413",
       "413 POST /x"},
      {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400", "400  "},
      {"GET nowhere HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400", "400 GET nowhere"},
      // a body whose last coding is not chunked has no length: what follows must not be served
      {"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /x HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400", "400 POST /x"},
      {"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\nGET /x HTTP/1.1\r\n"
       "Host: x\r\n\r\n",
       "HTTP/1.1 400", "400 POST /x"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    Reply r = exchange(c.bytes, false);
    EXPECT_TRUE(r.bytes.starts_with(c.statusLine)) << r.bytes;
    EXPECT_NE(r.bytes.find("Connection: close"), std::string::npos);
    // The search starts at 1 to skip the answer's own status line; another match would mean that
    // the bytes after the refused request were served.
    EXPECT_EQ(r.bytes.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << r.bytes;
    EXPECT_TRUE(r.closed);
    expected.push_back(c.record);
  }
  // Comparing the whole list shows one record for each refusal, in order, and no extra entry from
  // a smuggled GET /x.
  EXPECT_EQ(seenRequests(), expected);
}

TEST_F(ServerTest, AFaultOutsideTheChainAnswers500AndCloses) {
  testsupport::LogCapture logs;
  // Switched by the test thread between requests while the server thread reads it.
  std::atomic<bool> throwing{false};
  router->use([&](Exchange& x) -> asio::awaitable<void> {
    if (throwing && x.path() == "/ok") throw std::runtime_error("middleware broke");
    co_await x.next();
  });
  router->root().GET("/ok", {noContent});
  // 204 may carry no body: the answer cannot even be framed
  router->root().GET("/no-content-with-body", {[](Exchange& x) -> asio::awaitable<void> {
                       x.text(204, "a body");
                       co_return;
                     }});
  router->root().GET("/header", {[](Exchange& x) -> asio::awaitable<void> {
                       x.status(200);
                       // Sent as it stands, the line break would end X-Echo and start a header of
                       // the value's own choosing.
                       x.response().set("X-Echo", "a\r\nSet-Cookie: session=stolen");
                       co_return;
                     }});
  router->root().GET("/set-header", {[](Exchange& x) -> asio::awaitable<void> {
                       // The length is given because a plain literal would stop at the NUL; the
                       // four characters are "/a", the NUL and "b".
                       x.setHeader("Location", std::string("/a\0b", 4));
                       co_return;
                     }});
  start();
  for (const char* path : {"/no-content-with-body", "/header", "/set-header"}) {
    SCOPED_TRACE(path);
    // Each bad request is followed by a good one in the same write; after a 500 the connection
    // closes and the good one must stay unanswered.
    Reply r =
        exchange(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\nGET /ok HTTP/1.1\r\n\r\n", false);
    EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 500")) << r.bytes;
    EXPECT_EQ(r.bytes.find("Set-Cookie"), std::string::npos);
    EXPECT_EQ(r.bytes.find("HTTP/1.1", 1), std::string::npos) << "the pipelined request was served";
    EXPECT_TRUE(r.closed);
  }
  throwing = true;
  EXPECT_TRUE(exchange("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n", false).bytes.starts_with("HTTP/1.1 500"));
  throwing = false;
  // The same route works again on a new connection, so the earlier faults did not bring the server
  // down.
  EXPECT_TRUE(exchange("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n", true).bytes.starts_with("HTTP/1.1 204"));

  auto failed = logs.withMessage("HTTP request failed");
  auto refused = logs.withMessage("HTTP answer refused: CR, LF or NUL in a header");
  // Four answers were 500, but the CR and LF in X-Echo are logged under the other message, which
  // leaves three here. The requests ran one after another, so the middleware's failure is the
  // last, at index 2.
  ASSERT_EQ(failed.size(), 3u);  // the 204 with a body, the NUL through setHeader, the middleware
  EXPECT_EQ(failed[2].at("error").as_string(), "middleware broke");
  EXPECT_EQ(failed[2].at("path").as_string(), "/ok");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].at("header").as_string(), "X-Echo");
  // The faults were dealt with request by request; none broke out as a failure of the connection
  // itself.
  EXPECT_EQ(logs.withMessage("HTTP connection failed").size(), 0u);
}

TEST_F(ServerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  router->root().GET("/", {noContent});
  start({.maxConnections = 2});
  auto a = connect(), b = connect();
  // One deadline for both waiting loops below, so together they cannot take more than 5 s.
  auto until = std::chrono::steady_clock::now() + 5s;
  // connect() can return before the server has counted the connection; without this wait the third
  // one might still find a free place.
  while (server->openConnections() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  Reply refused = exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, 2s);
  EXPECT_TRUE(refused.closed);
  // Closed without an answer, not even an error status.
  EXPECT_EQ(refused.bytes, "");
  EXPECT_EQ(server->refusedConnections(), 1u);
  // a place that frees up is taken again
  a.close();
  // The server has to notice that a has closed first, or the next connection would be refused too.
  while (server->openConnections() > 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n", true).bytes.starts_with("HTTP/1.1 204"));
}

TEST_F(ServerTest, SpreadConnectionsTakeTheGivenContextsInTurn) {
  std::vector<std::thread> threads;
  // The guards keep run() from returning while a context has no connection yet.
  auto guards = std::array{asio::make_work_guard(workers[0]), asio::make_work_guard(workers[1])};
  // One thread per context, so handlers may run at the same time as each other; ranOn is therefore
  // guarded by m.
  for (auto& w : workers) threads.emplace_back([&w] { w.run(); });
  std::vector<const asio::execution_context*> ranOn;
  router->root().GET("/where", {[&](Exchange& x) -> asio::awaitable<void> {
                       // The address of the context identifies where the handler runs.
                       const auto& context = (co_await asio::this_coro::executor).context();
                       {
                         std::lock_guard lock(m);
                         ranOn.push_back(&context);
                       }
                       x.text(200, "here");
                     }});
  start({}, {workers[0].get_executor(), workers[1].get_executor()});
  // one request per connection, then a kept-alive connection that stays where it began
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(exchange("GET /where HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false)
                    .bytes.ends_with("here"));
  Reply twice = exchange(
      "GET /where HTTP/1.1\r\nHost: x\r\n\r\nGET /where HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      false);
  EXPECT_TRUE(twice.bytes.ends_with("here"));
  {
    std::lock_guard lock(m);
    const asio::execution_context *first = &workers[0], *second = &workers[1];
    // Four connections take the contexts in turn: first, second, first, second. The fourth carries
    // two requests and stays on its context, so second appears twice at the end.
    EXPECT_EQ(ranOn, (std::vector<const asio::execution_context*>{first, second, first, second, second}));
  }
  for (auto& g : guards) g.reset();
  // Leftover work could keep run() going even without the guards, so the contexts are stopped as
  // well. The threads are joined before ranOn goes out of scope.
  for (auto& w : workers) w.stop();
  for (auto& t : threads) t.join();
}

TEST(ServerListeners, EveryAddressIsBoundOnOnePort) {
  asio::io_context io;
  auto router = std::make_shared<platform::http::Router>();
  router->root().GET("/", {noContent});
  platform::http::Server server(io.get_executor(), router);
  // Both ask for port 0; bound separately they could get different ports, and the test wants one
  // port for both addresses.
  std::vector<tcp::endpoint> endpoints{{asio::ip::make_address("127.0.0.1"), 0},
                                       {asio::ip::make_address("::1"), 0}};
  auto err = server.listenOn(endpoints, "localhost:0");
  ASSERT_FALSE(err) << err.message();
  auto bound = server.localEndpoints();
  ASSERT_EQ(bound.size(), 2u);
  EXPECT_EQ(bound[0].port(), bound[1].port());
  // Serving starts only after listenOn has bound every address, so the endpoints read above are
  // final.
  asio::co_spawn(io, server.serve(), asio::detached);
  std::thread t([&] { io.run(); });
  for (const auto& ep : bound) {
    SCOPED_TRACE(ep.address().to_string());
    asio::io_context client;
    tcp::socket s(client);
    s.connect(ep);
    asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    std::string out;
    boost::system::error_code ec;
    // Reads until the server closes; the end of input lands in ec instead of being thrown.
    asio::read(s, asio::dynamic_buffer(out), ec);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 204")) << out;
  }
  // The thread has to be out of run() before the server and io, both local, are destroyed.
  io.stop();
  t.join();
}

}  // namespace
