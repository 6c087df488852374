#include "web/router.hpp"

#include <algorithm>

namespace tarnwick::web {
namespace {

enum Rank : int { literal = 0, parameter = 1, rest = 2 };

bool is_rest(std::string_view segment) { return segment.starts_with("{*") && segment.ends_with('}'); }
bool is_param(std::string_view segment) {
    return !is_rest(segment) && segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

std::string name_of(std::string_view segment) {
    return std::string(is_rest(segment) ? segment.substr(2, segment.size() - 3) : segment.substr(1, segment.size() - 2));
}

std::vector<int> ranks(const std::vector<std::string>& pattern) {
    std::vector<int> out;
    out.reserve(pattern.size());
    for (const auto& segment : pattern) out.push_back(is_rest(segment) ? rest : is_param(segment) ? parameter : literal);
    return out;
}

}  // namespace

std::optional<std::string_view> param(const Params& params, std::string_view name) {
    for (const auto& [key, value] : params)
        if (key == name) return std::string_view(value);
    return std::nullopt;
}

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
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const std::string& segment = pattern[i];
        if (is_rest(segment)) {
            if (i >= path.size()) return false;
            // The rest with its slashes, from this segment to the end.
            const char* from = path[i].data();
            const char* to = path.back().data() + path.back().size();
            const std::string_view whole(from, static_cast<std::size_t>(to - from));
            if (whole.empty()) return false;
            if (params) params->emplace_back(name_of(segment), std::string(whole));
            return true;
        }
        if (i >= path.size()) return false;
        if (is_param(segment)) {
            if (path[i].empty()) return false;
            if (params) params->emplace_back(name_of(segment), std::string(path[i]));
        } else if (segment != path[i]) {
            return false;
        }
    }
    return pattern.size() == path.size();
}

Route& Router::add(std::string_view pattern, std::string_view method, std::string_view name, Handler handler) {
    auto found = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.pattern == pattern; });
    if (found == routes_.end()) {
        Route route;
        route.pattern = std::string(pattern);
        for (auto segment : split_path(pattern)) route.segments.emplace_back(segment);
        routes_.push_back(std::move(route));
        found = std::prev(routes_.end());
    }
    found->methods.emplace_back(std::string(method), std::move(handler));
    found->handler_names.emplace_back(name);
    return *found;
}

void Router::limit(std::string_view pattern, std::size_t bytes) {
    for (auto& route : routes_)
        if (route.pattern == pattern) route.limit = bytes;
}

Found Router::find(std::string_view method, std::string_view path) const {
    const auto split = split_path(path);
    const Route* best = nullptr;
    std::vector<int> best_ranks;
    for (const auto& route : routes_) {
        if (!pattern_matches(route.segments, split, nullptr)) continue;
        auto these = ranks(route.segments);
        if (!best || these < best_ranks) {
            best = &route;
            best_ranks = std::move(these);
        }
    }
    Found found;
    if (!best) return found;
    found.route = best;
    (void)pattern_matches(best->segments, split, &found.params);
    const Handler* get = nullptr;
    for (const auto& [name, handler] : best->methods) {
        if (name == method) {
            found.handler = &handler;
            return found;
        }
        if (name == "GET") get = &handler;
    }
    if (method == "HEAD") found.handler = get;
    return found;
}

}  // namespace tarnwick::web
