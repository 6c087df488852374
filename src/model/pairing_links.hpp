#pragma once
// The two forms of a link that leaves this computer, and the pairing text.
//
// The plain form is a fragment: "#", a space's address, optionally ":" and a
// capability key, optionally "/" and a path. The staged form puts the
// address into a host name under the short-link origin's zone, so that a
// phone or browser that has never heard of us opens it as a web address:
// "https://<address>.<zone>/<path>#<key>". Where the staged form cannot
// carry a link, it is handed out in the root form "<origin>/#<plain link>".
//
// Pure text functions, safe from any thread; only `stage` reads the
// environment. None of them fails except `pair_link_parts`.

#include <string>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace tarnwick::pairing {

// The short-link origin: TARNWICK1_STAGE when it is set and valid UTF-8,
// else the built-in origin; every trailing "/" removed. Set to the empty
// text, it gives the empty text (and every link then goes out as "/#...").
std::string stage();

// The origin links are staged under when TARNWICK1_STAGE is not set.
inline constexpr std::string_view k_builtin_stage = "https://tarnwick.link";

// Whether `text` is a space's address: exactly 52 lower-case z-base-32
// characters.
bool is_address(std::string_view text);

// The link to hand out: the staged form when the link's address is an
// address, the origin is "https://" with a host of two or more labels that
// is neither "localhost" nor an IPv4 address, and the path holds no "?";
// else the root form. Any number of leading "#" on the link is accepted.
std::string stage_link(std::string_view origin, std::string_view link);

// The plain form of a staged link (its query dropped), or the link
// unchanged when it is not one.
std::string plain_link(std::string_view link);

// The origin of a link on a daemon's own web server, "<scheme>://<host>"
// of "http(s)://<host>/v/#<plain link>", the host with its port; empty for
// any other link. The host is taken as written: the caller judges it.
std::string served_origin(std::string_view link);

// A pairing link split at its plain form's last "+": the home's link and
// the pairing code, taken unchanged. Fails with "that is not a pairing
// link: it carries no code" when there is no "+" or nothing follows it.
Result<std::pair<std::string, std::string>> pair_link_parts(std::string_view link);

}  // namespace tarnwick::pairing
