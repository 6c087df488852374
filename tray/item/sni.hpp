#pragma once
// The tray's icon and flat menu in the desktop panel: a StatusNotifierItem
// with its menu over dbusmenu, served on the session bus by GDBus.
//
// `Item::make` writes the icon theme and starts the service on a thread of
// its own, with its own GMainContext; `set_rows` and `set_picture` are
// called from the tray's loop and publish there, without waiting for the
// service thread: when they return the signal is sent and hosts read the
// new menu (the root's GetLayout is answered on GDBus's own thread). The
// handler runs on the service thread with the item's state locked: it
// must only pass the `Act` on, never call back into the `Item`. Menu entry
// ids are never reused over the item's life, so a click meant for a row of
// an older menu is refused, never taken for whatever row moved into its
// place.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tray/item/rows.hpp"
#include "util/result.hpp"

namespace tarnwick::tray::item {

using Handler = std::function<void(const Act&)>;

inline constexpr std::string_view k_watcher = "org.kde.StatusNotifierWatcher";
inline constexpr std::string_view k_item_path = "/StatusNotifierItem";
inline constexpr std::string_view k_menu_path = "/MenuBar";

class Service;

class Item {
public:
    // Writes the theme (a failure leaves the icon to pixels, with one line)
    // and starts serving; "D-Bus connection error: ..." or "failed to
    // register to the StatusNotifierWatcher: ..." when it cannot.
    static Result<Item> make(Rows rows, Picture picture, Handler handler);
    Item(Item&&) noexcept;
    Item& operator=(Item&&) noexcept;
    ~Item();

    void set_rows(Rows rows);
    void set_picture(Picture picture);
    // "org.kde.StatusNotifierItem-<pid>-1".
    const std::string& bus_name() const;

private:
    explicit Item(std::unique_ptr<Service> service);
    std::unique_ptr<Service> service_;
};

// XDG_DATA_HOME when set and not empty, else <home>/.local/share.
std::filesystem::path data_home();
// Every underscore doubled, so a host shows it rather than taking a mnemonic.
std::string mnemonic_free(std::string_view label);
// RGBA bytes as ARGB32 in network order: each r, g, b, a becomes a, r, g, b.
std::vector<std::uint8_t> network_argb(const std::vector<std::uint8_t>& rgba);
// Brings the four SVG files under <theme>/hicolor/scalable/status up to
// date, writing only a file whose text differs; the first failure.
Result<void> write_theme(const std::filesystem::path& theme);

}  // namespace tarnwick::tray::item
