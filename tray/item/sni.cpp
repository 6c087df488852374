// The item's service: one GDBus connection and one GMainContext on a
// thread of their own, the two objects, the watcher's comings and goings;
// the usual GetLayout answered on GDBus's own thread.

#include "tray/item/sni.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "tray/item/art.hpp"
#include "tray/item/layout.hpp"
#include "tray/supervisor.hpp"
#include "util/files.hpp"
#include "util/home.hpp"
#include "util/utf8.hpp"

namespace tarnwick::tray::item {
namespace {

// Puts a tray icon and its menu on the session bus for a panel to show. Item::make() writes the
// theme files and starts a Service, whose thread connects, registers both objects, takes a bus
// name and tries to sign on with the watcher before start() returns. Clicks then arrive on that
// thread and go through activate() to the handler, while set_rows() and set_picture() change the
// state from the caller's thread and signal the hosts. Menu readers take the published Layout from
// the Board; mutex_ guards the picture and ties a click to its row. stop() joins the thread before
// closing the connection.
constexpr const char* k_item_interface = "org.kde.StatusNotifierItem";
constexpr const char* k_menu_interface = "com.canonical.dbusmenu";
constexpr const char* k_bus_name_prefix = "org.kde.StatusNotifierItem-";
constexpr int k_call_time_out_ms = 25'000;
constexpr std::uint32_t k_dbusmenu_version = 3;

// connect() takes the interfaces by position, the item as 0 and the menu as 1, so their order here
// must stay. The argument types matter too: GDBus refuses calls that don't fit them, and the
// g_variant_get formats in menu_call() rely on that.
constexpr const char* k_introspection = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Category" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
   <arg name="propertyNames" type="as" direction="in"/>
   <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
   <arg name="properties" type="a(ia{sv})" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
   <arg name="value" type="v" direction="out"/>
  </method>
  <method name="Event">
   <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
   <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg name="ids" type="ai" direction="in"/>
   <arg name="updatesNeeded" type="ai" direction="out"/><arg name="idErrors" type="ai" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/>
  </signal>
  <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
  <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
 </interface>
</node>)xml";

// Takes over the error and frees it, so the caller mustn't read it again; null gives a fixed text.
// D-Bus error names stay in the message, which connect() depends on when it looks for
// ServiceUnknown.
std::string text_of(GError* error) {
    std::string message = error != nullptr && error->message != nullptr ? error->message : "unknown failure";
    if (error != nullptr) g_error_free(error);
    return message;
}

// GVariant takes only well-formed UTF-8.
std::string valid(std::string_view text) { return utf8_replace_bad_bytes(text); }

std::string built_in_svg(Variant variant) { return svg_of(mask(variant)); }

GVariant* no_images() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// get_strv returns a new array of borrowed strings, so the strings are copied and g_free()
// releases just the array. An empty list gives an empty vector, which the layout code reads as
// every property.
std::vector<std::string> strings_of(GVariant* array) {
    std::vector<std::string> out;
    gsize count = 0;
    const gchar** items = g_variant_get_strv(array, &count);
    for (gsize i = 0; i < count; ++i) out.emplace_back(items[i]);
    g_free(static_cast<gpointer>(items));
    return out;
}

}  // namespace

std::filesystem::path data_home() {
    const char* set = std::getenv("XDG_DATA_HOME");
    if (set != nullptr && *set != '\0') return set;
    return home_dir() / ".local" / "share";
}

// Menu hosts read a single underscore as the mark of an access key, so each one is doubled: a_b
// becomes a__b. Going byte by byte works in UTF-8, where an underscore never occurs inside a
// longer character.
std::string mnemonic_free(std::string_view label) {
    std::string out;
    out.reserve(label.size());
    for (char c : label) {
        out += c;
        if (c == '_') out += '_';
    }
    return out;
}

// Alpha moves from last to first: 10, 20, 30, 255 becomes 255, 10, 20, 30. Up to three bytes left
// over at the end stay zero, and the size is kept.
std::vector<std::uint8_t> network_argb(const std::vector<std::uint8_t>& rgba) {
    std::vector<std::uint8_t> out(rgba.size());
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        out[i] = rgba[i + 3];
        out[i + 1] = rgba[i];
        out[i + 2] = rgba[i + 1];
        out[i + 3] = rgba[i + 2];
    }
    return out;
}

