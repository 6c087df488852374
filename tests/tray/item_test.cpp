// The menu-bar item on a bus of the test's own, seen by a watcher and
// host of the test's own and by `gdbus introspect`.

#include <gtest/gtest.h>

#include <cstdio>
#include <atomic>
#include <map>
#include <thread>

#include "eventually.hpp"
#include "session_bus.hpp"
#include "sni_host.hpp"
#include "tray/item/art.hpp"
#include "tray/item/sni.hpp"
#include "tray_util.hpp"

namespace tarnwick::tray::item {
namespace item_test {

using testing::Captured;
using testing::count_of;
using testing::eventually;
using testing::SessionBus;
using testing::SettingsFor;
using testing::SniHost;
using Kind = Act::Kind;

// The item and the host talk through a bus, so signals and registrations arrive some time after
// the call that caused them. Waits poll every 10 ms and give up after 30 s, which is a limit for
// slow machines and not a delay a passing wait has to sit out.
constexpr auto k_patience = std::chrono::seconds(30);
constexpr auto k_every = std::chrono::milliseconds(10);

// One top-level menu row as a host reads it. Values are kept as GVariant text, so a string carries
// its quotes ('checkmark') while a boolean or a number is bare (true, 0). Reading a missing key
// with operator[] gives an empty string and also inserts it, so absence has to be tested with
// count().
struct Entry {
    std::int32_t id = 0;
    std::map<std::string, std::string> properties;  // printed GVariant values
};

// Holds a private bus, the environment that points at it and a host connection. The item under
// test is a local of each test body and so is destroyed before TearDown, while the bus and the
// acts its handler writes to still exist.
class ItemOnBus : public testing::TrayTest {
protected:
    void SetUp() override {
        // The bus comes first because its address is needed both by the settings and by the host.
        bus.emplace(root().parent_path() / "bus");
        ASSERT_FALSE(bus->address().empty()) << "dbus-daemon could not start";
        // Item::make takes no address or folder, so both reach it through the environment: the bus
        // address, and a data home under the test's temp folder that receives the icon theme. The
        // list's type is spelled out because emplace cannot deduce one from bare braces.
        settings.emplace(std::initializer_list<std::pair<const std::string, std::optional<std::string>>>{
            {"DBUS_SESSION_BUS_ADDRESS", bus->address()}, {"XDG_DATA_HOME", (temp() / "share").string()}});
        host.emplace(bus->address());
        ASSERT_EQ(host->failure(), "");
    }
    // The host's connection goes before the daemon it is connected to. GoogleTest also runs this
    // after a fatal failure in SetUp, when some of these are still empty, and resetting an empty
    // optional does nothing.
    void TearDown() override {
        host.reset();
        bus.reset();
        settings.reset();
    }

    // The handler keeps a pointer to the fixture, so it must not outlive it. It locks because the
    // item may call it from a thread other than the test's.
    Handler recorder() {
        return [this](const Act& act) {
            std::lock_guard lock(mutex);
            acts.push_back(act);
        };
    }
    // Returns a copy made under the lock, so the caller can compare it while further acts are
    // still arriving.
    std::vector<Act> taken() {
        std::lock_guard lock(mutex);
        return acts;
    }

    // A picture with both a theme name and pixels. Tests that need pixels alone start from an
    // empty Picture, whose name is empty.
    static Picture named_picture() {
        return Picture{art(mask(Variant::plain), 128), std::string(icon_name(Variant::plain)), k_side};
    }
    // One row for each case the menu must tell apart: a plain row with an act, one without (shown
    // disabled), an unchecked check, a separator and a last plain row. The first label holds an
    // underscore and the byte 0xFF, which is not valid UTF-8, to exercise the label's escaping and
    // repair.
    static Rows some_rows() {
        return {Plain{"Open my_space \xff", Act{Kind::open, {}}}, Plain{"A heading", std::nullopt},
                Check{"Work · not running", Act{Kind::switch_to, "work"}, false}, Separator{},
                Plain{"Quit Tarnwick", Act{Kind::quit, {}}}};
    }

