// The pooled HTTP client against a local scripted server: what goes on the wire, connection reuse and
// the pool's bounds, the cap on calls in flight, deadlines, cancellation, answer body limits and TLS
// verification.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "integration/httpclient_stub.hpp"
#include "platform/httpclient/client.hpp"
#include "support/http.hpp"
#include "support/servers.hpp"

namespace {
namespace asio = boost::asio;
namespace httpclient = platform::httpclient;
using namespace std::chrono_literals;
using httpclient::Response;
using platform::Context;
using platform::Result;

// Checks each call from both ends: the result or error the caller gets, and the requests and
// connections the stub server recorded. A test usually scripts the server with onRequest, runs
// client coroutines on its own io_context, through stub::run for one call or getMany for
// overlapping ones, and then compares client.stats() with server.requests() and
// server.connections(). Idle connections stay in the client between calls, so the expected counts
// depend on the order of the calls before them. Timing checks pair a short limit with a much
// longer server delay.
asio::awaitable<Result<Response>> get(httpclient::Client& client, std::string url, Context ctx = {}) {
  httpclient::Request req;
  req.url = std::move(url);
  co_return co_await client.send(ctx, std::move(req));
}

// Many calls at once; gives their results in order.
std::vector<Result<Response>> getMany(asio::io_context& io, httpclient::Client& client,
                                      const std::string& url, int n) {
  // Sized up front: each completion writes its own slot by index, so results keep call order
  // whatever order the answers arrive in.
  std::vector<Result<Response>> out(n);
  for (int i = 0; i < n; ++i)
    asio::co_spawn(io, get(client, url), [&out, i](std::exception_ptr e, Result<Response> r) {
      // Thrown out of the handler, the exception leaves io.run() below and fails the test instead
      // of being lost.
      if (e) std::rethrow_exception(e);
      out[i] = std::move(r);
    });
  // An io_context that has run out of work stays stopped, and run() would then return at once
  // without starting the calls. restart() lets one io be used again and again.
  io.restart();
  io.run();
  return out;
}

TEST(HttpClient, SendsTheRequestAndReadsTheAnswer) {
  stub::Server server;
  server.onRequest([](const stub::Received& r) {
    stub::Reply reply;
    reply.status = 201;
    reply.body = "echo:" + r.body;
    reply.headers = {{"X-Answer", "yes"}};
    return reply;
  });
  asio::io_context io;
  httpclient::Client client;

  Context ctx;
  ctx.span =
      *platform::parseTraceparent("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  // Set after the span is assigned, since that assignment replaces the whole span, trace state
  // included.
  ctx.span.traceState = "vendor=1";
  ctx.baggage = "user=42";
  httpclient::Request req;
  req.method = "POST";
  // The escaped space must arrive as %20: neither decoded nor escaped again to %2520.
  req.url = server.url() + "/a/b?x=1%202";
  req.body = R"({"k":1})";
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Content-Length", "999");  // the client's own, replaced
  req.headers.set("Host", "elsewhere");      // likewise
  auto [res, err] = stub::run(io, client.send(ctx, req));

  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.status, 201u);
  EXPECT_EQ(res.body, R"(echo:{"k":1})");
  EXPECT_EQ(res.headers["X-Answer"], "yes");
  ASSERT_EQ(server.requests().size(), 1u);
  auto r = server.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/a/b?x=1%202");
  EXPECT_EQ(r.header("Host"), fmt::format("127.0.0.1:{}", server.port()));
  // The seven bytes of {"k":1}, not the 999 the caller set.
  EXPECT_EQ(r.header("Content-Length"), "7");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("traceparent"), "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  EXPECT_EQ(r.header("tracestate"), "vendor=1");
  EXPECT_EQ(r.header("baggage"), "user=42");

  // A GET without a body carries no Content-Length.
  auto [res2, err2] = stub::run(io, get(client, server.url() + "/plain"));
  ASSERT_FALSE(err2);
  EXPECT_FALSE(server.requests()[1].has("Content-Length"));
  EXPECT_FALSE(server.requests()[1].has("traceparent"));
}

TEST(HttpClient, RefusesHeadersThatWouldSplitTheRequest) {
  stub::Server server;
  asio::io_context io;
  httpclient::Client client;
  // Three ways to break the header block: CR LF inside a value, a NUL inside a value and a space
  // in a name. The NUL case gives its length, as a plain literal would end at the NUL.
  for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"X-Evil", "a\r\nInjected: 1"}, {"X-Evil", std::string("a\0b", 3)}, {"Bad Name", "v"}}) {
    httpclient::Request req;
    req.url = server.url() + "/";
    req.headers.insert(name, value);
    auto [res, err] = stub::run(io, client.send({}, req));
    EXPECT_TRUE(err.is(httpclient::error::invalid_header)) << err.message();
  }
  httpclient::Request req;
  // The method goes into the request line, so a line break there would end that line early and let
  // the rest pass for headers.
  req.method = "GET /x HTTP/1.1\r\n";
  req.url = server.url() + "/";
  EXPECT_TRUE(stub::run(io, client.send({}, req)).err.is(httpclient::error::invalid_header));
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST(HttpClient, ReusesConnectionsAcrossCalls) {
  stub::Server server;
  asio::io_context io;
  httpclient::Client client;
  // The calls run one after another, so each finds the connection the one before gave back: 20
  // calls, one connection.
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(stub::run(io, get(client, server.url() + "/")).err);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(client.stats().connectionsOpened, 1u);
  EXPECT_EQ(client.stats().idle, 1u);

  // An answer that closes the connection leaves nothing to reuse.
  server.onRequest([](const stub::Received&) {
    // The stub's session takes the handler afresh for each request, so the new script applies to
    // the connection already open.
    stub::Reply r;
    r.headers = {{"Connection", "close"}};
    return r;
  });
  ASSERT_FALSE(stub::run(io, get(client, server.url() + "/")).err);
  EXPECT_EQ(client.stats().idle, 0u);
}

