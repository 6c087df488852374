#pragma once
// What the menu-bar item shows: the menu's rows from the supervisor's
// state (`build_menu`), the one row shown while everything stops, and the
// icon's animation phases with the 36 x 36 picture of each frame.
//
// Main thread (the rows read the profiles' folders and sockets); the
// frames and pictures are pure.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tray/answers.hpp"
#include "tray/entry.hpp"
#include "tray/item/rows.hpp"

namespace tarnwick::tray {

struct Supervisor;
using item::Act;
using item::Picture;
using item::Row;
using item::Rows;

// One profile as its menu row shows it.
struct ProfileRow {
    std::string name;
    std::string label;
    bool running = false;
};

// The rows: any claim, the update, "Starting…", the opening or set-up
// row with the profiles when two or more, and Quit.
Rows menu_rows(const std::optional<PendingClaim>& claim, std::uint64_t still_opening, bool onboarded,
               const std::optional<Offer>& offer, const std::vector<ProfileRow>& profiles,
               const std::string& current);
// The same over the supervisor's profiles, labels and sockets.
Rows build_menu(const Supervisor& s, const std::optional<PendingClaim>& claim, std::uint64_t still_opening,
                bool onboarded, const std::optional<Offer>& offer);
// One disabled row.
Rows closing_menu(std::string text);

// The text between a mark's first and second space (to its end without a
// second; the whole mark without any).
std::string mark_word(const std::string& mark);

struct Frame {
    float scale = 1;
    float opacity = 1;
    float turn = 0;
};

struct Phase {
    enum class Kind { starting, settling, idle, busy, closing };
    Kind kind = Kind::idle;
    float value = 0;  // settling: the scale it starts from; closing: the turn
    std::chrono::steady_clock::time_point since;

    Frame frame(std::chrono::steady_clock::time_point now) const;
    Frame frame() const { return frame(std::chrono::steady_clock::now()); }
};

// The frame drawn from the plain or waiting mask; an idle picture is
// named for the theme, any other shows its pixels.
Picture picture(const Phase& phase, bool waiting, std::chrono::steady_clock::time_point now);
Picture picture(const Phase& phase, bool waiting);

}  // namespace tarnwick::tray