Result<void> write_theme(const std::filesystem::path& theme) {
    const auto status = theme / "hicolor" / "scalable" / "status";
    std::error_code error;
    std::filesystem::create_directories(status, error);
    if (error) return fail(ErrorKind::io, "creating " + status.string() + ": " + error.message());
    for (auto variant : k_variants) {
        const auto file = status / (std::string(icon_name(variant)) + ".svg");
        const std::string text = built_in_svg(variant);
        // Unchanged files keep their times: panels need not reload the theme.
        if (auto held = read_file(file); held && *held == text) continue;
        TRY(write_whole(file, text));
    }
    return {};
}

// The state of the item and the thread that serves it. The menu is a
// published `Layout`, read without the item's lock; swaps, clicks and the
// picture go under `mutex_`.
class Service {
public:
    // The first layout is published here, before the thread exists, so that current() never gives
    // a reader null. It has revision 1 and no earlier layout to share with. Nothing touches the
    // bus until start().
    Service(Rows rows, Picture picture, std::string theme, Handler handler)
        : picture_(std::move(picture)),
          theme_(std::move(theme)),
          on_act_(std::make_shared<Handler>(std::move(handler))),
          name_(k_bus_name_prefix + std::to_string(::getpid()) + "-1") {
        board_->publish(renumber(std::move(rows), 1, nullptr));
    }
    ~Service() { stop(); }

    // Waits for the thread's report on connect(), so a failure reaches the caller as a Result. The
    // promise lives on this stack: run() sets it once and mustn't touch it after that. On failure
    // stop() joins the thread and frees what connect() had got so far.
    Result<void> start() {
        std::promise<Result<void>> started;
        auto ready = started.get_future();
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        thread_ = std::thread([this, &started] { run(started); });
        auto result = ready.get();
        if (!result) stop();
        return result;
    }

    // Built and published on the caller's thread: GDBus's own thread
    // answers the hosts from the published layout and sends the signal,
    // so neither waits for the item's thread.
    void set_rows(Rows rows) {
        std::lock_guard lock(mutex_);
        const auto last = board_->current();
        const std::uint32_t revision = last->revision + 1;
        board_->publish(renumber(std::move(rows), revision, last.get()));
        // The signal goes out after the swap, so a host that asks again at once gets the new
        // layout. Both happen under the lock, which keeps the signals in the order of the
        // revisions when two callers meet.
        if (serving_) emit(k_menu_path, k_menu_interface, "LayoutUpdated", g_variant_new("(ui)", revision, k_root));
    }

    void set_picture(Picture picture) {
        std::lock_guard lock(mutex_);
        // An equal picture sends no NewIcon, so hosts don't fetch the pixels again for nothing.
        if (picture == picture_) return;
        picture_ = std::move(picture);
        if (serving_) emit(k_item_path, k_item_interface, "NewIcon", nullptr);
    }

    const std::string& name() const { return name_; }

private:
    // The next layout, with ids never given before; a row the last layout
    // also showed keeps its properties' value. Under `mutex_`.
    std::shared_ptr<const Layout> renumber(Rows rows, std::uint32_t revision, const Layout* last) {
        std::vector<std::int32_t> ids;
        // Fresh ids keep a late click from hitting the wrong row: if three rows had 1 to 3 and the
        // next menu gets 4 to 6, a click on 2 is refused.
        for (std::size_t i = 0; i < rows.size(); ++i) ids.push_back(next_id_++);
        return std::make_shared<const Layout>(std::move(rows), std::move(ids), revision, last);
    }

    void run(std::promise<Result<void>>& started) {
        // GDBus delivers calls, signals and replies to the context that is the thread's default
        // when the handler is registered. It has to be pushed before connect(), or they would go
        // to a context that this thread doesn't turn.
        g_main_context_push_thread_default(context_);
        auto result = connect();
        // Set before the promise, so that a set_rows() right after start() already sends its
        // signal; the atomic write also makes bus_ visible to that caller.
        if (result) serving_ = true;
        started.set_value(std::move(result));
        if (serving_) g_main_loop_run(loop_);
        serving_ = false;
        g_main_context_pop_thread_default(context_);
    }

