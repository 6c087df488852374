#pragma once
// A private session bus with an unlocked gnome-keyring-daemon on it, for
// tests of the keyring key source. Its folders and the bus address are set
// in this process's environment (and so passed to child processes) and put
// back when it goes. When either program cannot start, `why_not` says why.

#include <gio/gio.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "vault_test_util.hpp"

namespace tarnwick::test {

class SessionKeyring {
public:
    SessionKeyring() {
        const auto data = home_.path / "data";
        const auto runtime = home_.path / "run";
        fs::create_directories(data);
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        env_.set("HOME", home_.path.string());
        env_.set("XDG_DATA_HOME", data.string());
        env_.set("XDG_CONFIG_HOME", (home_.path / "config").string());
        env_.set("XDG_RUNTIME_DIR", runtime.string());
        start();
    }
    ~SessionKeyring() {
        // The keyring daemon does not always leave with its bus.
        if (keyring_pid_ > 0) ::kill(keyring_pid_, SIGTERM);
        if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
    }
    SessionKeyring(const SessionKeyring&) = delete;
    SessionKeyring& operator=(const SessionKeyring&) = delete;

    const std::string& why_not() const { return why_not_; }

private:
    void start() {
        FILE* bus = ::popen("dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1 2>/dev/null", "r");
        char address[512] = {}, pid[32] = {};
        const bool read = bus && std::fgets(address, sizeof address, bus) && std::fgets(pid, sizeof pid, bus);
        if (bus) ::pclose(bus);
        if (!read) {
            why_not_ = "dbus-daemon could not start a private session bus";
            return;
        }
        bus_pid_ = std::atoi(pid);
        std::string bus_address(address);
        while (!bus_address.empty() && bus_address.back() == '\n') bus_address.pop_back();
        env_.set("DBUS_SESSION_BUS_ADDRESS", bus_address);
        // --daemonize returns once the daemon is up; --unlock reads the
        // login keyring's password from standard input and creates it.
        FILE* keyring = ::popen("gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null 2>&1", "w");
        if (keyring == nullptr) {
            why_not_ = "gnome-keyring-daemon could not be run";
            return;
        }
        std::fputs("test keyring password", keyring);
        if (::pclose(keyring) != 0) {
            why_not_ = "gnome-keyring-daemon did not start";
            return;
        }
        keyring_pid_ = service_owner(bus_address);
        if (keyring_pid_ <= 0) why_not_ = "gnome-keyring-daemon started but offers no Secret Service";
    }

    // Waits until the keyring's Secret Service name appears on the bus: the
    // daemon's parent returns before every component has registered. The
    // bound only ends a wait for a service that never comes.
    // The owner's process id, or 0 when the name never appeared.
    static pid_t service_owner(const std::string& address) {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        struct State {
            bool appeared = false;
            bool gave_up = false;
        } state;
        pid_t owner = 0;
        if (connection != nullptr) {
            const guint watch = g_bus_watch_name_on_connection(
                connection, "org.freedesktop.secrets", G_BUS_NAME_WATCHER_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
                    static_cast<State*>(data)->appeared = true;
                },
                nullptr, &state, nullptr);
            GSource* bound = g_timeout_source_new_seconds(20);
            g_source_set_callback(
                bound,
                [](gpointer data) -> gboolean {
                    static_cast<State*>(data)->gave_up = true;
                    return G_SOURCE_REMOVE;
                },
                &state, nullptr);
            g_source_attach(bound, context);
            while (!state.appeared && !state.gave_up) g_main_context_iteration(context, TRUE);
            g_source_destroy(bound);
            g_source_unref(bound);
            g_bus_unwatch_name(watch);
            if (state.appeared) {
                GVariant* reply = g_dbus_connection_call_sync(
                    connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
                if (reply != nullptr) {
                    guint32 pid = 0;
                    g_variant_get(reply, "(u)", &pid);
                    owner = static_cast<pid_t>(pid);
                    g_variant_unref(reply);
                }
            }
            g_object_unref(connection);
        }
        if (error) g_error_free(error);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
        return owner;
    }

    TempDir home_;
    EnvGuard env_;
    pid_t bus_pid_ = -1;
    pid_t keyring_pid_ = -1;
    std::string why_not_;
};

}  // namespace tarnwick::test
