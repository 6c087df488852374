// A stand-in for the desktop's file manager on a test's own session bus:
// owns org.freedesktop.FileManager1 and appends every URI that ShowItems
// asks for, one a line, to the file named by its one argument. Writes
// "<file>.ready" once the name is its own; ends when the bus goes away.

#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

std::string record;

constexpr const char* k_interface =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
    "</interface></node>";

void called(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* args,
            GDBusMethodInvocation* invocation, gpointer) {
    if (g_strcmp0(method, "ShowItems") == 0) {
        GVariantIter* uris = nullptr;
        const gchar* startup = nullptr;
        g_variant_get(args, "(as&s)", &uris, &startup);
        if (FILE* out = std::fopen(record.c_str(), "a")) {
            const gchar* uri = nullptr;
            while (g_variant_iter_loop(uris, "&s", &uri)) std::fprintf(out, "%s|%s\n", uri, startup);
            std::fclose(out);
        }
        g_variant_iter_free(uris);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

void acquired(GDBusConnection*, const gchar*, gpointer) {
    if (FILE* ready = std::fopen((record + ".ready").c_str(), "w")) std::fclose(ready);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    record = argv[1];
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return 1;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(k_interface, nullptr);
    static const GDBusInterfaceVTable vtable = {called, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, nullptr,
                                      nullptr, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_bus_own_name_on_connection(bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE, acquired,
                                 [](GDBusConnection*, const gchar*, gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); },
                                 loop, nullptr);
    // The bus's end ends the process (exit on close, the shared connection's default).
    g_main_loop_run(loop);
    return 0;
}