    // Asks for the tree below the root (0) at full depth (-1) with an empty filter, meaning all
    // properties, and keeps only the top level. A failed call is recorded as a test failure and
    // gives an empty list, so callers assert the size before they index.
    std::vector<Entry> layout(const std::string& name) {
        auto reply = host->call(name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        std::vector<Entry> out;
        if (reply.value == nullptr) {
            ADD_FAILURE() << reply.error_message;
            return out;
        }
        guint32 revision = 0;
        GVariant* root = nullptr;
        // The @ format hands back a new reference, so root is released separately from the reply.
        // Its third member, index 2, is the array of children.
        g_variant_get(reply.value, "(u@(ia{sv}av))", &revision, &root);
        GVariant* children = g_variant_get_child_value(root, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            // The children are an array of variants, so each element is a box that has to be
            // opened before its (id, properties, children) tuple can be read. Box and content are
            // separate references, and both are released.
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            Entry entry;
            GVariant* properties = nullptr;
            // The null skips the row's own children, which therefore need no release.
            g_variant_get(child, "(i@a{sv}@av)", &entry.id, &properties, nullptr);
            GVariantIter iter;
            g_variant_iter_init(&iter, properties);
            const gchar* key = nullptr;
            GVariant* value = nullptr;
            // With this format the key is borrowed from the dictionary but the value is a new
            // reference on each step, hence the unref of the value alone.
            while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
                gchar* printed = g_variant_print(value, FALSE);
                entry.properties[key] = printed;
                g_free(printed);
                g_variant_unref(value);
            }
            g_variant_unref(properties);
            g_variant_unref(child);
            g_variant_unref(boxed);
            out.push_back(std::move(entry));
        }
        g_variant_unref(children);
        g_variant_unref(root);
        return out;
    }

