#pragma once
// Between the desktop and the control room: the desktop entry that makes
// the tray the program for `tarnwick:` links, what a link asks to open,
// the control room's entry link, opening it with the desktop's opener, and
// the rule for the URLs the tray downloads from.
//
// `register_desktop_entry` and `open_tarnwick_at` run on the main thread
// and block it on the desktop's tools and the owner API; `browse` runs
// the opener on a thread of its own. The rest is pure.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace tarnwick::tray {

struct Supervisor;

struct Opens {
    enum class Kind { room, join, add };
    Kind kind = Kind::room;
    std::string text;  // join: "#" and the link's fragment; add: the identity
    bool operator==(const Opens&) const = default;
};

// The ten lines of tarnwick.desktop for the program at `program`.
std::string desktop_entry(std::string_view program);
// The program path as the Exec line writes it: unchanged when it is all
// letters, digits and "/._-+,@:=", else quoted for the desktop entry.
std::string exec_quoted(std::string_view program);
// What a link opens; anything that does not read is the plain room.
Opens scheme_opens(std::string_view link);
// Whether `link` (an address, ":" and a capability) reads as a space link.
bool parse_link(std::string_view link);
// The control room's query and the fragment's suffix; `onboarded` none
// when it is not known.
std::pair<std::string, std::string> room_entry(std::optional<bool> onboarded, const Opens& opens);
std::pair<std::string, std::string> renamed_entry(std::optional<bool> onboarded);
// The one rule for outside addresses: HTTPS, or plain HTTP to 127.0.0.1.
bool is_outbound(std::string_view url);

inline constexpr std::string_view k_entry_file = "applications/tarnwick.desktop";
inline constexpr std::string_view k_entry_icon = "icons/hicolor/256x256/apps/tarnwick.png";

// From a bundle only (APPIMAGE absolute, APPDIR set): writes the entry and
// its icon under the data home and registers the scheme, unless the entry
// already holds the same text.
void register_desktop_entry();

// The opener programs, in the order tried.
std::vector<std::vector<std::string>> openers_for(const std::string& target);
// Opens the target with the desktop on a thread of its own.
std::thread browse(std::string target);
// Opens the URL, or writes "tray: <error>".
std::optional<std::thread> open_or_log(const Result<std::string>& url);
// The control room at the link's entry, signed in.
std::optional<std::thread> open_tarnwick_at(Supervisor& s, const Opens& opens);

}  // namespace tarnwick::tray
