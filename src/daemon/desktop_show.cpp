/*
 * Shows a file or folder in the desktop's file browser. `show_on_disk` resolves the path, then
 * asks a file manager on the session bus to select the item, and falls back to starting `xdg-open`
 * on the folder when there is no bus or no such file manager. The bus queries run on the calling
 * thread, while the request to show the item and the wait for the child run on detached threads
 * that own what they use. Success therefore means that the request was handed on, not that a
 * window opened. `revealable` is a separate question about a path, which `show_on_disk` does not
 * ask itself.
 */
#include "daemon/desktop_show.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>
#include <vector>

#include "daemon/child_env.hpp"
#include "daemon/daemon.hpp"
#include "daemon/spaces/spaces.hpp"
#include "frames/library.hpp"
#include "model/space_folders.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;

// How long each of the two name queries may take before the bus counts
// as not answering.
constexpr int k_bus_query_ms = 3000;

// Each GLib kind has its own release function. A unique_ptr does not call its deleter on null, so
// a missing reply needs no check here.
struct Unref {
    void operator()(GDBusConnection* c) const { g_object_unref(c); }
    void operator()(GVariant* v) const { g_variant_unref(v); }
    void operator()(GError* e) const { g_error_free(e); }
};
template <class T>
using Held = std::unique_ptr<T, Unref>;

// A connection of our own to the session bus, none without one. Not the
// process's shared one: the thread that shows the item owns and ends it.
Held<GDBusConnection> session_bus() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
        if (error) g_error_free(error);
        return nullptr;
    }
    // A connection made from an address needs both flags: the second sends the bus its opening
    // Hello, without which it accepts no other call. Unlike the shared connection, this one does
    // not end the process by default when the bus closes.
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &error);
    g_free(address);
    if (!bus) {
        if (error) g_error_free(error);
        return nullptr;
    }
    return Held<GDBusConnection>(bus);
}

// The call takes over `args` when it is floating, as a fresh `g_variant_new` value is, so callers
// do not release it. A reply of another type than `reply` is an error too, which lets callers
// unpack without checking. Every error, a timeout included, comes back as null.
Held<GVariant> ask_bus(GDBusConnection* bus, const char* method, GVariant* args, const char* reply) {
    GError* error = nullptr;
    GVariant* out = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, args, G_VARIANT_TYPE(reply),
                                                G_DBUS_CALL_FLAGS_NONE, k_bus_query_ms, nullptr, &error);
    if (error) g_error_free(error);
    return Held<GVariant>(out);
}

bool has_file_manager(GDBusConnection* bus) {
    // A running file manager owns the name already; one that is only installed shows up in the
    // second list, and the bus starts it when it is called. A failed first query still leads to
    // the second.
    if (auto owned = ask_bus(bus, "NameHasOwner", g_variant_new("(s)", k_file_manager), "(b)")) {
        gboolean yes = FALSE;
        g_variant_get(owned.get(), "(b)", &yes);
        if (yes) return true;
    }
    auto names = ask_bus(bus, "ListActivatableNames", nullptr, "(as)");
    if (!names) return false;
    GVariantIter* iter = nullptr;
    g_variant_get(names.get(), "(as)", &iter);
    bool found = false;
    const gchar* name = nullptr;
    // `&s` lends a pointer into the reply, so the names are not freed; the iterator that "(as)"
    // allocated has to be.
    while (g_variant_iter_loop(iter, "&s", &name))
        if (std::strcmp(name, k_file_manager) == 0) found = true;
    g_variant_iter_free(iter);
    return found;
}

// On a thread of its own: a file manager may take its time to answer, and
// what it answers changes nothing here.
void show_in_file_manager(Held<GDBusConnection> bus, std::string uri) {
    // Connection and text move into the thread, so both last until the answer comes, however long
    // ago the caller returned.
    std::thread([bus = std::move(bus), uri = std::move(uri)]() {
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&items, "s", uri.c_str());
        GError* error = nullptr;
        // The -1 is the library's default timeout, not k_bus_query_ms, as nobody waits for this
        // call. `g_variant_new` uses up the builder, which therefore needs no clearing.
        GVariant* answer = g_dbus_connection_call_sync(
            bus.get(), k_file_manager, "/org/freedesktop/FileManager1", k_file_manager, "ShowItems",
            g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (answer) g_variant_unref(answer);
        if (error) g_error_free(error);
    }).detach();
}

