#pragma once
// What each grant may reach under /owner/api/: three fixed lists of path
// patterns and the decision `allows`, then the extraction of an owner
// request's principal (an attached one, else a bearer session) with its
// refusals. Pure but for the session lookup and the agent's act log.
//
// Any thread; the lists are constants.

#include <expected>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/principal.hpp"
#include "web/http.hpp"

namespace tarnwick::daemon {
class Daemon;
}

namespace tarnwick::web {

// Paths only the `local` grant may use, with any method.
std::span<const std::string_view> vault_only();
// The only paths on which `home` may use a method other than GET.
std::span<const std::string_view> home_writes();
// The paths on which `agent` may not use a method other than GET.
std::span<const std::string_view> agent_closed();

// Whether any pattern matches the path (split at '/', each segment
// percent-decoded; a path that does not decode counts as listed). `*` takes
// one segment, the empty one too; `**` the rest, nothing included.
bool listed(std::span<const std::string_view> patterns, std::string_view path);

// Whether the principal may use the method on the path under /owner/api/
// (raw, no leading slash). Only GET reads.
bool allows(const daemon::Principal& principal, std::string_view method, std::string_view path);

// The refusal sentences, with their dashes.
inline constexpr std::string_view k_session_required = "an owner session is required";
inline constexpr std::string_view k_bad_escape = "that path has a % that names no character";
inline constexpr std::string_view k_vault_only = "this one is done on the machine that keeps the vault";
inline constexpr std::string_view k_agent_refused = "that changes who can reach what — the keeper does that";
inline constexpr std::string_view k_read_only = "this surface may read that, but not change it — the control room can";

// The segments of a path, split at '/' and percent-decoded; none when one
// does not decode to UTF-8.
std::optional<std::vector<std::string>> decoded_segments(std::string_view path);

// The path under rule: what follows "/owner/api/", else empty.
std::string_view path_under_rule(std::string_view path);

// The caller of an owner request, or the answer that refuses it. Never
// reads the body.
std::expected<daemon::Principal, Response> extract_principal(daemon::Daemon& d, const Request& request);

// Who a snapshot taken before a page's or an agent's rewrite names: the
// agent's name, else the label of the frame whose page relayed the ask,
// else "you".
std::string rewriter(const daemon::Principal& principal);

// The token of an `Authorization` value: exactly "Bearer " then the rest,
// the whole value visible ASCII or tabs; else none.
std::optional<std::string_view> bearer_token(std::string_view authorization);

}  // namespace tarnwick::web