TEST(HttpClient, ReplacesAConnectionTheServerClosedWhileIdle) {
  stub::Server server;
  server.onRequest([](const stub::Received&) {
    stub::Reply r;
    // The answer promises keep-alive and the stub closes right after, so the client puts a
    // connection in its pool that is about to die.
    r.dropAfter = true;
    return r;
  });
  asio::io_context io;
  httpclient::Client client;
  // Reused at once: the closed connection fails the GET, which goes again on a fresh connection.
  for (int i = 0; i < 3; ++i) {
    auto [res, err] = stub::run(io, get(client, server.url() + "/"));
    ASSERT_FALSE(err) << err.message();
    std::this_thread::sleep_for(20ms);  // the server's close arrives meanwhile
  }
  // Each GET is recorded once: the attempt on the closed connection never reached a session.
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.connections(), 3);

  // Reused after a longer idle time, the connection is checked first: even a POST, which must not go
  // twice, finds a fresh connection and is sent once.
  std::this_thread::sleep_for(600ms);
  httpclient::Request post;
  post.method = "POST";
  post.url = server.url() + "/once";
  post.body = "{}";
  auto [res, err] = stub::run(io, client.send({}, post));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(server.connections(), 4);
}

TEST(HttpClient, KeepsAtMostTenIdlePerHostAndTwentyInAll) {
  stub::Server a, b, c;
  for (auto* s : {&a, &b, &c})
    s->onRequest([](const stub::Received&) {
      stub::Reply r;
      r.delay = 100ms;  // the calls overlap, so each needs its own connection
      return r;
    });
  asio::io_context io;
  httpclient::Client client;

  auto results = getMany(io, client, a.url() + "/", 14);
  for (auto& r : results) ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(a.connections(), 14);
  EXPECT_EQ(client.stats().idle, 10u);

  getMany(io, client, b.url() + "/", 8);
  EXPECT_EQ(client.stats().idle, 18u);
  // 18 idle plus 8 new makes 26, six over the total of 20. Six of a's ten go, leaving 4 for a, 8
  // for b and 8 for c.
  getMany(io, client, c.url() + "/", 8);
  EXPECT_EQ(client.stats().idle, 20u);

  // The connections idle longest (a's) made room: a kept 4, so 5 calls at once open one more.
  int before = a.connections();
  getMany(io, client, a.url() + "/", 5);
  EXPECT_EQ(a.connections(), before + 1);
  before = c.connections();
  // Returning a's five made 21 idle, so one more had to go, the one idle longest, which was b's.
  // All eight of c's are still there and no new connection is needed.
  getMany(io, client, c.url() + "/", 8);
  EXPECT_EQ(c.connections(), before);
}