Result<void> open_folder(const fs::path& canonical) {
    std::error_code ec;
    // Given a file, xdg-open would start the program for that kind of file, so the folder holding
    // it is opened instead: "/a/b.txt" opens "/a".
    const fs::path folder =
        fs::is_directory(canonical, ec) || !canonical.has_parent_path() ? canonical : canonical.parent_path();
    Environment env = child_environment();
    host_env(env, this_environment());
    std::vector<std::string> lines = environment_lines(env);
    // `envp` points into the strings of `lines`, which must stay unchanged until the spawn has
    // returned; the null marks the end of the list.
    std::vector<char*> envp;
    for (auto& line : lines) envp.push_back(line.data());
    envp.push_back(nullptr);
    std::string program = "xdg-open";
    std::string arg = folder.string();
    char* argv[] = {program.data(), arg.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's output and error streams go to /dev/null, so that what it prints does not mix
    // with the daemon's own.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The search path is the one the program gets, not the daemon's own.
    const auto path = env.find("PATH");
    std::string found = program;
    if (path != env.end()) {
        std::string_view dirs = path->second;
        // `posix_spawn` does not search for the program itself, so the folders are tried here in
        // order: with "/usr/local/bin:/usr/bin" the first one holding an executable xdg-open wins.
        while (!dirs.empty()) {
            const auto colon = dirs.find(':');
            const fs::path candidate = fs::path(dirs.substr(0, colon)) / program;
            if (::access(candidate.c_str(), X_OK) == 0) {
                found = candidate.string();
                break;
            }
            if (colon == std::string_view::npos) break;
            dirs.remove_prefix(colon + 1);
        }
    }
    pid_t pid = 0;
    // The error number is the return value, not errno, hence `strerror(started)` below. Zero says
    // only that the child was started; its exit status is not looked at.
    const int started = posix_spawn(&pid, found.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return fail(ErrorKind::unavailable, "could not open the file browser: " + std::string(std::strerror(started)));
    // Reaped where nothing waits for it.
    std::thread([pid]() {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }).detach();
    return {};
}

// A ".." could climb out of a root after the comparison; a NUL names no
// file, and the system would read the path as ending there.
bool never_shown(const fs::path& path) {
    if (path.native().find('\0') != std::string::npos) return true;
    // Compared part by part, so a name such as "notes..txt" passes and only a whole ".." is
    // refused.
    for (const auto& part : path)
        if (part == "..") return true;
    return false;
}

}  // namespace

std::string file_uri(const fs::path& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (char ch : path.string()) {
        // A plain char can be negative from 0x80 up, and the shift would then index outside `hex`.
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Compares whole parts, not text, so "/a/bc" does not lie under "/a/b", while a path equal to the
// root does. Neither links nor ".." are resolved here.
bool lies_under(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        // A root written with a trailing slash ends in an empty part.
        if (r->empty() && std::next(r) == root.end()) return true;
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

Result<void> show_on_disk(const fs::path& path) {
    std::error_code ec;
    // Needs the item to exist and resolves its links, so both ways of showing get its real place.
    // Any failure, a folder that may not be entered included, reads as not found.
    const fs::path canonical = fs::canonical(path, ec);
    if (ec) return fail(ErrorKind::not_found, "nothing at " + path.string());
    // One connection serves the queries and then the showing. If no file manager is found, it is
    // released before `open_folder` runs.
    if (auto bus = session_bus(); bus && has_file_manager(bus.get())) {
        show_in_file_manager(std::move(bus), file_uri(canonical));
        return {};
    }
    return open_folder(canonical);
}

bool revealable(Daemon& d, const fs::path& path) {
    // Comes before the comparisons because `lies_under` takes ".." as an ordinary name.
    if (never_shown(path)) return false;
    std::vector<fs::path> roots;
    for (const auto& own : spaces(d)) roots.push_back(own.folder);
    for (const auto& [folder, record] : space::replicas(d.dir(), d.env())) roots.push_back(folder);
    for (const auto& offer : library::on_disk(d.dir()))
        if (offer.folder) roots.push_back(*offer.folder);
    for (const auto& root : roots) {
        // The path may be written through a link or past it, so each root is tried as recorded and
        // then resolved. With a root "/home/s" linking to "/data/s", both "/home/s/x" and
        // "/data/s/x" pass. A root that cannot be resolved is only tried as recorded.
        if (lies_under(path, root)) return true;
        std::error_code ec;
        const fs::path canonical = fs::canonical(root, ec);
        if (!ec && lies_under(path, canonical)) return true;
    }
    return false;
}

Result<void> reveal_log(Daemon& d) {
    const fs::path log = d.dir() / "tarnwick.log";
    std::error_code ec;
    // Checked here so that a missing log gets its own sentence, not the general one with the path.
    // `revealable` is not asked, since the path is fixed and not a caller's.
    if (!fs::is_regular_file(log, ec)) return fail(ErrorKind::not_found, std::string(k_no_log));
    return show_on_disk(log);
}

}  // namespace tarnwick::daemon
