// An asynchronous Redis client (RESP2) for one server or a Redis Cluster, over TCP or TLS.
//
// - One connection per server, shared by every caller: commands are written as they come (automatic
//   pipelining) and replies matched in order; pipeline() sends several commands in one write.
// - Connections open on first use and again on the first use after a failure. A broken connection fails
//   the commands in flight (Errc::network). Such a command is retried, up to maxRetries times with a growing
//   pause, when it certainly never reached the server or when running it twice does no harm.
// - Cluster: slots from CLUSTER SLOTS, asked of the seeds; MOVED refreshes the map and follows; ASK follows
//   with ASKING; read-only commands may go to a replica; DEL, UNLINK, EXISTS and TOUCH on keys of several
//   slots are split per slot and their counts added.
// - Bounded memory: a limit on the commands waiting per server (Errc::overloaded beyond it) and on the size
//   of one reply; a slow or dead server makes callers wait or fail, never grow buffers without end.
// - Bounded waits: a server that stops answering (stalled, or gone without a reset) fails its connection
//   after the read or write timeout, with every command queued on it; TCP keepalive is on.
// - Safe to call from any thread; a caller's cancellation (asio cancellation slot) or the context's
//   deadline ends its wait without disturbing the shared connection. Blocking commands (BLPOP, ...) would
//   hold up every caller of the connection and are not meant for this client.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/redis/error.hpp"
#include "platform/redis/resp.hpp"

namespace platform::redis {

struct TlsOptions {
  bool enabled = false;
  // PEM file of the certificates to trust; empty: the system's trust store (which honours SSL_CERT_FILE).
  // Certificates are always verified, and the server's name or IP address against the host dialled.
  std::string caFile;
};

struct Options {
  // "host:port" ("[v6]:port"); with cluster, the seeds asked for the slot map.
  std::vector<std::string> addresses;
  bool cluster = false;
  std::string username;  // AUTH user password when a user is set, AUTH password when only a password is
  std::string password;
  int database = 0;  // SELECT, single server only
  TlsOptions tls;
  // Cluster: GET, TTL, LRANGE and other read-only commands go at random to the primary or a replica.
  bool readFromReplicas = false;

  std::chrono::milliseconds connectTimeout{5000};  // resolve, connect, TLS and AUTH together
  // A reply owed longer than readTimeout, or a write stuck longer than writeTimeout, fails the connection:
  // its commands fail at once and the next command dials again. 0: wait as long as it takes.
  std::chrono::milliseconds readTimeout{3000};
  std::chrono::milliseconds writeTimeout{3000};
  int maxRetries = 3;
  std::chrono::milliseconds minRetryBackoff{8};
  std::chrono::milliseconds maxRetryBackoff{512};
  int maxRedirects = 3;
  size_t maxPendingCommands = 100000;        // per server, written or not
  size_t maxQueuedBytes = 16 * 1024 * 1024;  // per server, not yet written
  size_t maxReplyBytes = 64 * 1024 * 1024;   // one reply
};

// Where a read-only command may go in a cluster.
enum class ReadFrom { Any, Primary };

class Client {
 public:
  virtual ~Client() = default;

  // Makes the client; nothing connects before the first command. ex should be the io_context's own
  // executor: each connection makes its own strand on it. Fails on unusable options (no address, an
  // address without port, an unreadable CA file).
  static Result<std::shared_ptr<Client>> create(boost::asio::any_io_executor ex, Options options);

  // One command. An error reply comes back as an Error (Errc::server, the server's text); a nil reply is
  // Reply::Type::Nil, not an error: callers that read a key turn it into nilError() themselves.
  virtual boost::asio::awaitable<Result<Reply>> command(const Context& ctx, Command cmd,
                                                        ReadFrom from = ReadFrom::Any) = 0;

  // Several commands written together; one reply each, in order, error replies as Reply::Type::Error.
  // The Error is set only when the replies could not all be had (network, cancellation, ...). In a cluster
  // the commands go to their own servers in parallel, one write per server.
  virtual boost::asio::awaitable<Result<std::vector<Reply>>> pipeline(const Context& ctx,
                                                                      std::vector<Command> cmds) = 0;

  // Fails every waiting command (Errc::closed) and refuses new ones.
  virtual void close() = 0;
};

// The cluster slot of a key (CRC16 of the key or of its {hash tag}, modulo 16384).
unsigned keySlot(std::string_view key);

}  // namespace platform::redis
