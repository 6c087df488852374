#pragma once
// Way marks: what the peer transport remembers, in memory only and for the
// whole process, about the ways it uses, and the keys derived from a way.
//   DOWN      host -> when it last answered nobody (60 s)
//   UNSERVED  (way, space) -> when the door turned the session down (600 s)
//   SAID      way -> when it was last traced as skipped elsewhere (600 s)
//   RELAYS    the hosts of reflector relays (for good)
//   NAMED     LAN listeners the person named in a pairing link (for good)
//   SINGLE    doors that would not open a second space on one connection
//   WARM      space -> until when it is warm (its connections are kept)
// Each map has its own plain mutex, held only for the map operation (and
// in `skipped_elsewhere` for writing one trace record) and never across a
// wait. Where one is taken inside another: HELD before SINGLE, a
// connection's opened set before WARM, SAID before RELAYS and the trace's
// own lock. Ages are read from the runtime's steady clock in whole seconds
// (59.9 s counts as 59); expired entries go at the next check of their map.
// Any thread; nothing here fails or blocks.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::peer {

namespace wt {

inline constexpr std::chrono::seconds k_down_for{60};
inline constexpr std::chrono::seconds k_try_again_after{5};
inline constexpr std::chrono::seconds k_unserved_for{600};

// The host answered nobody: its 60 s start (again) now.
void note_down(std::string_view host);
// Whether the host answered nobody within the last 60 s.
bool is_down(std::string_view host);
// A hail through the host succeeded.
void clear_down(std::string_view host);
// Drops the marks of these hosts that are 5 s old or older.
void try_again(const std::vector<std::string>& hosts);

void note_relay(std::string_view host);
// Compared as whole texts: another port is another host.
bool is_relay_host(std::string_view host);

// A LAN listener (host and port) that the link the person gave this
// computer names: its envelopes are sent with its own certificate taken
// as it is (see `envelope_within`).
void note_named_lan(std::string_view host);
bool is_named_lan(std::string_view host);

// The door turned the session for the space down over the way.
void note_unserved(std::string_view way, std::string_view address);
bool is_unserved(std::string_view way, std::string_view address);

// The door would not open a second space on one connection: from now on
// each of its ways gets a connection of its own.
void note_single(std::string_view door);

// The door key of a way: "wt://#" and the text after its last "#" for a
// wt:// way with something after that "#", shared by every way to that
// door; any other way itself.
std::string device_of(std::string_view way);
// The key a way's connection is held and its hails joined under: the door
// key, or the way itself for a door in SINGLE.
std::string key_of(std::string_view way);

}  // namespace wt

inline constexpr std::chrono::seconds k_said_for{600};

// `wt::try_again` over the hosts of the ways.
void try_again(const std::vector<std::string>& ways);

// The making of ways left this way out; traced once per 600 s of quiet.
void skipped_elsewhere(std::string_view way, std::string_view address);

// The space is warm for good (ten years): a connection it was opened on is
// never let go for idleness.
void keep_always(std::string_view space);
bool is_warm(std::string_view space);

namespace detail {
// Forgets every mark (`stop`).
void forget_marks();
}  // namespace detail

}  // namespace tarnwick::peer