    Result<void> connect() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (address == nullptr) return fail(ErrorKind::unavailable, "D-Bus connection error: " + text_of(error));
        // A connection of its own rather than the process-wide shared one, so stop() can close it
        // without cutting off other users of the bus. The message-bus flag makes GDBus say Hello
        // before it returns.
        bus_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        if (bus_ == nullptr) return fail(ErrorKind::unavailable, "D-Bus connection error: " + text_of(error));
        // Losing the bus mustn't end the whole process.
        g_dbus_connection_set_exit_on_close(bus_, FALSE);

        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(k_introspection, &error);
        if (node == nullptr) return fail(ErrorKind::internal, "D-Bus connection error: " + text_of(error));
        static const GDBusInterfaceVTable item_table = {&Service::item_call, &Service::item_property, nullptr, {}};
        static const GDBusInterfaceVTable menu_table = {&Service::menu_call, &Service::menu_property, nullptr, {}};
        // The objects come before the name, so a host that sees the name appear finds them in
        // place.
        item_object_ = g_dbus_connection_register_object(bus_, k_item_path.data(), node->interfaces[0], &item_table,
                                                         this, nullptr, &error);
        // The second registration runs only if the first worked, because `error` has to be null
        // when a GLib call gets it.
        if (item_object_ != 0)
            menu_object_ = g_dbus_connection_register_object(bus_, k_menu_path.data(), node->interfaces[1],
                                                             &menu_table, this, nullptr, &error);
        g_dbus_node_info_unref(node);
        if (item_object_ == 0 || menu_object_ == 0)
            return fail(ErrorKind::unavailable, "D-Bus connection error: " + text_of(error));
        // The filter runs on GDBus's thread and can still be running while it's being removed. It
        // therefore holds its own share of the board instead of a pointer to the Service, and
        // GDBus calls the deleter when the filter is done.
        early_ = g_dbus_connection_add_filter(bus_, &Service::answer_early, new std::shared_ptr<Board>(board_),
                                              [](gpointer data) { delete static_cast<std::shared_ptr<Board>*>(data); });

        GVariant* owned = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", name_.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, k_call_time_out_ms, nullptr, &error);
        if (owned == nullptr) return fail(ErrorKind::unavailable, "D-Bus connection error: " + text_of(error));
        guint32 answer = 0;
        g_variant_get(owned, "(u)", &answer);
        g_variant_unref(owned);
        // 1 means that this connection now owns the name. Because of flag 4 a taken name is
        // refused at once instead of queued for. The name is made of the process id and a fixed
        // -1, so a second Service in the same process is refused here while the first holds it.
        if (answer != 1) return fail(ErrorKind::unavailable, "D-Bus connection error: the name " + name_ + " is taken");

        // Subscribed before the first registration, so a watcher that starts in between isn't
        // missed. The watcher's name as first argument keeps the owner changes of other names
        // away.
        watching_ = g_dbus_connection_signal_subscribe(
            bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
            k_watcher.data(), G_DBUS_SIGNAL_FLAGS_NONE, &Service::owner_changed, this, nullptr);

