#pragma once
// What the tray hands the menu-bar item: the menu's rows, the action each
// row stands for, and one icon picture. The item copies an `Act` back to
// the tray when its row is chosen and never looks inside it.
//
// Plain values; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tarnwick::tray::item {

struct Act {
    enum class Kind : std::uint8_t {
        open,
        finish_setup,
        quit,
        update,
        accept,
        accept_as_mine,
        accept_always,
        decline,
        switch_to,  // `profile` names the profile
    };
    Kind kind = Kind::open;
    std::string profile;
    bool operator==(const Act&) const = default;
};

struct Plain {
    std::string label;
    std::optional<Act> act;  // none: shown greyed out
    bool operator==(const Plain&) const = default;
};
struct Check {
    std::string label;
    Act act;
    bool ticked = false;
    bool operator==(const Check&) const = default;
};
struct Separator {
    bool operator==(const Separator&) const = default;
};
using Row = std::variant<Plain, Check, Separator>;
using Rows = std::vector<Row>;

inline constexpr std::int32_t k_side = 36;

// `side` x `side` pixels from the top left, bytes red, green, blue, alpha
// (not premultiplied); `name` only for a picture a panel may show as the
// themed icon.
struct Picture {
    std::vector<std::uint8_t> pixels;
    std::optional<std::string> name;
    std::int32_t side = k_side;
    bool operator==(const Picture&) const = default;
};

}  // namespace tarnwick::tray::item
