#pragma once
// A small router over plain requests: routes with path patterns, methods
// and body limits, and the search that picks one route for a raw path.
//
// Patterns are split at '/': a literal segment matches itself byte for
// byte, `{name}` one non-empty segment, `{*rest}` the rest of the path (one
// or more segments, slashes included). Where several routes match, the one
// whose segments rank best from left to right wins (literal, then
// parameter, then rest); only then is the method looked up, so a method the
// winner lacks answers 405 even where a weaker route has it. Parameters are
// handed over raw; handlers decode them.
//
// A router is built once and only read afterwards, by any thread.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/http.hpp"

namespace tarnwick::web {

// Raw path parameters by name, in pattern order.
using Params = std::vector<std::pair<std::string, std::string>>;
std::optional<std::string_view> param(const Params& params, std::string_view name);

using Handler = std::function<void(Request&&, Params&&, Respond)>;

struct Route {
    std::string pattern;
    std::vector<std::string> segments;  // the pattern split at '/'
    std::vector<int> ranks;             // of each segment, worked out once: literal 0, parameter 1, rest 2
    std::vector<std::pair<std::string, Handler>> methods;
    std::size_t limit = 0;
    // A body over this many bytes is written to a file as it arrives
    // (`Request::staged`); 0: every body is read whole.
    std::size_t staged_over = 0;
    std::vector<std::string> handler_names;  // beside `methods`, for counting and tests
};

// What the search found for one method and path.
struct Found {
    const Route* route = nullptr;      // null: no route matches (404)
    const Handler* handler = nullptr;  // null with a route: 405
    Params params;
};

class Router {
public:
    // Adds a route; a pattern added again gains the new methods.
    Route& add(std::string_view pattern, std::string_view method, std::string_view name, Handler handler);
    void limit(std::string_view pattern, std::size_t bytes);
    void stage_over(std::string_view pattern, std::size_t bytes);

    // A HEAD request takes a GET route's handler when the route has no HEAD.
    Found find(std::string_view method, std::string_view path) const;
    const std::vector<Route>& routes() const { return routes_; }

private:
    void index();
    std::vector<Route> routes_;
    // For each path length, the routes that can fit a path of that many
    // segments, in the order added; the last list serves every longer path.
    std::vector<std::vector<std::size_t>> by_length_;
};

// Whether the pattern's segments match the path's; fills the parameters.
bool pattern_matches(const std::vector<std::string>& pattern, const std::vector<std::string_view>& path,
                     Params* params);
std::vector<std::string_view> split_path(std::string_view path);

}  // namespace tarnwick::web