        // The first registration is waited for here, with this context
        // turning, so that a watcher that reads the item before it answers
        // is served meanwhile.
        std::optional<Result<void>> first;
        // The lambda writes to a local, which holds because the loop below doesn't leave before
        // the lambda has run. A reply, an error or the time limit ends the wait.
        register_item([&first](Result<void> outcome) { first = std::move(outcome); });
        while (!first) g_main_context_iteration(context_, TRUE);
        // ServiceUnknown means that no watcher is running, which is no failure: the item stays up
        // and owner_changed() registers it later. Any other error makes start() fail.
        if (!*first) {
            const std::string& message = first->error().message;
            if (message.find("org.freedesktop.DBus.Error.ServiceUnknown") == std::string::npos)
                return fail(ErrorKind::unavailable, "failed to register to the StatusNotifierWatcher: " + message);
            offline("Error(" + message + ")");
        }
        return {};
    }

    void register_item(std::function<void(Result<void>)> done) {
        // The call returns before the reply, so the function moves to the heap. The reply handler
        // takes it into a unique_ptr, which frees it on both paths.
        auto* callback = new std::function<void(Result<void>)>(std::move(done));
        g_dbus_connection_call(
            bus_, k_watcher.data(), "/StatusNotifierWatcher", k_watcher.data(), "RegisterStatusNotifierItem",
            g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, k_call_time_out_ms,
            nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::function<void(Result<void>)>> call(
                    static_cast<std::function<void(Result<void>)>*>(data));
                GError* error = nullptr;
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (reply == nullptr) {
                    (*call)(fail(ErrorKind::unavailable, text_of(error)));
                    return;
                }
                g_variant_unref(reply);
                (*call)(Result<void>{});
            },
            callback);
    }

    void register_again() {
        register_item([this](Result<void> outcome) {
            if (!outcome) offline("Error(" + outcome.error().message + ")");
        });
    }

    static void online() { say("tray: a panel took the menu-bar icon"); }

    // Always keeps serving: the icon shows as soon as a watcher appears.
    static void offline(const std::string& reason) {
        complain("tray: no panel hosts the menu-bar icon (" + reason +
                 "); Tarnwick runs without one, and the icon appears when a panel does");
    }

    static void owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                              GVariant* parameters, gpointer data) {
        auto* self = static_cast<Service*>(data);
        const gchar* name = nullptr;
        const gchar* old_owner = nullptr;
        const gchar* new_owner = nullptr;
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
        g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
        if (k_watcher != name) return;
        // An empty new owner means the watcher left, an empty old one that it has just come. When
        // one watcher directly replaces another, both are set: nothing is written, but the item
        // registers anew, since the new watcher doesn't know it.
        if (*new_owner == '\0') {
            offline("No");
            return;
        }
        if (*old_owner == '\0') online();
        self->register_again();
    }

    // The null destination makes it a broadcast. `path` is passed by its pointer alone, so it must
    // view a string that ends in a NUL. A floating `parameters` is taken over by the call.
    void emit(std::string_view path, const char* interface, const char* signal, GVariant* parameters) {
        g_dbus_connection_emit_signal(bus_, nullptr, path.data(), interface, signal, parameters, nullptr);
    }

    // The item's properties, read under the lock.
    GVariant* item_value(std::string_view property) {
        std::lock_guard lock(mutex_);
        if (property == "Id") return g_variant_new_string("tarnwick");
        if (property == "Title") return g_variant_new_string("Tarnwick");
        if (property == "Category") return g_variant_new_string("ApplicationStatus");
        if (property == "Status") return g_variant_new_string("Active");
        if (property == "WindowId") return g_variant_new_int32(0);
        if (property == "ItemIsMenu") return g_variant_new_boolean(TRUE);
        if (property == "Menu") return g_variant_new_object_path(k_menu_path.data());
        if (property == "IconThemePath") return g_variant_new_string(theme_.c_str());
        if (property == "IconName") {
            // A name is of use only if the theme was written. Otherwise the empty IconName leaves
            // the host with IconPixmap.
            const bool named = picture_.name && !theme_.empty();
            return g_variant_new_string(named ? valid(*picture_.name).c_str() : "");
        }
        if (property == "IconPixmap") return pixmap();
        if (property == "OverlayIconName" || property == "AttentionIconName" || property == "AttentionMovieName")
            return g_variant_new_string("");
        if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") return no_images();
        if (property == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_images(), "Tarnwick", "");
        return nullptr;
    }

    // Always one image, turned to network-order ARGB on every read.
    GVariant* pixmap() const {
        // Called with mutex_ held by item_value(). The new array copies the bytes, so `argb` may
        // go at the end. A host expects side * side * 4 of them, 5184 for side 36, so the
        // picture's pixels must have that length.
        const auto argb = network_argb(picture_.pixels);
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        GVariant* image = g_variant_new("(ii@ay)", picture_.side, picture_.side, bytes);
        return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &image, 1);
    }

    static GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError** error, gpointer data) {
        // GDBus takes over the value, and a null one must come with `error` set.
        GVariant* value = static_cast<Service*>(data)->item_value(property);
        if (value == nullptr)
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
        return value;
    }

    static void item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant*, GDBusMethodInvocation* invocation, gpointer) {
        const std::string_view name = method;
        // Each call has to be answered once. Activate gets an error, so that a host doesn't take
        // the click as handled here; the menu is a separate object that the host opens itself.
        if (name == "Activate") {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                       "ItemIsMenu");
        } else if (name == "ContextMenu") {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                       "the menu is the item");
        } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);  // SecondaryActivate, Scroll
        }
    }

    static void unknown_id(GDBusMethodInvocation* invocation, std::int32_t id) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "no menu entry %d", id);
    }

    // A click on an entry of the current layout; false for the root and
    // for any id it does not hold. Under the item's lock, so no swap
    // lands between finding the row and passing its act on.
    bool activate(std::int32_t id, std::string_view event) {
        std::lock_guard lock(mutex_);
        const auto layout = board_->current();
        auto index = layout->index_of(id);
        if (!index) return false;
        if (event != "clicked") return true;
        const Row& row = layout->rows[*index];
        std::optional<Act> act;
        // A greyed-out row has no act: the click counts as accepted, yet nothing is called.
        if (const auto* plain = std::get_if<Plain>(&row)) act = plain->act;
        if (const auto* check = std::get_if<Check>(&row)) act = check->act;
        // The handler runs on the item's thread with mutex_ held. The mutex isn't recursive, so
        // the handler mustn't call set_rows() or set_picture() itself; it has to hand the act on
        // and return.
        if (act && *on_act_) (*on_act_)(*act);
        return true;
    }

    // GetLayout of the root, answered on GDBus's own thread as it arrives
    // (like Peer.Ping) rather than after a hop to the item's thread; any
    // other message goes on to the objects.
    static GDBusMessage* answer_early(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                                      gpointer data) {
        // The signature is checked because a filter sees the message before GDBus has compared it
        // with the introspection data, and g_variant_get() below needs exactly these types.
        // Returning the message passes it on.
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
            g_strcmp0(g_dbus_message_get_member(message), "GetLayout") != 0 ||
            g_strcmp0(g_dbus_message_get_path(message), k_menu_path.data()) != 0 ||
            g_strcmp0(g_dbus_message_get_interface(message), k_menu_interface) != 0 ||
            g_strcmp0(g_dbus_message_get_signature(message), "iias") != 0)
            return message;
        std::int32_t parent = 0, depth = 0;
        GVariant* names_value = nullptr;
        g_variant_get(g_dbus_message_get_body(message), "(ii@as)", &parent, &depth, &names_value);
        const auto names = strings_of(names_value);
        g_variant_unref(names_value);
        if (parent != k_root) return message;
        const auto layout = (*static_cast<std::shared_ptr<Board>*>(data))->current();
        // Depth 0 or a list of names needs an answer built for it; otherwise the ready one is
        // used. Both ways leave one owned reference, so the single unref below fits both.
        GVariant* body = depth != 0 && names.empty() ? g_variant_ref(layout->whole)
                                                     : g_variant_ref_sink(root_answer(*layout, depth, names));
        if ((g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) == 0) {
            GDBusMessage* reply = g_dbus_message_new_method_reply(message);
            g_dbus_message_set_body(reply, body);
            g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
            g_object_unref(reply);
        }
        g_variant_unref(body);
        // The filter owns the message, so it must drop it when it returns null, which tells GDBus
        // to go no further with it.
        g_object_unref(message);
        return nullptr;
    }

    static void menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Service*>(data);
        const std::string_view name = method;
        if (name == "GetLayout") {
            std::int32_t parent = 0, depth = 0;
            GVariant* names_value = nullptr;
            g_variant_get(parameters, "(ii@as)", &parent, &depth, &names_value);
            const auto names = strings_of(names_value);
            g_variant_unref(names_value);
            const auto layout = self->board_->current();
            GVariant* answer = nullptr;
            if (parent == k_root) {
                answer = root_answer(*layout, depth, names);
            } else if (auto index = layout->index_of(parent)) {
                answer = g_variant_new("(u@(ia{sv}av))", layout->revision, entry_layout(*layout, *index, names));
            } else {
                unknown_id(invocation, parent);
                return;
            }
            g_dbus_method_invocation_return_value(invocation, answer);
        } else if (name == "GetGroupProperties") {
            GVariant* ids_value = nullptr;
            GVariant* names_value = nullptr;
            g_variant_get(parameters, "(@ai@as)", &ids_value, &names_value);
            const auto names = strings_of(names_value);
            gsize count = 0;
            // `ids` points into ids_value, which is why the unref waits until after the loop. Ids
            // that the layout doesn't hold, the root's among them, are left out of the answer
            // without an error.
            const auto* ids = static_cast<const std::int32_t*>(
                g_variant_get_fixed_array(ids_value, &count, sizeof(std::int32_t)));
            GVariantBuilder out;
            g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
            // One layout serves the whole request, so a swap meanwhile can't mix two menus in an
            // answer.
            const auto layout = self->board_->current();
            for (gsize i = 0; i < count; ++i)
                if (auto index = layout->index_of(ids[i]))
                    g_variant_builder_add(&out, "(i@a{sv})", ids[i], layout->properties_of(*index, names));
            g_variant_unref(ids_value);
            g_variant_unref(names_value);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
        } else if (name == "GetProperty") {
            std::int32_t id = 0;
            const gchar* property = nullptr;
            g_variant_get(parameters, "(i&s)", &id, &property);
            const auto layout = self->board_->current();
            auto index = layout->index_of(id);
            if (!index) {
                unknown_id(invocation, id);
                return;
            }
            // Builds the row's properties filtered down to the one name. A name the row doesn't
            // have, such as toggle-state on a Plain, leaves an empty dictionary and ends in the
            // error below.
            GVariant* all = entry_properties(layout->rows[*index], {property});
            // The lookup takes the value out of its variant and returns an owned reference, so it
            // outlives `all`; (v) then wraps it again and the local reference is dropped.
            GVariant* value = g_variant_lookup_value(all, property, nullptr);
            g_variant_unref(g_variant_ref_sink(all));
            if (value == nullptr) {
                g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                      "no property %s", property);
                return;
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
            g_variant_unref(value);
        } else if (name == "Event") {
            std::int32_t id = 0;
            const gchar* event = nullptr;
            GVariant* event_data = nullptr;
            guint32 stamp = 0;
            g_variant_get(parameters, "(i&svu)", &id, &event, &event_data, &stamp);
            g_variant_unref(event_data);
            if (!self->activate(id, event)) {
                unknown_id(invocation, id);
                return;
            }
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (name == "EventGroup") {
            GVariantIter* events = nullptr;
            g_variant_get(parameters, "(a(isvu))", &events);
            GVariantBuilder errors;
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            std::int32_t id = 0;
            const gchar* event = nullptr;
            GVariant* event_data = nullptr;
            guint32 stamp = 0;
            std::size_t total = 0, refused = 0;
            // iter_next, unlike iter_loop, doesn't free what it handed out, so event_data is
            // released in each turn. activate() takes the lock anew for each event.
            while (g_variant_iter_next(events, "(i&svu)", &id, &event, &event_data, &stamp)) {
                ++total;
                if (!self->activate(id, event)) {
                    ++refused;
                    g_variant_builder_add(&errors, "i", id);
                }
                g_variant_unref(event_data);
            }
            g_variant_iter_free(events);
            // Of three events with one unknown id, the reply lists that id; if all three are
            // unknown, the call fails. An empty list isn't a failure and gives an empty reply. The
            // builder has to be cleared here because no g_variant_new() consumes it on this path.
            if (total > 0 && refused == total) {
                g_variant_builder_clear(&errors);
                g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                      "no such menu entries");
                return;
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
        } else if (name == "AboutToShow") {
            // False in all cases: changes go out as LayoutUpdated from set_rows(), so there is
            // nothing to fetch just before showing.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        } else if (name == "AboutToShowGroup") {
            GVariant* ids_value = nullptr;
            g_variant_get(parameters, "(@ai)", &ids_value);
            gsize count = 0;
            const auto* ids = static_cast<const std::int32_t*>(
                g_variant_get_fixed_array(ids_value, &count, sizeof(std::int32_t)));
            GVariantBuilder errors;
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            const auto layout = self->board_->current();
            for (gsize i = 0; i < count; ++i)
                if (ids[i] != k_root && !layout->index_of(ids[i])) g_variant_builder_add(&errors, "i", ids[i]);
            g_variant_unref(ids_value);
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(@aiai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), &errors));
        } else {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                       method);
        }
    }

    static GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                   GError** error, gpointer) {
        const std::string_view name = property;
        if (name == "Version") return g_variant_new_uint32(k_dbusmenu_version);
        if (name == "TextDirection") return g_variant_new_string("ltr");
        if (name == "Status") return g_variant_new_string("normal");
        if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
        return nullptr;
    }

    // May run twice, after a failed start() and again from the destructor, so what is released is
    // also set to null and what was never made is skipped.
    void stop() {
        if (thread_.joinable()) {
            // The quit is posted to the context instead of called directly. When start() returns,
            // the thread may not have entered g_main_loop_run() yet, and a quit before that would
            // be lost.
            g_main_context_invoke(
                context_,
                [](gpointer data) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(data));
                    return G_SOURCE_REMOVE;
                },
                loop_);
            thread_.join();
        }
        if (bus_ != nullptr) {
            if (early_ != 0) g_dbus_connection_remove_filter(bus_, early_);
            if (watching_ != 0) g_dbus_connection_signal_unsubscribe(bus_, watching_);
            if (item_object_ != 0) g_dbus_connection_unregister_object(bus_, item_object_);
            if (menu_object_ != 0) g_dbus_connection_unregister_object(bus_, menu_object_);
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
            bus_ = nullptr;
        }
        // Sources the closed connection still holds are let go with it.
        if (context_ != nullptr) {
            // FALSE keeps it from blocking. loop_ has to be alive still, because a quit left in
            // the queue would use it.
            while (g_main_context_iteration(context_, FALSE)) {
            }
        }
        if (loop_ != nullptr) g_main_loop_unref(loop_);
        if (context_ != nullptr) g_main_context_unref(context_);
        loop_ = nullptr;
        context_ = nullptr;
    }

    std::mutex mutex_;  // the item's lock: swaps, clicks, the picture
    std::shared_ptr<Board> board_ = std::make_shared<Board>();
    std::int32_t next_id_ = 1;  // 0 is the root; ids are never given twice
    Picture picture_;
    std::string theme_;
    std::shared_ptr<Handler> on_act_;
    std::string name_;

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    guint item_object_ = 0, menu_object_ = 0, watching_ = 0, early_ = 0;
    std::thread thread_;
    std::atomic<bool> serving_ = false;
};

