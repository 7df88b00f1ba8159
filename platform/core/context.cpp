/*
 * Works by copying: a deadline on the copy can be brought forward but never pushed back.
 */
#include "platform/core/context.hpp"

namespace platform {

const Context& Context::background() {
  static const Context ctx;
  return ctx;
}

Context Context::withDeadline(Clock::time_point when) const {
  Context c = *this;
  if (!c.deadline || when < *c.deadline) c.deadline = when;
  return c;
}

}  // namespace platform
