// Notifications and the portal's file chooser over GDBus.

#include "tray/desktop_bus.hpp"

#include <gio/gio.h>

#include <atomic>
#include <memory>

#include "tray/supervisor.hpp"
#include "util/utf8.hpp"

namespace tarnwick::tray {
namespace {

constexpr int k_call_time_out_ms = 25'000;
constexpr const char* k_portal = "org.freedesktop.portal.Desktop";
constexpr const char* k_portal_path = "/org/freedesktop/portal/desktop";

struct BusDeleter {
    void operator()(GDBusConnection* bus) const {
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
};
using Bus = std::unique_ptr<GDBusConnection, BusDeleter>;

std::string taken_message(GError* error) {
    std::string message = error != nullptr && error->message != nullptr ? error->message : "unknown failure";
    if (error != nullptr) g_error_free(error);
    return message;
}

// A private connection to the session bus, for one thread's use.
Bus session_bus(std::string& why) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
        why = taken_message(error);
        return nullptr;
    }
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (bus == nullptr) {
        why = taken_message(error);
        return nullptr;
    }
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    return Bus(bus);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct Chosen {
    bool done = false;
    std::vector<std::string> uris;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
    auto* chosen = static_cast<Chosen*>(data);
    chosen->done = true;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    guint32 response = 1;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &response, &results);
    if (response == 0) {
        if (GVariant* uris = g_variant_lookup_value(results, "uris", G_VARIANT_TYPE_STRING_ARRAY)) {
            gsize count = 0;
            const gchar** items = g_variant_get_strv(uris, &count);
            for (gsize i = 0; i < count; ++i) chosen->uris.emplace_back(items[i]);
            g_free(items);
            g_variant_unref(uris);
        }
    }
    g_variant_unref(results);
}

void on_closed(GDBusConnection*, gboolean, GError*, gpointer data) { static_cast<Chosen*>(data)->done = true; }

std::string request_path(GDBusConnection* bus, const std::string& token) {
    std::string sender = g_dbus_connection_get_unique_name(bus);
    if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
    for (char& c : sender)
        if (c == '.') c = '_';
    return std::string(k_portal_path) + "/request/" + sender + "/" + token;
}

}  // namespace

void notify(std::string text) {
    std::string why;
    Bus bus = session_bus(why);
    if (!bus) {
        complain("tray: notification: " + why);
        return;
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susssasa{sv}i)", "Tarnwick", 0u, "tarnwick", "Tarnwick", text.c_str(), &actions, &hints, -1),
        nullptr, G_DBUS_CALL_FLAGS_NONE, k_call_time_out_ms, nullptr, &error);
    if (reply == nullptr) {
        complain("tray: notification: " + taken_message(error));
        return;
    }
    g_variant_unref(reply);
}

std::optional<std::string> path_of_file_uri(std::string_view uri) {
    constexpr std::string_view k_scheme = "file://";
    if (!uri.starts_with(k_scheme)) return std::nullopt;
    std::string_view rest = uri.substr(k_scheme.size());
    // "file:///a" or "file://localhost/a"; another host is no local path.
    if (rest.starts_with("localhost/")) rest.remove_prefix(9);
    if (!rest.starts_with('/')) return std::nullopt;
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            path.push_back(rest[i]);
            continue;
        }
        if (i + 2 >= rest.size()) return std::nullopt;
        const int high = hex_digit(rest[i + 1]);
        const int low = hex_digit(rest[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        path.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    if (path.find('\0') != std::string::npos) return std::nullopt;
    return path;
}

std::vector<std::string> choose_paths(const std::string& title, bool dirs, const std::string& profile) {
    std::string why;
    Bus bus = session_bus(why);
    if (!bus) return {};
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    Chosen chosen;
    static std::atomic<unsigned> next{0};
    const std::string token = "tarnwick" + std::to_string(next.fetch_add(1));
    std::string path = request_path(bus.get(), token);
    // Subscribed before the call, so that a quick answer is not missed.
    guint subscription = g_dbus_connection_signal_subscribe(bus.get(), k_portal, "org.freedesktop.portal.Request",
                                                            "Response", path.c_str(), nullptr,
                                                            G_DBUS_SIGNAL_FLAGS_NONE, on_response, &chosen, nullptr);
    const gulong closed = g_signal_connect(bus.get(), "closed", G_CALLBACK(on_closed), &chosen);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(dirs ? TRUE : FALSE));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), k_portal, k_portal_path, "org.freedesktop.portal.FileChooser", "OpenFile",
        g_variant_new("(ssa{sv})", "", title.c_str(), &options), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
        k_call_time_out_ms, nullptr, &error);
    if (reply == nullptr) {
        g_error_free(error);
        chosen.done = true;
    } else {
        const gchar* handle = nullptr;
        g_variant_get(reply, "(&o)", &handle);
        if (handle != nullptr && path != handle) {
            // An older portal names its own request object.
            g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
            path = handle;
            subscription = g_dbus_connection_signal_subscribe(bus.get(), k_portal, "org.freedesktop.portal.Request",
                                                              "Response", path.c_str(), nullptr,
                                                              G_DBUS_SIGNAL_FLAGS_NONE, on_response, &chosen, nullptr);
        }
        g_variant_unref(reply);
    }
    while (!chosen.done) g_main_context_iteration(context, TRUE);
    g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
    g_signal_handler_disconnect(bus.get(), closed);
    bus.reset();
    // Dispatch what the unsubscription left queued before the context goes.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    std::vector<std::string> paths;
    for (const auto& uri : chosen.uris) {
        auto local = path_of_file_uri(uri);
        if (!local) continue;
        if (!utf8_valid(*local)) {
            complain("tray: chooser answer for " + profile + ": left out a path that is not UTF-8");
            continue;
        }
        paths.push_back(std::move(*local));
    }
    return paths;
}

}  // namespace tarnwick::tray
