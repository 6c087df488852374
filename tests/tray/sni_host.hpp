/*
 * Lets a test act as the desktop's panel and read its own process output. In `SniHost` a worker
 * thread runs a private main loop where signals and incoming registrations arrive; they go into
 * atomics and a vector under a mutex, which the test thread reads. Calls to the item and to the
 * bus go out from the calling thread and block for the reply. Check `failure` after construction,
 * since without a connection there is neither a loop nor a thread. `Captured` is independent of
 * this and redirects descriptors 1 and 2 until it is destroyed.
 */
#pragma once
// A panel of the test's own for the menu-bar item: one GDBus connection
// with a main context on a thread of its own that can own
// org.kde.StatusNotifierWatcher (taking every registration, or refusing
// them), and calls into the item as a host does. Also the process's
// standard output and error sent to files the test reads while it runs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::testing {

class SniHost {
public:
    explicit SniHost(const std::string& address) {
        GError* error = nullptr;
        // The message-bus flag makes GDBus say Hello while connecting, which gives the connection
        // its unique name; without it the bus would not accept the later calls.
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (bus_ == nullptr) {
            failure_ = error->message;
            g_error_free(error);
            return;
        }
        // With exit-on-close set, GDBus would end the whole test process when the bus goes away.
        g_dbus_connection_set_exit_on_close(bus_, FALSE);
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        std::atomic<bool> ready = false;
        thread_ = std::thread([this, &ready] {
            // GDBus delivers signals to the context that is the thread's default at the time of
            // subscribing. This must come first, or the callbacks would go to the global context,
            // which no loop here runs.
            g_main_context_push_thread_default(context_);
            icons_ = g_dbus_connection_signal_subscribe(bus_, nullptr, "org.kde.StatusNotifierItem", "NewIcon",
                                                        nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &SniHost::counted,
                                                        &new_icons_, nullptr);
            layouts_ = g_dbus_connection_signal_subscribe(bus_, nullptr, "com.canonical.dbusmenu", "LayoutUpdated",
                                                          nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                          &SniHost::counted, &layout_updates_, nullptr);
            // Set only after both subscriptions, so the constructor returns with the counters in
            // use. The constructor waits for this, which also keeps the captured local alive.
            ready = true;
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
        while (!ready) std::this_thread::yield();
    }
    ~SniHost() {
        if (bus_ == nullptr) return;
        // The quit is queued on the context and not called directly: `ready` is set just before
        // the loop runs, and a quit that came before the run would be lost.
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        // Once the thread has ended, no callback can run while the object and the subscriptions
        // are taken down.
        thread_.join();
        if (object_ != 0) g_dbus_connection_unregister_object(bus_, object_);
        g_dbus_connection_signal_unsubscribe(bus_, icons_);
        g_dbus_connection_signal_unsubscribe(bus_, layouts_);
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
        // Signals that arrived but were not dispatched can still be queued here, and no loop runs
        // any more. FALSE makes each pass return at once, so this ends when nothing is left.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    SniHost(const SniHost&) = delete;
    SniHost& operator=(const SniHost&) = delete;

    const std::string& failure() const { return failure_; }

    // Serves the watcher object and takes its name (replacing an owner that
    // allows it); `refuse` answers every registration with an error.
    bool own_watcher(bool refuse = false) {
        // Set before the name is requested, so the first registration already gets the intended
        // answer.
        refuse_ = refuse;
        static const char* xml =
            "<node><interface name='org.kde.StatusNotifierWatcher'>"
            "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
            "</interface></node>";
        // Registered from the host's thread, whose context then serves it.
        std::atomic<bool> done = false;
        on_thread([&] {
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
            static const GDBusInterfaceVTable table = {&SniHost::watcher_call, nullptr, nullptr, {}};
            // The object is registered once and kept. A later call, for example after
            // `release_watcher`, only changes the refusal and asks for the name again.
            if (object_ == 0)
                object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0],
                                                            &table, this, nullptr, nullptr);
            g_dbus_node_info_unref(node);
            done = true;
        });
        while (!done) std::this_thread::yield();
        // The object is in place before the name, so a client that sees the name appear can
        // register at once. The flags allow replacement, replace an owner that permits it, and
        // refuse to queue. Reply 1 means this connection became the owner; others, such as 4 for a
        // name it already holds, give false.
        auto answer = bus_call("RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 1u | 2u | 4u));
        return answer && *answer == 1;
    }
    // True means only that the bus replied; the code in the reply is not looked at.
    bool release_watcher() { return bus_call("ReleaseName", g_variant_new("(s)", "org.kde.StatusNotifierWatcher")).has_value(); }

    std::vector<std::string> registered() {
        std::lock_guard lock(mutex_);
        return registered_;
    }
    // Counts from construction and is never reset, so compare two readings to see what one action
    // caused.
    int new_icons() const { return new_icons_; }
    int layout_updates() const { return layout_updates_; }

    // A call to the item; the reply, or the error's remote name and message.
    struct Reply {
        GVariant* value = nullptr;  // owned
        std::string error_name;
        std::string error_message;
        Reply() = default;
        // Taking the pointer and leaving null behind means that only one `Reply` releases the
        // value. Declaring this also rules out copies.
        Reply(Reply&& o) noexcept : value(std::exchange(o.value, nullptr)), error_name(o.error_name), error_message(o.error_message) {}
        ~Reply() {
            if (value != nullptr) g_variant_unref(value);
        }
    };
    Reply call(const std::string& dest, const char* path, const char* interface, const char* method,
               GVariant* parameters) {
        Reply reply;
        GError* error = nullptr;
        // Without auto-start a missing destination gives an error instead of making the bus launch
        // a service. The limit is 10 seconds.
        reply.value = g_dbus_connection_call_sync(bus_, dest.c_str(), path, interface, method, parameters, nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 10'000, nullptr, &error);
        if (reply.value == nullptr) {
            // This is null for an error raised on this side, such as the timeout, so `error_name`
            // is then empty.
            gchar* remote = g_dbus_error_get_remote_error(error);
            reply.error_name = remote != nullptr ? remote : "";
            g_free(remote);
            // Removes the prefix GDBus adds: "GDBus.Error:org.example.Refused: no items here"
            // becomes "no items here".
            g_dbus_error_strip_remote_error(error);
            reply.error_message = error->message;
            g_error_free(error);
        }
        return reply;
    }
    // A property's value (owned), or none.
    GVariant* property(const std::string& dest, const char* path, const char* interface, const char* name) {
        auto reply = call(dest, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name));
        if (reply.value == nullptr) return nullptr;
        GVariant* inner = nullptr;
        // Get wraps the value in a variant. Unpacking returns a new reference that outlives
        // `reply`, and the caller has to release it.
        g_variant_get(reply.value, "(v)", &inner);
        return inner;
    }
    std::string string_property(const std::string& dest, const char* name) {
        GVariant* value = property(dest, "/StatusNotifierItem", "org.kde.StatusNotifierItem", name);
        if (value == nullptr) return "<none>";
        // A value that is not a string is given in GVariant's text form, so a test can compare any
        // type as text.
        std::string out = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr)
                                                                              : g_variant_print(value, TRUE);
        g_variant_unref(value);
        return out;
    }

private:
    void on_thread(std::function<void()> work) {
        // The work is moved to the heap because it runs later on the host's thread; the last
        // callback deletes it once the source is removed. Nothing waits here, so a caller that
        // captures locals by reference must wait itself, as `own_watcher` does with `done`.
        auto* task = new std::function<void()>(std::move(work));
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }
    // Fits bus methods that return a single unsigned number; an error, a timeout or another reply
    // type gives none.
    std::optional<guint32> bus_call(const char* method, GVariant* parameters) {
        GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", method, parameters, G_VARIANT_TYPE("(u)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
        if (reply == nullptr) return std::nullopt;
        guint32 value = 0;
        g_variant_get(reply, "(u)", &value);
        g_variant_unref(reply);
        return value;
    }
    static void counted(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        gpointer data) {
        ++*static_cast<std::atomic<int>*>(data);
    }
    static void watcher_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<SniHost*>(data);
        // A refused registration is answered with the error and leaves no entry in `registered_`.
        if (self->refuse_) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.example.Refused", "no items here");
            return;
        }
        const gchar* service = nullptr;
        // The "&s" format borrows the string from `parameters`, so it is copied into the vector
        // before the call is finished.
        g_variant_get(parameters, "(&s)", &service);
        {
            std::lock_guard lock(self->mutex_);
            self->registered_.emplace_back(service);
        }
        // Sent after the entry is stored: once the item has its reply, `registered` already shows
        // it.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    GDBusConnection* bus_ = nullptr;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    std::string failure_;
    // Zero means that nothing is registered, as GDBus gives out ids above zero.
    guint object_ = 0, icons_ = 0, layouts_ = 0;
    std::atomic<bool> refuse_ = false;
    std::mutex mutex_;
    std::vector<std::string> registered_;
    std::atomic<int> new_icons_ = 0, layout_updates_ = 0;
};

