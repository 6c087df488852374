/*
 * One table serves both directions, so a grant and its name are written in one place.
 */
#include "daemon/principal.hpp"

#include <array>
#include <utility>

namespace tarnwick::daemon {
namespace {

constexpr std::array<std::pair<Grant, std::string_view>, 4> k_names = {
    {{Grant::local, "local"}, {Grant::manage, "manage"}, {Grant::home, "home"}, {Grant::agent, "agent"}}};

}  // namespace

std::string_view to_string(Grant grant) {
    for (const auto& [g, name] : k_names)
        if (g == grant) return name;
    // Reached only by a value outside the four grants.
    return "local";
}

std::optional<Grant> grant_named(std::string_view name) {
    for (const auto& [g, n] : k_names)
        if (n == name) return g;
    // The match is exact, so "Local" names no grant.
    return std::nullopt;
}

}  // namespace tarnwick::daemon
