#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "observability/logged_path.hpp"
#include "observability/middleware/middleware.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "platform/telemetry/trace.hpp"

namespace observability::middleware {
namespace log = platform::log;

namespace {

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// The task's stack at the point of recovery, one frame per line with demangled names.
std::string currentStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int i = 0; i < n && symbols; ++i) {
    std::string line = symbols.get()[i];
    // "binary(_ZN3foo3barEv+0x1a) [0x...]": demangle the part between '(' and '+'
    size_t open = line.find('('), plus = line.find('+', open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1)
      line = line.substr(0, open + 1) + demangle(line.substr(open + 1, plus - open - 1).c_str()) +
             line.substr(plus);
    out += line + "\n";
  }
  return out;
}

// The text of whatever was thrown: an exception's message, a thrown text, or its type.
std::string faultText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    auto* type = abi::__cxa_current_exception_type();
    return type ? demangle(type->name()) : "unknown fault";
  }
}

bool cancelled(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& ex) {
    return ex.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

boost::asio::awaitable<void> recovery(platform::http::Exchange& x) {
  std::exception_ptr fault;
  try {
    co_await x.next();
  } catch (...) {
    fault = std::current_exception();
  }
  if (!fault) co_return;
  // Nothing of the answer has been sent while the chain runs, so whatever the failed work set on it (a
  // status, headers, half a body) is dropped.
  x.discardAnswer();
  if (cancelled(fault)) {
    // The client went away and its work was cancelled: no fault of the service, and nobody to answer.
    // 499 (client closed request) tells the access log what happened.
    x.status(499);
    co_return;
  }

  std::string text = faultText(fault);
  std::string stack = currentStack();
  if (x.ctx.activeSpan && x.ctx.activeSpan->isRecording()) {
    x.ctx.activeSpan->recordError("panic: " + text, stack);
    x.ctx.activeSpan->setStatus(platform::telemetry::StatusCode::Error, "panic recovered");
  }
  std::vector<log::Attr> attrs{
      {"error", text},      {"method", x.method()}, {"path", observability::loggedPath(x.path(), x.route())},
      {"route", x.route()}, {"ip", x.clientIP()},   {"stack", stack}};
  if (x.ctx.span.valid()) {
    attrs.emplace_back("trace_id", x.ctx.span.traceIdHex());
    attrs.emplace_back("span_id", x.ctx.span.spanIdHex());
  }
  log::writeAttrs(x.ctx, log::Level::Error, "Panic recovered", std::move(attrs));
  x.json(500, R"({"error":"Internal server error"})");
}

}  // namespace

platform::http::HandlerFunc StructuredRecovery() {
  return recovery;
}

}  // namespace observability::middleware