TEST(HttpClient, CallsBeyondTheInFlightCapFailAtOnceAndAreCounted) {
  stub::Server server;
  server.onRequest([](const stub::Received&) {
    stub::Reply r;
    // Longer than the 100 ms timer below plus the two refusals, so both places stay taken until
    // those are over.
    r.delay = 500ms;
    return r;
  });
  testsupport::LogCapture logs;
  asio::io_context io;
  httpclient::Options options;
  options.maxInFlight = 2;
  options.name = "stub";
  httpclient::Client client(options);

  // Two calls wait on the server; the two made meanwhile are refused before anything is sent.
  std::vector<Result<Response>> held(2), refused(2);
  std::vector<std::chrono::steady_clock::duration> refusedTook(2);
  size_t inFlightWhileHeld = 0;
  for (int i = 0; i < 2; ++i)
    asio::co_spawn(io, get(client, server.url() + "/held"),
                   [&held, i](std::exception_ptr, Result<Response> r) { held[i] = std::move(r); });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
        co_await timer.async_wait(asio::use_awaitable);
        inFlightWhileHeld = client.stats().inFlight;
        for (int i = 0; i < 2; ++i) {
          // Named, not temporaries: GCC 12 corrupts some temporaries inside co_await.
          Context ctx;
          httpclient::Request req;
          req.url = server.url() + "/refused";
          auto begun = std::chrono::steady_clock::now();
          refused[i] = co_await client.send(ctx, std::move(req));
          refusedTook[i] = std::chrono::steady_clock::now() - begun;
        }
      },
      asio::detached);
  io.run();

  EXPECT_EQ(inFlightWhileHeld, 2u);
  for (auto& r : held) EXPECT_FALSE(r.err) << r.err.message();
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(refused[i].err.is(httpclient::error::overloaded)) << refused[i].err.message();
    // Far below the 500 ms the held calls take, which shows that a refused call does not queue for
    // a place.
    EXPECT_LT(refusedTook[i], 50ms);
  }
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(client.stats().refused, 2u);
  EXPECT_EQ(client.stats().inFlight, 0u);
  // One warning for the flood (at most one each 10 s), naming the client and counting the refusals.
  auto warnings = logs.withMessage("Outgoing HTTP call refused: too many calls in flight");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].at("level").as_string(), "WARN");
  EXPECT_EQ(warnings[0].at("client").as_string(), "stub");
  EXPECT_EQ(warnings[0].at("max_in_flight").to_number<int>(), 2);
  // The warning was written at the first refusal, when the count was 1; the second fell inside the
  // 10 s silence.
  EXPECT_EQ(warnings[0].at("refused").to_number<int>(), 1);

  // The places came back: the next call goes through.
  ASSERT_FALSE(stub::run(io, get(client, server.url() + "/after")).err);
}

TEST(HttpClient, ClosesConnectionsIdleLongerThanTheIdleTimeout) {
  stub::Server server;
  asio::io_context io;
  httpclient::Options options;
  options.idleTimeout = 100ms;
  httpclient::Client client(options);
  ASSERT_FALSE(stub::run(io, get(client, server.url() + "/")).err);
  ASSERT_FALSE(stub::run(io, get(client, server.url() + "/")).err);
  EXPECT_EQ(server.connections(), 1);
  // 150 ms is past the 100 ms limit, so the third call opens a second connection although the
  // server left the first one open.
  std::this_thread::sleep_for(150ms);
  ASSERT_FALSE(stub::run(io, get(client, server.url() + "/")).err);
  EXPECT_EQ(server.connections(), 2);
}

