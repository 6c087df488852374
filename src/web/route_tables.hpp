#pragma once
// The two route tables of the local router as data: each row a path
// pattern, its methods with the handler that answers each, and its body
// limit. `full_router` (router.hpp) turns them into routes and binds
// their handlers.

#include <cstddef>
#include <span>
#include <string_view>

namespace tarnwick::web {

inline constexpr std::size_t k_kib = 1024;
inline constexpr std::size_t k_mib = 1024 * 1024;
inline constexpr std::size_t k_default_limit = 2 * k_mib;
// The sealed envelope carries 8 MiB of payload and its framing.
inline constexpr std::size_t k_envelope_limit = 8 * k_mib + 64 * k_kib;

struct RouteRow {
    std::string_view path;  // literal segments, `{name}`, `{*rest}`
    std::string_view ways;  // "PUT owner_set_pointer; DELETE owner_drop_pointer"
    std::size_t limit;      // bytes; 0 is k_default_limit
};

// A file the owner writes whole is written to staging as it arrives once it
// is over this size, so that a large upload is never held in memory.
inline constexpr std::size_t k_staged_body_over = 1 * k_mib;
// The routes whose bodies over a size are staged as they arrive
// (`Request::staged`), and that size.
struct StagedRow {
    std::string_view path;
    std::size_t over;
};
std::span<const StagedRow> staged_route_rows();

// The public half in registration order, `/report` first; `with_report`
// leaves it out when false.
std::span<const RouteRow> public_route_rows(bool with_report);
// The owner half: the four pages, then the owner API.
std::span<const RouteRow> owner_route_rows();

}  // namespace tarnwick::web
