#pragma once
// Terminal colour, the wall clock and systemd's status line: three small
// helpers without state, callable from any thread or task at any time.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::daemon {

namespace console {
// "\x1b[<code>m<text>\x1b[0m" when standard output is a terminal (asked anew
// on every call, for standard output even when the text goes to standard
// error), else the text unchanged.
std::string wrap(std::string_view code, std::string_view text);
std::string ok(std::string_view text);      // green: marks of success
std::string dim(std::string_view text);     // grey: secondary text
std::string accent(std::string_view text);  // bold cyan: names that stand out
}  // namespace console

namespace clock {
// Wall-clock seconds and milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_secs();
std::uint64_t now_ms();
}  // namespace clock

namespace notify {
// Sends "STATUS=<text>\n" to systemd's notification socket (`NOTIFY_SOCKET`:
// a path, or "@" and an abstract name) when there is one. Best effort: every
// failure is ignored. Sends one datagram; never blocks for long.
void status(std::string_view text);
}  // namespace notify

}  // namespace tarnwick::daemon