// Standard output and error into two files while it lives.
class Captured {
public:
    explicit Captured(const std::filesystem::path& folder) : out_(folder / "stdout.txt"), err_(folder / "stderr.txt") {
        // Text buffered earlier belongs to the old output and is flushed before the switch, or it
        // would end up in the files.
        std::fflush(stdout);
        std::fflush(stderr);
        saved_out_ = ::dup(1);
        saved_err_ = ::dup(2);
        // O_TRUNC starts each capture empty. The close-on-exec flag does not pass to the copies at
        // 1 and 2, so child processes started meanwhile write to the files too.
        const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::close(o);
        ::close(e);
    }
    ~Captured() {
        // Flushed while 1 and 2 still lead to the files, so the last buffered text is captured as
        // well.
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(saved_out_, 1);
        ::dup2(saved_err_, 2);
        ::close(saved_out_);
        ::close(saved_err_);
        // A failure's own lines went to the files too: shown again here.
        if (::testing::Test::HasFailure()) std::fprintf(stderr, "--- captured output:\n%s%s", out().c_str(), err().c_str());
    }
    // A copy would restore and close the saved descriptors a second time.
    Captured(const Captured&) = delete;
    Captured& operator=(const Captured&) = delete;
    // Reads the whole file again on each call. Text still in stdio's buffer is not in it until
    // flushed.
    std::string out() const { return read(out_); }
    std::string err() const { return read(err_); }

private:
    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    std::filesystem::path out_, err_;
    int saved_out_ = -1, saved_err_ = -1;
};

// The search moves on by one character, so overlapping matches count: "aa" is found twice in
// "aaa".
inline std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace tarnwick::testing