TEST(HttpClient, DeadlinesEndTheCall) {
  stub::Server server;
  server.onRequest([](const stub::Received&) {
    stub::Reply r;
    r.delay = 3s;
    return r;
  });
  asio::io_context io;

  {  // the client's own whole-call deadline
    httpclient::Options options;
    options.timeout = 200ms;
    httpclient::Client client(options);
    auto [res, err] = stub::run(io, get(client, server.url() + "/slow"));
    EXPECT_TRUE(err.is(httpclient::error::timeout)) << err.message();
    // The connection still has an answer outstanding. If it were pooled, the next call could read
    // that late answer as its own.
    EXPECT_EQ(client.stats().idle, 0u);
    EXPECT_EQ(client.stats().inFlight, 0u);
  }
  {  // the caller's context deadline
    httpclient::Client client;
    Context ctx = Context{}.withDeadline(std::chrono::steady_clock::now() + 200ms);
    auto [res, err] = stub::run(io, get(client, server.url() + "/slow", ctx));
    EXPECT_TRUE(err.is(httpclient::error::timeout)) << err.message();
  }
  {  // a deadline already past sends nothing
    httpclient::Client client;
    // The earlier blocks left their requests in the record, which the stub writes before it waits,
    // so only the difference counts.
    size_t before = server.requests().size();
    Context ctx = Context{}.withDeadline(std::chrono::steady_clock::now() - 1ms);
    EXPECT_TRUE(stub::run(io, get(client, server.url() + "/", ctx)).err.is(httpclient::error::timeout));
    EXPECT_EQ(server.requests().size(), before);
  }
}

