// The head of an answer as it goes out: status line, fields in their order, blank line. The server writes
// it and the body with one gathered write, which costs a fraction of the general serializer's buffer
// sequences for the small answers this service sends.
#pragma once

#include <string>

#include "platform/http/exchange.hpp"

namespace platform::http {

// Whether the body goes out as it is after the head: a chunked answer needs the general serializer.
bool plainAnswer(const Response& res);

void appendHead(std::string& out, const Response& res);

}  // namespace platform::http
