// The request path as logs and spans show it: route parameters that are credentials never leave the process.
#pragma once

#include <string>
#include <string_view>

namespace observability {

// The decoded request path with the segment of every secret parameter of the matched route template (a
// ":token", as in /api/signupDetails/:token) written as "***". Without a matched route, or when the path
// does not line up with the template segment by segment, the path is given unchanged.
std::string loggedPath(std::string_view path, std::string_view route);

}  // namespace observability