TEST(HttpClient, TheCallersCancellationEndsTheCall) {
  stub::Server server;
  server.onRequest([](const stub::Received&) {
    stub::Reply r;
    r.delay = 3s;
    return r;
  });
  asio::io_context io;
  httpclient::Client client;
  asio::cancellation_signal cancel;
  asio::steady_timer timer(io, 100ms);
  // Coroutines started with co_spawn react by default to terminal cancellation only, so a weaker
  // type would be ignored. The signal is emitted from a handler on io, the same thread that runs
  // the call.
  timer.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
  auto f = asio::co_spawn(io, get(client, server.url() + "/slow"),
                          asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  io.run();
  auto [res, err] = f.get();
  EXPECT_TRUE(err.is(httpclient::error::cancelled)) << err.message();
  EXPECT_EQ(client.stats().inFlight, 0u);
}

TEST(HttpClient, TransportFailuresAreErrors) {
  asio::io_context io;
  httpclient::Client client;
  int closedPort = testsupport::freePort();
  struct Case {
    std::string url;
    httpclient::error code;  // 0: some transport error
  };
  for (const auto& c : std::vector<Case>{
           {fmt::format("http://127.0.0.1:{}/", closedPort), httpclient::error{}},
           {"http://exa mple.com/", httpclient::error::invalid_url},
           {"ftp://127.0.0.1/", httpclient::error::unsupported_scheme},
           {"http:///path", httpclient::error::unsupported_scheme},
       }) {
    auto [res, err] = stub::run(io, get(client, c.url));
    ASSERT_TRUE(err) << c.url;
    if (c.code != httpclient::error{}) {
      EXPECT_TRUE(err.is(c.code)) << c.url << ": " << err.message();
    }
  }
  stub::Server server;
  server.onRequest([](const stub::Received&) {
    stub::Reply r;
    // The stub records the request and closes without an answer. The client has had no connection
    // to this server before, so the failing one is fresh.
    r.hangup = true;
    return r;
  });
  auto [res, err] = stub::run(io, get(client, server.url() + "/"));
  EXPECT_TRUE(err);
  // Only the one request: a fresh connection that fails is not tried again.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, AnswerBodiesAreReadWithinTheCallersLimit) {
  stub::Server server;
  std::string big(100'000, 'x');
  server.onRequest([&](const stub::Received& r) {
    stub::Reply reply;
    reply.body = big;
    // A chunked answer has no Content-Length, so the client cannot judge its size beforehand and
    // has to count while reading.
    reply.chunked = r.target == "/chunked";
    return reply;
  });
  asio::io_context io;
  httpclient::Options options;
  options.maxBodyBytes = 50'000;
  httpclient::Client client(options);

  for (std::string path : {"/plain", "/chunked"}) {
    // Over the default limit: an error, and the connection is not kept.
    auto [res, err] = stub::run(io, get(client, server.url() + path));
    EXPECT_TRUE(err.is(httpclient::error::body_too_large)) << path << ": " << err.message();

    auto send = [&](httpclient::ReadBody rule) {
      httpclient::Request req;
      req.url = server.url() + path;
      req.readBody = [rule](unsigned) { return rule; };
      return stub::run(io, client.send({}, req));
    };
    auto whole = send(httpclient::ReadBody::whole(200'000));
    ASSERT_FALSE(whole.err);
    EXPECT_EQ(whole.value.body, big);
    EXPECT_FALSE(whole.value.truncated);

    // Cutting the body is a success, marked by truncated, whereas going over a whole-body limit is
    // an error.
    auto cut = send(httpclient::ReadBody::prefix(4096));
    ASSERT_FALSE(cut.err);
    EXPECT_EQ(cut.value.body, big.substr(0, 4096));
    EXPECT_TRUE(cut.value.truncated);

    auto skipped = send(httpclient::ReadBody::none());
    ASSERT_FALSE(skipped.err);
    EXPECT_EQ(skipped.value.body, "");
  }
}

// A test CA and a server certificate it signed for "localhost", made with the openssl tool.
struct TestPki {
  testsupport::TempDir dir{"basquin-pki"};
  std::string ca, cert, key, otherCa;

  TestPki() {
    auto p = [&](const char* name) { return (dir.path() / name).string(); };
    ca = p("ca.pem");
    cert = p("server.pem");
    key = p("server.key");
    otherCa = p("other-ca.pem");
    auto openssl = [](std::vector<std::string> args) {
      // Its progress chatter goes to standard error; a failure still throws.
      args.insert(args.begin(), {"sh", "-c", "exec openssl \"$@\" 2>&1", "openssl"});
      testsupport::run(args);
    };
    // Both roots carry the same subject and differ in their keys, so a matching issuer name alone
    // must not be enough.
    for (auto [c, k] : {std::pair{ca, p("ca.key")}, std::pair{otherCa, p("other-ca.key")}})
      openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", k, "-out", c, "-days", "2", "-subj", "/CN=basquin test CA"});
    std::ofstream(p("ext.cnf")) << "subjectAltName=DNS:localhost\n";
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
             "-out", p("server.csr"), "-subj", "/CN=localhost"});
    // Signing needs ca.key from the loop and the request made just above. The extension file is
    // given here because x509 -req takes no extensions from the request by default.
    openssl({"x509", "-req", "-in", p("server.csr"), "-CA", ca, "-CAkey", p("ca.key"), "-CAcreateserial",
             "-out", cert, "-days", "2", "-extfile", p("ext.cnf")});
  }

  std::shared_ptr<asio::ssl::context> serverContext() const {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->use_certificate_chain_file(cert);
    ctx->use_private_key_file(key, asio::ssl::context::pem);
    return ctx;
  }
};

TEST(HttpClient, TlsVerifiesTheCertificateAndTheHostName) {
  TestPki pki;
  stub::Server server(pki.serverContext());
  asio::io_context io;
  struct Case {
    std::string trust;  // SSL_CERT_FILE
    std::string host;
    bool ok;
    std::string why;  // expected in the error text
  };
  for (const auto& c : std::vector<Case>{
           {pki.ca, "localhost", true, ""},
           {pki.ca, "127.0.0.1", false, "IP address mismatch"},
           {pki.otherCa, "localhost", false, "unable to get local issuer certificate"},
       }) {
    // Set before the client is made and restored at the end of each round, after the client is
    // gone.
    stub::ScopedEnv trust("SSL_CERT_FILE", c.trust);
    httpclient::Client client;  // the trusted roots are read when a client is made
    auto [res, err] = stub::run(io, get(client, server.url(c.host) + "/secure"));
    if (c.ok) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(res.status, 200u);
      ASSERT_FALSE(stub::run(io, get(client, server.url(c.host) + "/again")).err);
      EXPECT_EQ(client.stats().connectionsOpened, 1u);
    } else {
      ASSERT_TRUE(err) << c.host;
      // Checking the text tells the expected refusal from some other failure, such as one to
      // connect.
      EXPECT_NE(err.message().find(c.why), std::string::npos) << err.message();
    }
  }
  // Only the trusted connection got as far as a request.
  EXPECT_EQ(server.requests().size(), 2u);
}

// Replaces the span in started and records in finished the span id of the context it is handed,
// which shows that the client passes the returned context on. The vectors have no lock, so this
// fits a client run from one thread.
class RecordingObserver : public httpclient::Observer {
 public:
  Context started(const Context& ctx, const httpclient::Request& request) override {
    calls.push_back(request.method + " " + request.url);
    Context c = ctx;
    c.span =
        *platform::parseTraceparent("00-11111111111111111111111111111111-2222222222222222-01");
    return c;
  }
  void finished(const Context& callCtx, const httpclient::Request&, unsigned status,
                const platform::Error& err, std::chrono::nanoseconds) override {
    ends.push_back(fmt::format("{} {} {}", callCtx.span.spanIdHex(), status, err ? "error" : "ok"));
  }
  std::vector<std::string> calls, ends;
};

TEST(HttpClient, TheObserverSeesEveryCallAndSetsTheTraceItCarries) {
  stub::Server server;
  asio::io_context io;
  auto observer = std::make_shared<RecordingObserver>();
  httpclient::Options options;
  options.observer = observer;
  httpclient::Client client(options);
  ASSERT_FALSE(stub::run(io, get(client, server.url() + "/x")).err);
  ASSERT_TRUE(stub::run(io, get(client, fmt::format("http://127.0.0.1:{}/", testsupport::freePort()))).err);
  EXPECT_EQ(observer->calls.size(), 2u);
  EXPECT_EQ(observer->ends,
            (std::vector<std::string>{"2222222222222222 200 ok", "2222222222222222 0 error"}));
  // get() passed an empty context, so this header can only come from the observer's span.
  EXPECT_EQ(server.requests()[0].header("traceparent"),
            "00-11111111111111111111111111111111-2222222222222222-01");
}

}  // namespace

namespace {

TEST(HttpClient, SharedByCoroutinesOnStrandsOfManyThreads) {
  stub::Server server;
  asio::io_context io(2);
  httpclient::Client client;
  std::atomic<int> ok{0}, failed{0};
  for (int i = 0; i < 40; ++i) {
    // A strand keeps the steps of one coroutine from overlapping, while the 40 coroutines run in
    // parallel on two threads and share the client's pool.
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> asio::awaitable<void> {
          for (int n = 0; n < 25; ++n) {
            // Named, not braced temporaries: GCC 12 corrupts aggregate temporaries inside co_await.
            Context ctx;
            httpclient::Request req;
            req.url = server.url() + "/many";
            auto [res, err] = co_await client.send(ctx, std::move(req));
            ++(err || res.status != 200 ? failed : ok);
          }
        },
        asio::detached);
  }
  std::thread other([&] { io.run(); });
  io.run();
  other.join();
  EXPECT_EQ(ok.load(), 1000);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LE(client.stats().idle, 10u);
  // At most 40 calls overlap, so 1000 calls should need no more than one connection per coroutine.
  EXPECT_LE(client.stats().connectionsOpened, 40u);
}

}  // namespace