Result<Item> Item::make(Rows rows, Picture picture, Handler handler) {
    const auto theme = data_home() / "icons";
    std::string theme_text;
    // A theme that can't be written isn't fatal: the text stays empty, and item_value() then gives
    // no icon name.
    if (auto written = write_theme(theme); written)
        theme_text = valid(theme.string());
    else
        complain("tray: could not write the icon theme (" + written.error().message +
                 "); the icon is drawn as pixels");
    // On the heap because GDBus keeps the Service's address as user data; moving an Item moves
    // just the pointer.
    auto service = std::make_unique<Service>(std::move(rows), std::move(picture), std::move(theme_text),
                                             std::move(handler));
    TRY(service->start());
    return Item(std::move(service));
}

Item::Item(std::unique_ptr<Service> service) : service_(std::move(service)) {}
// The moves and the destructor are defined here, where Service is a complete type, as unique_ptr
// needs in order to delete one. Assigning over an Item ends its old service and joins that thread.
Item::Item(Item&&) noexcept = default;
Item& Item::operator=(Item&&) noexcept = default;
Item::~Item() = default;

// An Item that was moved from has no service, so these calls aren't allowed on it.
void Item::set_rows(Rows rows) { service_->set_rows(std::move(rows)); }
void Item::set_picture(Picture picture) { service_->set_picture(std::move(picture)); }
const std::string& Item::bus_name() const { return service_->name(); }

}  // namespace tarnwick::tray::item
