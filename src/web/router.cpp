/*
 * Keeps routes split into ranked segments and finds the best one for a raw path. Adding a route
 * rebuilds an index from path length to candidate routes; a search splits the path, compares only
 * the candidates for its length, keeps the best rank and only then looks for the method. Limits
 * and staging sizes are set on routes already added. Building changes shared vectors without a
 * lock, so it must be over before other threads search.
 */
#include "web/router.hpp"

#include <algorithm>

namespace tarnwick::web {
namespace {

// The numeric order is the precedence: `find` compares whole rank vectors, so renumbering these
// changes which route wins.
enum Rank : int { literal = 0, parameter = 1, rest = 2 };

bool is_rest(std::string_view segment) { return segment.starts_with("{*") && segment.ends_with('}'); }
bool is_param(std::string_view segment) {
    // The size test leaves "{}" a literal, since it holds no name.
    return !is_rest(segment) && segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// Only for segments that passed `is_rest` or `is_param`. "{*rest}" has 7 characters, so substr(2,
// 4) gives "rest"; "{name}" has 6, so substr(1, 4) gives "name".
std::string name_of(std::string_view segment) {
    return std::string(is_rest(segment) ? segment.substr(2, segment.size() - 3) : segment.substr(1, segment.size() - 2));
}

std::vector<int> ranks(const std::vector<std::string>& pattern) {
    std::vector<int> out;
    out.reserve(pattern.size());
    for (const auto& segment : pattern) out.push_back(is_rest(segment) ? rest : is_param(segment) ? parameter : literal);
    return out;
}

// The match itself, over the segments' ranks worked out beforehand: the
// search runs it on every route for every request.
bool ranked_matches(const std::vector<std::string>& pattern, const std::vector<int>& ranks,
                    const std::vector<std::string_view>& path, Params* params) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (ranks[i] == rest) {
            if (i >= path.size()) return false;
            // The rest with its slashes, from this segment to the end.
            const char* from = path[i].data();
            // Relies on all the path's segments being views into one buffer, as `split_path`
            // returns them; segments from separate strings would make this pointer range
            // meaningless.
            const char* to = path.back().data() + path.back().size();
            const std::string_view whole(from, static_cast<std::size_t>(to - from));
            // "files/" leaves one empty segment for the rest and does not match, but "files//"
            // leaves "/" and does.
            if (whole.empty()) return false;
            if (params) params->emplace_back(name_of(pattern[i]), std::string(whole));
            return true;
        }
        if (i >= path.size()) return false;
        if (ranks[i] == parameter) {
            if (path[i].empty()) return false;
            // A later segment may still fail, and what was appended here stays. `find` therefore
            // searches with null parameters and fills them only for the winner.
            if (params) params->emplace_back(name_of(pattern[i]), std::string(path[i]));
        } else if (pattern[i] != path[i]) {
            return false;
        }
    }
    return pattern.size() == path.size();
}

}  // namespace

std::optional<std::string_view> param(const Params& params, std::string_view name) {
    for (const auto& [key, value] : params)
        if (key == name) return std::string_view(value);
    return std::nullopt;
}

// A path with n slashes gives n + 1 segments, empty ones kept: "/a/" becomes "", "a", "". Even an
// empty path gives one segment, so the result is never empty. The views borrow from the argument.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            out.push_back(path.substr(start));
            return out;
        }
        out.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
}

bool pattern_matches(const std::vector<std::string>& pattern, const std::vector<std::string_view>& path,
                     Params* params) {
    return ranked_matches(pattern, ranks(pattern), path, params);
}

// The returned reference points into `routes_`, so adding another new pattern may leave it
// dangling. `methods` and `handler_names` grow together and share their positions.
Route& Router::add(std::string_view pattern, std::string_view method, std::string_view name, Handler handler) {
    auto found = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.pattern == pattern; });
    if (found == routes_.end()) {
        Route route;
        route.pattern = std::string(pattern);
        for (auto segment : split_path(pattern)) route.segments.emplace_back(segment);
        route.ranks = ranks(route.segments);
        routes_.push_back(std::move(route));
        found = std::prev(routes_.end());
    }
    found->methods.emplace_back(std::string(method), std::move(handler));
    found->handler_names.emplace_back(name);
    index();
    return *found;
}

void Router::index() {
    std::size_t longest = 0;
    for (const auto& route : routes_) longest = std::max(longest, route.segments.size());
    // Lists run from 0 to longest + 1. With a longest pattern of 3 segments there are 5 lists, and
    // the one for length 4 also serves longer paths, which only a pattern with a rest segment can
    // match.
    by_length_.assign(longest + 2, {});
    for (std::size_t length = 0; length < by_length_.size(); ++length) {
        for (std::size_t i = 0; i < routes_.size(); ++i) {
            const auto& ranks = routes_[i].ranks;
            // A rest segment takes one or more segments and ends the match.
            const auto rest_at = static_cast<std::size_t>(std::find(ranks.begin(), ranks.end(), rest) - ranks.begin());
            // Without a rest segment `rest_at` equals the pattern's size and the length must be
            // exact. "a/{*rest}" has `rest_at` 1 and fits lengths from 2 up.
            const bool fits = rest_at < ranks.size() ? length > rest_at : length == ranks.size();
            if (fits) by_length_[length].push_back(i);
        }
    }
}

// Finds the route by its exact pattern text, so it must run after `add`; an unknown pattern
// changes nothing. The same holds for `limit`.
void Router::stage_over(std::string_view pattern, std::size_t bytes) {
    for (auto& route : routes_)
        if (route.pattern == pattern) route.staged_over = bytes;
}

void Router::limit(std::string_view pattern, std::size_t bytes) {
    for (auto& route : routes_)
        if (route.pattern == pattern) route.limit = bytes;
}

Found Router::find(std::string_view method, std::string_view path) const {
    const auto split = split_path(path);
    const Route* best = nullptr;
    Found found;
    // Before the first `add` there are no lists, and size() - 1 below would wrap around.
    if (by_length_.empty()) return found;
    // Only the routes that can fit a path of this length are compared.
    for (const std::size_t i : by_length_[std::min(split.size(), by_length_.size() - 1)]) {
        const Route& route = routes_[i];
        if (!ranked_matches(route.segments, route.ranks, split, nullptr)) continue;
        // Vectors compare from left to right, so ranks {0, 1, 0} beat {1, 0, 0} although both hold
        // one parameter. On equal ranks the route added first stays.
        if (!best || route.ranks < best->ranks) best = &route;
    }
    if (!best) return found;
    found.route = best;
    (void)ranked_matches(best->segments, best->ranks, split, &found.params);
    const Handler* get = nullptr;
    for (const auto& [name, handler] : best->methods) {
        if (name == method) {
            found.handler = &handler;
            return found;
        }
        if (name == "GET") get = &handler;
    }
    // Decided after the loop, so that a HEAD handler of the route's own wins even when it was
    // added after GET. Without a GET handler this stays null, which means 405.
    if (method == "HEAD") found.handler = get;
    return found;
}

}  // namespace tarnwick::web
