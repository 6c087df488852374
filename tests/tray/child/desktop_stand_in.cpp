// A stand-in for the desktop on a test's own session bus: it owns
// org.freedesktop.Notifications and org.freedesktop.portal.Desktop, writes
// each Notify and OpenFile call it gets, one a line, to the file named by
// its first argument, and answers a chooser's request with the lines of
// the file named by its second: "cancel", or URIs to hand back (read when
// the request comes). Writes "<record>.ready" once both names are its own;
// ends when the bus goes away.

#include <gio/gio.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string record;
std::string script;
int owned = 0;

constexpr const char* k_interfaces =
    "<node>"
    "<interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
    "</interface>"
    "<interface name='org.freedesktop.portal.FileChooser'>"
    "<method name='OpenFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "</interface>"
    "</node>";

void write_line(const std::string& line) {
    if (FILE* out = std::fopen(record.c_str(), "a")) {
        std::fprintf(out, "%s\n", line.c_str());
        std::fclose(out);
    }
}

std::string flag_of(GVariant* options, const char* key) {
    gboolean value = FALSE;
    if (!g_variant_lookup(options, key, "b", &value)) return "absent";
    return value ? "true" : "false";
}

void called(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
            GVariant* args, GDBusMethodInvocation* invocation, gpointer) {
    if (g_strcmp0(method, "Notify") == 0) {
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        GVariantIter *actions = nullptr, *hints = nullptr;
        gint32 expiry = 0;
        g_variant_get(args, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &expiry);
        write_line(std::string("Notify|") + app + "|" + std::to_string(replaces) + "|" + icon + "|" + summary + "|" +
                   body + "|" + std::to_string(g_variant_iter_n_children(actions)) + "|" +
                   std::to_string(g_variant_iter_n_children(hints)) + "|" + std::to_string(expiry));
        g_variant_iter_free(actions);
        g_variant_iter_free(hints);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
        return;
    }
    const gchar *parent = nullptr, *title = nullptr;
    GVariant* options = nullptr;
    g_variant_get(args, "(&s&s@a{sv})", &parent, &title, &options);
    const gchar* token = "t";
    g_variant_lookup(options, "handle_token", "&s", &token);
    write_line(std::string("OpenFile|") + parent + "|" + title + "|multiple=" + flag_of(options, "multiple") +
               "|directory=" + flag_of(options, "directory"));
    std::string who = sender;
    if (!who.empty() && who.front() == ':') who.erase(0, 1);
    for (char& c : who)
        if (c == '.') c = '_';
    const std::string path = std::string("/org/freedesktop/portal/desktop/request/") + who + "/" + token;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
    std::ifstream in(script);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    guint32 response = 0;
    if (!lines.empty() && lines.front() == "cancel") {
        response = 1;
    } else {
        GVariantBuilder uris;
        g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
        for (const auto& line : lines) g_variant_builder_add(&uris, "s", line.c_str());
        g_variant_builder_add(&results, "{sv}", "uris", g_variant_builder_end(&uris));
    }
    g_dbus_connection_emit_signal(bus, sender, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", response, &results), nullptr);
    g_variant_unref(options);
}

void acquired(GDBusConnection*, const gchar*, gpointer) {
    if (++owned == 2)
        if (FILE* ready = std::fopen((record + ".ready").c_str(), "w")) std::fclose(ready);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    record = argv[1];
    script = argv[2];
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return 1;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(k_interfaces, nullptr);
    static const GDBusInterfaceVTable vtable = {called, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, nullptr,
                                      nullptr, nullptr);
    g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", node->interfaces[1], &vtable, nullptr,
                                      nullptr, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    for (const char* name : {"org.freedesktop.Notifications", "org.freedesktop.portal.Desktop"})
        g_bus_own_name_on_connection(bus, name, G_BUS_NAME_OWNER_FLAGS_NONE, acquired,
                                     [](GDBusConnection*, const gchar*, gpointer l) {
                                         g_main_loop_quit(static_cast<GMainLoop*>(l));
                                     },
                                     loop, nullptr);
    g_main_loop_run(loop);
    return 0;
}
