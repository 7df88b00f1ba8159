// docs/openapi.yaml describes exactly the routes the service registers: a route added, removed or renamed
// in the table without the document (or the other way round) fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "platform/http/router.hpp"
#include "server.hpp"
#include "source_root.hpp"

namespace {

using Route = std::pair<std::string, std::string>;  // upper-case method, path as the document writes it

// "/api/appointments/:appointmentID/cancel" -> "/api/appointments/{appointmentID}/cancel"
std::string documentPath(const std::string& route) {
  return std::regex_replace(route, std::regex(":([A-Za-z0-9_]+)"), "{$1}");
}

// The method and path pairs under the document's top-level "paths:" key: a path is a key indented by two
// blanks, an operation a key indented by four. Enough of YAML for the way the document is written.
std::set<Route> documentedRoutes(std::istream& yaml) {
  static const std::regex pathKey(R"(^  (/[^:\s]*):\s*$)");
  static const std::regex methodKey(R"(^    (get|put|post|delete|patch|head|options|trace):\s*$)");
  std::set<Route> out;
  bool inPaths = false;
  std::string path, line;
  std::smatch m;
  while (std::getline(yaml, line)) {
    if (!line.empty() && line.front() != ' ' && line.front() != '#') {
      inPaths = line.rfind("paths:", 0) == 0;
      continue;
    }
    if (!inPaths) continue;
    if (std::regex_match(line, m, pathKey)) {
      path = m[1];
    } else if (!path.empty() && std::regex_match(line, m, methodKey)) {
      std::string method = m[1];
      for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      out.emplace(method, path);
    }
  }
  return out;
}

std::string listed(const std::set<Route>& routes) {
  std::string out;
  for (const auto& [method, path] : routes) out += "\n  " + method + " " + path;
  return out;
}

TEST(OpenAPIDocument, ListsExactlyTheRegisteredRoutes) {
  platform::http::Router router;
  basquin::registerRoutes(router);
  std::set<Route> registered;
  for (const auto& [method, path] : router.routes()) registered.emplace(method, documentPath(path));

  std::ifstream file(SOURCE_ROOT "/docs/openapi.yaml");
  ASSERT_TRUE(file) << "cannot read docs/openapi.yaml";
  std::set<Route> documented = documentedRoutes(file);

  std::set<Route> undocumented, unregistered;
  for (const auto& r : registered)
    if (!documented.contains(r)) undocumented.insert(r);
  for (const auto& r : documented)
    if (!registered.contains(r)) unregistered.insert(r);
  EXPECT_TRUE(undocumented.empty()) << "registered but not in docs/openapi.yaml:" << listed(undocumented);
  EXPECT_TRUE(unregistered.empty()) << "in docs/openapi.yaml but not registered:" << listed(unregistered);
  EXPECT_GT(registered.size(), 30u);
}

// The reader keeps to the paths section and to operation keys: parameters, responses and the paths of
// examples elsewhere are no routes.
TEST(OpenAPIDocument, ReaderTakesOperationsOfThePathsSectionOnly) {
  std::istringstream yaml(R"(openapi: 3.1.0
info:
  title: x
  /not/a/path:
    get:
paths:
  /health:
    get:
      responses:
        "200":
          description: ok
  /api/appointments/{appointmentID}:
    parameters: []
    get:
      summary: one
    post:
      summary: two
components:
  /also/not:
    get:
)");
  std::set<Route> expected{{"GET", "/health"},
                           {"GET", "/api/appointments/{appointmentID}"},
                           {"POST", "/api/appointments/{appointmentID}"}};
  EXPECT_EQ(documentedRoutes(yaml), expected);
}

}  // namespace
