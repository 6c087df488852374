// The menu-bar item's `set_rows` followed by the host's `GetLayout`, as a
// panel reads a rebuilt menu, against a bare method call round trip on the
// same bus (`org.freedesktop.DBus.Peer.Ping` to the item's connection),
// interleaved; and against `AboutToShow`, the cheapest call the item's
// own thread answers (Ping is answered on GDBus's worker thread and skips
// the hop to the item's context). The item answers GetLayout on GDBus's
// worker thread too, from a layout `set_rows` built; the difference is that
// building, the change signal, and the layout's encoding, its checking by
// the bus and its decoding by the host; goal: at most 3 times the bare
// round trip. A bus of its own is started with dbus-daemon. --tiny: 5
// rounds a run instead of 300.

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_util.hpp"
#include "session_bus.hpp"
#include "tray/item/art.hpp"
#include "tray/item/sni.hpp"

namespace tarnwick_bench_tray_item {

using namespace tarnwick;
namespace fs = std::filesystem;
using tarnwick::bench::die;
using namespace tarnwick::tray::item;

namespace {

// A typical menu: a claim, an update, two profiles and Quit.
Rows menu(int round) {
    const std::string n = std::to_string(round);
    return {Plain{"A device showing 🦊 fox " + n + " wants to be you", std::nullopt},
            Plain{"  Accept 🦊 fox " + n + ", and let it open your home", Act{Act::Kind::accept, {}}},
            Plain{"  Decline", Act{Act::Kind::decline, {}}},
            Separator{},
            Plain{"Update to Tarnwick 2.1.0…", Act{Act::Kind::update, {}}},
            Separator{},
            Plain{"Open Tarnwick", Act{Act::Kind::open, {}}},
            Separator{},
            Check{"Ann · running", Act{Act::Kind::switch_to, "default"}, true},
            Check{"Ann (work) · not running", Act{Act::Kind::switch_to, "work"}, false},
            Separator{},
            Plain{"Quit Tarnwick", Act{Act::Kind::quit, {}}}};
}

GDBusConnection* connect(const std::string& address) {
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus == nullptr) die(std::string("no bus: ") + error->message);
    return bus;
}

void call(GDBusConnection* bus, const std::string& dest, const char* path, const char* interface, const char* method,
          GVariant* parameters) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, dest.c_str(), path, interface, method, parameters, nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 10'000, nullptr, &error);
    if (reply == nullptr) die(std::string(method) + ": " + error->message);
    g_variant_unref(reply);
}

}  // namespace

int run(int argc, char** argv) {
    const int rounds = bench::tiny(argc, argv) ? 5 : 300;
    char name[] = "/tmp/twi-XXXXXX";
    if (::mkdtemp(name) == nullptr) die("no temporary folder");
    const fs::path root = name;
    {
        testing::SessionBus bus(root / "bus");
        if (bus.address().empty()) die("dbus-daemon could not start");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "share").c_str(), 1);
        auto item = Item::make(menu(0), Picture{art(mask(Variant::plain), 128), "tarnwick-symbolic", k_side},
                               [](const Act&) {});
        if (!item) die(item.error().message);
        GDBusConnection* host = connect(bus.address());
        const std::string dest = item->bus_name();
        int round = 0;
        const auto pair = bench::interleave(
            bench::runs(argc, argv), !bench::tiny(argc, argv),
            [&] {
                bench::Timer t;
                for (int i = 0; i < rounds; ++i) {
                    item->set_rows(menu(++round));
                    call(host, dest, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
                }
                return t.seconds() * 1e6 / rounds;
            },
            [&] {
                bench::Timer t;
                for (int i = 0; i < rounds; ++i)
                    call(host, dest, "/", "org.freedesktop.DBus.Peer", "Ping", nullptr);
                return t.seconds() * 1e6 / rounds;
            });
        bench::report("set_rows + GetLayout, 12 rows", "us", pair, "Peer.Ping");
        // The same against the cheapest call the item's own thread answers.
        const auto served = bench::interleave(
            bench::runs(argc, argv), !bench::tiny(argc, argv),
            [&] {
                bench::Timer t;
                for (int i = 0; i < rounds; ++i) {
                    item->set_rows(menu(++round));
                    call(host, dest, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
                }
                return t.seconds() * 1e6 / rounds;
            },
            [&] {
                bench::Timer t;
                for (int i = 0; i < rounds; ++i)
                    call(host, dest, "/MenuBar", "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0));
                return t.seconds() * 1e6 / rounds;
            });
        bench::report("set_rows + GetLayout, 12 rows", "us", served, "AboutToShow");
        g_dbus_connection_close_sync(host, nullptr, nullptr);
        g_object_unref(host);
    }
    fs::remove_all(root);
    return 0;
}

}  // namespace tarnwick_bench_tray_item

TARNWICK_BENCH_MAIN(tray_item)