    // Sends the event a host sends for a chosen row: id, event name, a data variant nothing here
    // depends on, and a timestamp of 0. The reply's error_name is empty when the click was
    // accepted, which is also the case for a disabled row.
    SniHost::Reply click(const std::string& name, std::int32_t id) {
        return host->call(name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                          g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    }

    // Reads the single image the item offers, checks that it is square, and returns its raw bytes.
    // When the property can't be read the result is empty and width keeps the caller's value, so
    // callers set it to 0 first.
    std::vector<std::uint8_t> pixmap_bytes(const std::string& name, std::int32_t& width) {
        GVariant* value = host->property(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "IconPixmap");
        std::vector<std::uint8_t> out;
        if (value == nullptr) return out;
        EXPECT_EQ(g_variant_n_children(value), 1u);
        GVariant* image = g_variant_get_child_value(value, 0);
        std::int32_t height = 0;
        GVariant* bytes = nullptr;
        g_variant_get(image, "(ii@ay)", &width, &height, &bytes);
        EXPECT_EQ(width, height);
        gsize size = 0;
        // The pointer leads into the variant's own storage, so the bytes are copied out before the
        // variant is released.
        const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
        out.assign(data, data + size);
        g_variant_unref(bytes);
        g_variant_unref(image);
        g_variant_unref(value);
        return out;
    }

    std::optional<SessionBus> bus;
    std::optional<SettingsFor> settings;
    std::optional<SniHost> host;
    // Guards acts, which the handler appends to and taken() copies.
    std::mutex mutex;
    std::vector<Act> acts;
};

TEST_F(ItemOnBus, ServesWithoutAWatcherAndRegistersWhenOneAppears) {
    // Capturing starts before the item is made, since the offline line is printed during the start
    // itself.
    Captured output(temp());
    auto item = Item::make(some_rows(), named_picture(), recorder());
    ASSERT_TRUE(item) << item.error().message;
    const std::string name = item->bus_name();
    EXPECT_EQ(name, "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1");
    // The text stops at "Error(" because the reason that follows comes from the bus. The next
    // check looks only for the error's name, which says that nobody owns the watcher's name.
    const std::string offline_start = "tray: no panel hosts the menu-bar icon (Error(";
    EXPECT_EQ(count_of(output.err(), offline_start), 1u) << output.err();
    EXPECT_NE(output.err().find("org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos) << output.err();
    EXPECT_NE(output.err().find("); Tarnwick runs without one, and the icon appears when a panel does\n"),
              std::string::npos);

    // Serving unregistered: the properties as a host reads them.
    EXPECT_EQ(host->string_property(name, "Id"), "tarnwick");
    EXPECT_EQ(host->string_property(name, "Title"), "Tarnwick");
    EXPECT_EQ(host->string_property(name, "Category"), "ApplicationStatus");
    EXPECT_EQ(host->string_property(name, "Status"), "Active");
    EXPECT_EQ(host->string_property(name, "ItemIsMenu"), "true");
    EXPECT_EQ(host->string_property(name, "Menu"), "objectpath '/MenuBar'");
    EXPECT_EQ(host->string_property(name, "WindowId"), "0");
    // The path follows from XDG_DATA_HOME as set in SetUp, with "icons" added.
    EXPECT_EQ(host->string_property(name, "IconThemePath"), (temp() / "share" / "icons").string());
    EXPECT_EQ(host->string_property(name, "IconName"), "tarnwick-symbolic");
    EXPECT_EQ(host->string_property(name, "AttentionIconName"), "");
    EXPECT_EQ(host->string_property(name, "OverlayIconPixmap"), "@a(iiay) []");
    EXPECT_EQ(host->string_property(name, "ToolTip"), "('', @a(iiay) [], 'Tarnwick', '')");
    GVariant* direction = host->property(name, "/MenuBar", "com.canonical.dbusmenu", "TextDirection");
    ASSERT_NE(direction, nullptr);
    EXPECT_STREQ(g_variant_get_string(direction, nullptr), "ltr");
    g_variant_unref(direction);

    // A second, independent client.
    const std::string command = "DBUS_SESSION_BUS_ADDRESS='" + bus->address() + "' gdbus introspect --session --dest " +
                                name + " --object-path /StatusNotifierItem 2>&1";
    // Standard error is folded into the output, so if gdbus is missing or fails, its message is
    // what the failed expectations print. If the pipe can't be opened, seen stays empty and they
    // fail as well.
    std::string seen;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) seen.append(buffer, got);
        ::pclose(pipe);
    }
    EXPECT_NE(seen.find("interface org.kde.StatusNotifierItem {"), std::string::npos) << seen;
    EXPECT_NE(seen.find("readonly s Id = 'tarnwick';"), std::string::npos) << seen;
    EXPECT_NE(seen.find("readonly o Menu = '/MenuBar';"), std::string::npos) << seen;

    // A watcher appears: the online line, then the registration by name.
    ASSERT_TRUE(host->own_watcher());
    // Owning the name only announces the watcher; the item answers with its registration later, so
    // the test waits for it. The online line is read without a wait below, which holds only while
    // that line is printed before the item registers.
    ASSERT_TRUE(eventually([&] { return !host->registered().empty(); }, k_patience, k_every));
    EXPECT_EQ(host->registered(), std::vector<std::string>{name});
    EXPECT_EQ(count_of(output.out(), "tray: a panel took the menu-bar icon\n"), 1u) << output.out();

    // Replaced by another owner: registered again there, silently.
    SniHost second(bus->address());
    ASSERT_TRUE(second.own_watcher());
    ASSERT_TRUE(eventually([&] { return !second.registered().empty(); }, k_patience, k_every));
    EXPECT_EQ(second.registered(), std::vector<std::string>{name});

    // Leaving: the offline line with the reason "No".
    ASSERT_TRUE(second.release_watcher());
    // The wait looks for the reason "No" because the line from the start, with its "Error("
    // reason, is already in the output. Together they make the two offline lines counted below.
    ASSERT_TRUE(eventually([&] { return output.err().find("icon (No);") != std::string::npos; }, k_patience, k_every));
    EXPECT_EQ(count_of(output.out(), "tray: a panel took the menu-bar icon"), 1u);
    EXPECT_EQ(count_of(output.err(), "tray: no panel hosts"), 2u) << output.err();
}

TEST_F(ItemOnBus, AWatcherThatRefusesFailsTheStart) {
    // The argument makes this watcher turn registrations down. A missing watcher is only reported
    // and the item goes on serving, but one that is there and refuses makes the start fail, with
    // the watcher's own words in the message.
    ASSERT_TRUE(host->own_watcher(true));
    auto item = Item::make(some_rows(), named_picture(), recorder());
    ASSERT_FALSE(item);
    // rfind with position 0 tries only the start of the string, so a result of 0 means the message
    // begins with this text.
    EXPECT_EQ(item.error().message.rfind("failed to register to the StatusNotifierWatcher: ", 0), 0u)
        << item.error().message;
    EXPECT_NE(item.error().message.find("no items here"), std::string::npos);
}

TEST(ItemStart, NoSessionBusIsAConnectionError) {
    // Needs no fixture, as there must be no bus at the address. Without a connection there is
    // nothing to serve on, so this is an error and not the offline line.
    SettingsFor settings({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tw-bus"}});
    auto item = Item::make({}, Picture{}, [](const Act&) {});
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error().message.rfind("D-Bus connection error: ", 0), 0u) << item.error().message;
}

TEST_F(ItemOnBus, ClicksReachTheHandlerOnlyForEnabledEntriesOfTheCurrentMenu) {
    ASSERT_TRUE(host->own_watcher());
    auto item = Item::make(some_rows(), named_picture(), recorder());
    ASSERT_TRUE(item) << item.error().message;
    const std::string name = item->bus_name();

    auto entries = layout(name);
    ASSERT_EQ(entries.size(), 5u);
    // A single underscore in a menu label marks the next letter as a mnemonic, so it is doubled to
    // be shown as itself. The stray 0xFF becomes U+FFFD, the bytes EF BF BD, because D-Bus strings
    // must be valid UTF-8.
    EXPECT_EQ(entries[0].properties["label"], "'Open my__space \xEF\xBF\xBD'");  // mnemonic-free, valid UTF-8
    EXPECT_EQ(entries[0].properties["enabled"], "true");
    EXPECT_EQ(entries[1].properties["enabled"], "false");
    EXPECT_EQ(entries[2].properties["toggle-type"], "'checkmark'");
    EXPECT_EQ(entries[2].properties["toggle-state"], "0");
    EXPECT_EQ(entries[2].properties["enabled"], "true");
    EXPECT_EQ(entries[3].properties["type"], "'separator'");
    EXPECT_EQ(entries[3].properties.count("label"), 0u);

    EXPECT_EQ(click(name, entries[0].id).error_name, "");
    EXPECT_EQ(click(name, entries[1].id).error_name, "");  // disabled: accepted, nothing sent
    EXPECT_EQ(click(name, entries[2].id).error_name, "");
    // Read straight after the replies without waiting, so the handler must have run before the
    // click is answered. The disabled heading was clicked between the two and left no act.
    EXPECT_EQ(taken(), (std::vector<Act>{{Kind::open, {}}, {Kind::switch_to, "work"}}));

    // The root and ids that are not in the layout are refused.
    EXPECT_NE(click(name, 0).error_name, "");
    EXPECT_NE(click(name, 9999).error_name, "");

    // A claim arrives and every row moves down: a click with an id of the
    // older menu is refused, never taken for the row now in its place.
    const int before = host->layout_updates();
    Rows moved = some_rows();
    moved.insert(moved.begin(), Plain{"  Accept fox, and let it open your home", Act{Kind::accept, {}}});
    item->set_rows(moved);
    EXPECT_TRUE(eventually([&] { return host->layout_updates() > before; }, k_patience, k_every));
    const auto fresh = layout(name);
    ASSERT_EQ(fresh.size(), 6u);
    // Every old id is compared with every new one, as ids must not be used again after a swap.
    // Were they row positions, id 1 would have meant "Open" in the old menu and "Accept fox" in
    // the new, and a late click would accept a claim the user had not chosen.
    for (const auto& old : entries)
        for (const auto& now : fresh) EXPECT_NE(old.id, now.id);
    EXPECT_NE(click(name, entries[0].id).error_name, "");
    EXPECT_EQ(taken().size(), 2u);
    EXPECT_EQ(click(name, fresh[0].id).error_name, "");
    EXPECT_EQ(taken().back(), (Act{Kind::accept, {}}));

    // Activate opens the menu on the host's side and nothing here.
    auto activated = host->call(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                                g_variant_new("(ii)", 1, 1));
    // The error is the expected answer: it tells the host that the item is a menu, which the host
    // is to open itself.
    EXPECT_EQ(activated.error_name, "org.freedesktop.DBus.Error.UnknownMethod");
    EXPECT_EQ(activated.error_message, "ItemIsMenu");
    EXPECT_EQ(host->call(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "SecondaryActivate",
                         g_variant_new("(ii)", 1, 1))
                  .error_name,
              "");
    // The third act is the accepted claim, so neither Activate nor SecondaryActivate reached the
    // handler.
    EXPECT_EQ(taken().size(), 3u);
}

// Every form of the menu's reads a host may send, printed whole as it
// arrives: the full tree, no children, a property filter, one entry, a
// group, one property, and refusals.
TEST_F(ItemOnBus, TheMenuAnswersEachFormOfItsReads) {
    const Rows rows = {Plain{"A_b", Act{Kind::open, {}}}, Check{"W", Act{Kind::switch_to, "work"}, true}, Separator{}};
    auto item = Item::make(rows, named_picture(), recorder());
    ASSERT_TRUE(item) << item.error().message;
    const std::string name = item->bus_name();
    // The length -1 tells GLib to count up to a null pointer, so one is appended even to an empty
    // list. The strings are copied into the variant, so the vector may go when the lambda returns.
    auto strv = [](std::vector<const char*> names) {
        names.push_back(nullptr);
        return g_variant_new_strv(names.data(), -1);
    };
    auto ints = [](std::vector<std::int32_t> ids) {
        return g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids.data(), ids.size(), sizeof(std::int32_t));
    };
    struct Case {
        const char* what;
        const char* method;
        // Built once and passed to a single call. A fresh GVariant is floating and is normally
        // consumed by the call that takes it, so a case can't be sent twice.
        GVariant* parameters;
        const char* printed;  // the reply, or empty for a refusal
        const char* error_name;
    };
    // The replies can be written out literally because a new item starts at revision 1 and numbers
    // its rows 1, 2, 3 in order. Depths -1 and 1 give the same reply since no row has children,
    // and depth 0 leaves the root's list empty. A filter applies to the root too: it loses
    // 'children-display' when that isn't asked for.
    const Case cases[] = {
        {"the whole tree", "GetLayout", g_variant_new("(ii@as)", 0, -1, strv({})),
         "(1, (0, {'children-display': <'submenu'>}, [<(1, {'label': <'A__b'>, 'enabled': <true>, 'visible': "
         "<true>}, @av [])>, <(2, {'label': <'W'>, 'enabled': <true>, 'toggle-type': <'checkmark'>, "
         "'toggle-state': <1>, 'visible': <true>}, @av [])>, <(3, {'type': <'separator'>, 'visible': <true>}, @av "
         "[])>]))",
         ""},
        {"one level", "GetLayout", g_variant_new("(ii@as)", 0, 1, strv({})),
         "(1, (0, {'children-display': <'submenu'>}, [<(1, {'label': <'A__b'>, 'enabled': <true>, 'visible': "
         "<true>}, @av [])>, <(2, {'label': <'W'>, 'enabled': <true>, 'toggle-type': <'checkmark'>, "
         "'toggle-state': <1>, 'visible': <true>}, @av [])>, <(3, {'type': <'separator'>, 'visible': <true>}, @av "
         "[])>]))",
         ""},
        {"the root alone", "GetLayout", g_variant_new("(ii@as)", 0, 0, strv({})),
         "(1, (0, {'children-display': <'submenu'>}, []))", ""},
        {"some properties", "GetLayout", g_variant_new("(ii@as)", 0, -1, strv({"label", "toggle-state"})),
         "(1, (0, {}, [<(1, {'label': <'A__b'>}, @av [])>, <(2, {'label': <'W'>, 'toggle-state': <1>}, @av "
         "[])>, <(3, @a{sv} {}, @av [])>]))",
         ""},
        {"one entry", "GetLayout", g_variant_new("(ii@as)", 2, -1, strv({"toggle-type"})),
         "(1, (2, {'toggle-type': <'checkmark'>}, []))", ""},
        {"an unknown entry", "GetLayout", g_variant_new("(ii@as)", 99, -1, strv({})), "",
         "org.freedesktop.DBus.Error.InvalidArgs"},
        {"the wrong arguments", "GetLayout", g_variant_new("(i)", 0), "", "org.freedesktop.DBus.Error.InvalidArgs"},
        {"a group, unknown ids left out", "GetGroupProperties",
         g_variant_new("(@ai@as)", ints({3, 99, 1}), strv({})),
         "([(3, {'type': <'separator'>, 'visible': <true>}), (1, {'label': <'A__b'>, 'enabled': <true>, 'visible': "
         "<true>})],)",
         ""},
        {"a group's one property", "GetGroupProperties",
         g_variant_new("(@ai@as)", ints({2}), strv({"toggle-state"})),
         "([(2, {'toggle-state': <1>})],)", ""},
        {"one property", "GetProperty", g_variant_new("(is)", 2, "toggle-type"), "(<'checkmark'>,)", ""},
        {"a property the entry lacks", "GetProperty", g_variant_new("(is)", 3, "label"), "",
         "org.freedesktop.DBus.Error.InvalidArgs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto reply = host->call(name, "/MenuBar", "com.canonical.dbusmenu", c.method, c.parameters);
        EXPECT_EQ(reply.error_name, c.error_name);
        // A refusal is right only where the case expects no text, so an unexpected one fails here
        // as well as on the error's name.
        if (reply.value == nullptr) {
            EXPECT_STREQ(c.printed, "");
            continue;
        }
        // Without type annotations the revision prints as a bare 1. GLib still annotates inside
        // nested variants, which is why the rows show "@av []" for their empty child lists.
        gchar* printed = g_variant_print(reply.value, FALSE);
        EXPECT_EQ(std::string(printed), c.printed);
        g_free(printed);
    }
}

// The host reads and clicks while the tray swaps menus as fast as it can:
// each answer is one whole layout, old or new, under its own revision, and
// a click either acts on the row it was read from or is refused.
TEST_F(ItemOnBus, ReadsAndClicksDuringSwapsSeeOneWholeLayout) {
    // Round k: k % 4 + 1 rows, each labelled with k and acting for "r<k>".
    auto round = [](int k) {
        // The row count cycles through 1, 2, 3, 4: round 6 has 6 % 4 + 1 = 3 rows, "r6 row0" to
        // "r6 row2". Neighbouring rounds thus differ in length as well as in text, and a mixture
        // of two layouts shows up in either.
        Rows rows;
        for (int i = 0; i <= k % 4; ++i)
            rows.push_back(Plain{"r" + std::to_string(k) + " row" + std::to_string(i),
                                 Act{Kind::switch_to, "r" + std::to_string(k)}});
        return rows;
    };
    auto item = Item::make(round(0), named_picture(), recorder());
    ASSERT_TRUE(item) << item.error().message;
    const std::string name = item->bus_name();
    constexpr int k_rounds = 400;
    // Written by the swapping thread and read by the test's loop, hence atomic.
    std::atomic<bool> swapping = true;
    std::thread tray([&] {
        for (int k = 1; k <= k_rounds; ++k) item->set_rows(round(k));
        swapping = false;
    });
    std::vector<std::string> clicked;  // the act each accepted click stood for
    guint32 last = 0;
    int reads = 0, refused = 0;
    // Reads one layout, checks that it is a complete round, then clicks its first row. It returns
    // false when the read failed or the layout was mixed, and the callers stop there.
    auto check_one = [&](GVariant* names) {
        auto reply = host->call(name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii@as)", 0, -1, names));
        if (reply.value == nullptr) {
            ADD_FAILURE() << reply.error_message;
            return false;
        }
        ++reads;
        guint32 revision = 0;
        GVariant* root = nullptr;
        g_variant_get(reply.value, "(u@(ia{sv}av))", &revision, &root);
        GVariant* children = g_variant_get_child_value(root, 2);
        // Revision 1 is round 0, and each swap adds one.
        const int k = static_cast<int>(revision) - 1;
        // Revisions may repeat between reads but not go back. A revision of 0 would give k = -1
        // and is rejected here, before k is used to work out the row count.
        bool whole = revision >= last && k >= 0 && k <= k_rounds;
        last = revision;
        const gsize count = g_variant_n_children(children);
        whole = whole && count == static_cast<gsize>(k % 4 + 1);
        std::int32_t first_id = 0;
        for (gsize i = 0; i < count && whole; ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            std::int32_t id = 0;
            GVariant* properties = nullptr;
            g_variant_get(child, "(i@a{sv}@av)", &id, &properties, nullptr);
            // The label is borrowed from properties, so it is compared before properties is
            // released.
            const gchar* label = nullptr;
            if (!g_variant_lookup(properties, "label", "&s", &label) ||
                std::string(label) != "r" + std::to_string(k) + " row" + std::to_string(i))
                whole = false;
            if (i == 0) first_id = id;
            g_variant_unref(properties);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(root);
        if (!whole) {
            gchar* printed = g_variant_print(reply.value, FALSE);
            ADD_FAILURE() << "not one whole layout after revision " << last << ": " << printed;
            g_free(printed);
            return false;
        }
        // A swap may fall between the read and this click. Then the click must be refused; if it
        // is accepted, it must act for the round that was read, so that round is noted for the
        // comparison at the end.
        if (click(name, first_id).error_name.empty())
            clicked.push_back("r" + std::to_string(k));
        else
            ++refused;
        return true;
    };
    // Goes on for at least 20 reads even if all the swaps finish first. Each pass reads once
    // unfiltered and once with labels only. A failure breaks out instead of returning, because the
    // thread still has to be joined.
    while (swapping || reads < 20) {
        if (!check_one(g_variant_new_strv(nullptr, 0))) break;
        const char* label[] = {"label", nullptr};
        if (!check_one(g_variant_new_strv(label, -1))) break;
    }
    // Joined before the next fatal assertion: leaving the test with the thread still joinable
    // would end the whole process.
    tray.join();
    // Read after the last swap: the newest layout.
    ASSERT_TRUE(check_one(g_variant_new_strv(nullptr, 0)));
    // Revision 1 is the first layout and each of the 400 swaps adds one, so the last is 401. No
    // swap is merged or skipped.
    EXPECT_EQ(last, static_cast<guint32>(k_rounds + 1));
    std::vector<std::string> acted;
    for (const auto& act : taken()) acted.push_back(act.profile);
    // The same rounds in the same order: a click that hit a newer menu would show another name,
    // and a refused click that acted all the same would add an entry.
    EXPECT_EQ(acted, clicked) << refused << " clicks refused";
}

TEST_F(ItemOnBus, AFrameWithoutANameShowsOnlyItsPixels) {
    auto item = Item::make({}, named_picture(), recorder());
    ASSERT_TRUE(item) << item.error().message;
    const std::string name = item->bus_name();
    std::int32_t width = 0;
    const auto argb = pixmap_bytes(name, width);
    EXPECT_EQ(width, 36);
    // Even with a theme name set, the pixels are served as well, in the order the bus format
    // wants.
    EXPECT_EQ(argb, network_argb(named_picture().pixels));

    Picture frame;
    // Fills 1296 pixels as red, green, blue, alpha. The alpha is the pixel's index cut to 8 bits,
    // so neighbours differ and pixel 256 starts again at 0.
    for (int i = 0; i < 36 * 36; ++i) frame.pixels.insert(frame.pixels.end(), {10, 20, 30, static_cast<std::uint8_t>(i)});
    const int before = host->new_icons();
    item->set_picture(frame);
    EXPECT_TRUE(eventually([&] { return host->new_icons() > before; }, k_patience, k_every));
    // The earlier picture's name must be cleared; a host that prefers names would otherwise go on
    // showing the old icon.
    EXPECT_EQ(host->string_property(name, "IconName"), "");
    const auto drawn = pixmap_bytes(name, width);
    ASSERT_EQ(drawn.size(), 36u * 36u * 4u);
    // Alpha moves to the front: the second pixel 10, 20, 30, 1 is sent as 1, 10, 20, 30. The
    // colours are not multiplied by alpha, as the first pixel keeps 10, 20, 30 at alpha 0.
    EXPECT_EQ((std::vector<std::uint8_t>(drawn.begin(), drawn.begin() + 8)),
              (std::vector<std::uint8_t>{0, 10, 20, 30, 1, 10, 20, 30}));
}

TEST_F(ItemOnBus, AnUnwritableDataHomeLeavesPixelsOnlyWithOneLine) {
    // A plain file where the data home should be makes creating folders under it fail whatever the
    // user's rights, so the test also holds when run as root.
    testing::spill(temp() / "not-a-folder", "x");
    SettingsFor blocked({{"XDG_DATA_HOME", (temp() / "not-a-folder").string()}});
    Captured output(temp());
    auto item = Item::make({}, named_picture(), recorder());
    ASSERT_TRUE(item) << item.error().message;
    EXPECT_EQ(count_of(output.err(), "tray: could not write the icon theme ("), 1u) << output.err();
    EXPECT_NE(output.err().find("); the icon is drawn as pixels\n"), std::string::npos);
    const std::string name = item->bus_name();
    // Path and name are both empty, so the host isn't sent to a theme that was not written and
    // falls back on the pixels, which are unchanged.
    EXPECT_EQ(host->string_property(name, "IconThemePath"), "");
    EXPECT_EQ(host->string_property(name, "IconName"), "");
    std::int32_t width = 0;
    EXPECT_EQ(pixmap_bytes(name, width), network_argb(named_picture().pixels));
}

TEST_F(ItemOnBus, ASecondStartLeavesTheThemeAloneAndMendsAChangedFile) {
    const auto status = temp() / "share" / "icons" / "hicolor" / "scalable" / "status";
    { ASSERT_TRUE(Item::make({}, named_picture(), recorder())); }
    // The time serves as a mark: a file written again during the test gets a present time, so one
    // that still shows 48 hours ago was not touched.
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(48);
    for (auto variant : k_variants) {
        const auto file = status / (std::string(icon_name(variant)) + ".svg");
        ASSERT_EQ(testing::slurp(file), svg_of(mask(variant))) << file;
        std::filesystem::last_write_time(file, old);
    }
    // Must be the name icon_name gives for the waiting variant, since the loop below expects
    // exactly that file to be written again.
    testing::spill(status / "tarnwick-waiting-symbolic.svg", "<svg/>\n");
    // Changing the content also renewed the file's time, so it is set back. Otherwise the check
    // that the time differs would pass without the second start having done anything.
    std::filesystem::last_write_time(status / "tarnwick-waiting-symbolic.svg", old);
    { ASSERT_TRUE(Item::make({}, named_picture(), recorder())); }
    for (auto variant : k_variants) {
        const auto file = status / (std::string(icon_name(variant)) + ".svg");
        // The contents must be right for each variant, and the times then tell how: the altered
        // file was rewritten, and the others were left as they were.
        EXPECT_EQ(testing::slurp(file), svg_of(mask(variant)));
        if (variant == Variant::waiting) {
            EXPECT_NE(std::filesystem::last_write_time(file), old);
        } else {
            EXPECT_EQ(std::filesystem::last_write_time(file), old) << file;
        }
    }
}

TEST(DataHome, FromTheSettingElseUnderHome) {
    {
        SettingsFor s({{"XDG_DATA_HOME", "/x/share"}, {"HOME", "/home/a"}});
        EXPECT_EQ(data_home(), std::filesystem::path("/x/share"));
    }
    {
        // An empty setting counts as unset and falls back to the folder under HOME, the same as
        // the next case where it is removed altogether.
        SettingsFor s({{"XDG_DATA_HOME", ""}, {"HOME", "/home/a"}});
        EXPECT_EQ(data_home(), std::filesystem::path("/home/a/.local/share"));
    }
    {
        SettingsFor s({{"XDG_DATA_HOME", std::nullopt}, {"HOME", "/home/a"}});
        EXPECT_EQ(data_home(), std::filesystem::path("/home/a/.local/share"));
    }
}

}  // namespace item_test
}  // namespace tarnwick::tray::item
