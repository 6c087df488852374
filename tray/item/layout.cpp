// The menu's layout as dbusmenu values, built once per menu from parts
// every menu shares.

#include "tray/item/layout.hpp"

#include <gio/gio.h>

#include <array>
#include <string_view>

#include "tray/item/sni.hpp"
#include "util/utf8.hpp"

namespace tarnwick::tray::item {
namespace {

// Turns rows into the GVariant values that dbusmenu hosts read. The Layout constructor builds the
// properties of its rows with entry_properties(), or takes them over from the last layout, and
// then has root_answer() put them into one ready reply. The fixed pieces come from parts(), which
// holds a full reference on them so that they can go into many containers, while the functions
// that build answers return floating values for the next container to take. Board hands out the
// finished layout as a shared pointer, so a reader keeps its copy alive after a swap.
bool wanted(const std::vector<std::string>& names, std::string_view name) {
    if (names.empty()) return true;
    for (const auto& n : names)
        if (n == name) return true;
    return false;
}

// The pieces of layout every menu shares, made once for the process.
struct Parts {
    GVariant* enabled[2];  // {'enabled': <false>}, {'enabled': <true>}
    GVariant* checkmark;   // {'toggle-type': <'checkmark'>}
    GVariant* ticked[2];   // {'toggle-state': <0>}, {'toggle-state': <1>}
    GVariant* separator;   // {'type': <'separator'>}
    GVariant* visible;     // {'visible': <true>}
    GVariant* label_key;
    GVariant* submenu;     // the root's: {'children-display': <'submenu'>}
    GVariant* no_properties;
    GVariant* no_children;
};

GVariant* property(const char* key, GVariant* value) {
    // ref_sink turns the floating value into an owned one. Without it the first array would take
    // the single reference, and the part would die with that array.
    return g_variant_ref_sink(g_variant_new_dict_entry(g_variant_new_string(key), g_variant_new_variant(value)));
}

const Parts& parts() {
    static const Parts made = [] {
        Parts p{};
        p.enabled[0] = property("enabled", g_variant_new_boolean(FALSE));
        p.enabled[1] = property("enabled", g_variant_new_boolean(TRUE));
        p.checkmark = property("toggle-type", g_variant_new_string("checkmark"));
        p.ticked[0] = property("toggle-state", g_variant_new_int32(0));
        p.ticked[1] = property("toggle-state", g_variant_new_int32(1));
        p.separator = property("type", g_variant_new_string("separator"));
        p.visible = property("visible", g_variant_new_boolean(TRUE));
        p.label_key = g_variant_ref_sink(g_variant_new_string("label"));
        GVariant* display = property("children-display", g_variant_new_string("submenu"));
        p.submenu = g_variant_ref_sink(g_variant_new_array(G_VARIANT_TYPE("{sv}"), &display, 1));
        // The array holds its own reference to the entry by now, so the local one is given back.
        g_variant_unref(display);
        p.no_properties = g_variant_ref_sink(g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
        p.no_children = g_variant_ref_sink(g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
        return p;
    }();
    return made;
}

}  // namespace

GVariant* entry_properties(const Row& row, const std::vector<std::string>& names) {
    const Parts& p = parts();
    // A Check fills all five places: label, enabled, toggle-type, toggle-state and visible. A
    // further property needs a larger array.
    std::array<GVariant*, 5> items{};
    std::size_t count = 0;
    auto put = [&](const char* key, GVariant* item) {
        if (wanted(names, key)) items[count++] = item;
    };
    auto put_label = [&](const std::string& label) {
        if (!wanted(names, "label")) return;
        // GVariant takes only well-formed UTF-8.
        const std::string text = utf8_replace_bad_bytes(mnemonic_free(label));
        items[count++] = g_variant_new_dict_entry(p.label_key, g_variant_new_variant(g_variant_new_string(text.c_str())));
    };
    if (const auto* plain = std::get_if<Plain>(&row)) {
        put_label(plain->label);
        put("enabled", p.enabled[plain->act.has_value() ? 1 : 0]);
    } else if (const auto* check = std::get_if<Check>(&row)) {
        put_label(check->label);
        put("enabled", p.enabled[1]);
        put("toggle-type", p.checkmark);
        put("toggle-state", p.ticked[check->ticked ? 1 : 0]);
    } else {
        put("type", p.separator);
    }
    put("visible", p.visible);
    return g_variant_new_array(G_VARIANT_TYPE("{sv}"), items.data(), count);
}

Layout::Layout(Rows rows_in, std::vector<std::int32_t> ids_in, std::uint32_t revision_in, const Layout* last)
    : rows(std::move(rows_in)), ids(std::move(ids_in)), revision(revision_in) {
    // The first equal row of the last layout wins, so equal rows can share one value. Kept values
    // get an extra reference, which lets both layouts release theirs independently.
    for (const Row& row : rows) {
        GVariant* kept = nullptr;
        if (last != nullptr)
            for (std::size_t i = 0; i < last->rows.size() && kept == nullptr; ++i)
                if (last->rows[i] == row) kept = g_variant_ref(last->properties[i]);
        properties.push_back(kept != nullptr ? kept : g_variant_ref_sink(entry_properties(row, {})));
    }
    // Comes last because it reads rows, ids, revision and the finished properties. Depth -1 and no
    // names select everything.
    whole = g_variant_ref_sink(root_answer(*this, -1, {}));
}

Layout::~Layout() {
    if (whole != nullptr) g_variant_unref(whole);
    for (GVariant* p : properties) g_variant_unref(p);
}

std::optional<std::size_t> Layout::index_of(std::int32_t id) const {
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (ids[i] == id) return i;
    return std::nullopt;
}

GVariant* Layout::properties_of(std::size_t index, const std::vector<std::string>& names) const {
    return names.empty() ? properties[index] : entry_properties(rows[index], names);
}

GVariant* entry_layout(const Layout& layout, std::size_t index, const std::vector<std::string>& names) {
    // The tuple sinks a floating child and adds a reference to an owned one, so both results of
    // properties_of() fit here. `ids` must be as long as `rows`.
    GVariant* parts_of_entry[] = {g_variant_new_int32(layout.ids[index]), layout.properties_of(index, names),
                                  parts().no_children};
    return g_variant_new_tuple(parts_of_entry, 3);
}

namespace {

GVariant* root_layout(const Layout& layout, int depth, const std::vector<std::string>& names) {
    const Parts& p = parts();
    std::vector<GVariant*> children;
    // Depth 0 gives the root alone. As rows have no children, 1 and -1 give the same answer.
    if (depth != 0)
        for (std::size_t i = 0; i < layout.rows.size(); ++i)
            children.push_back(g_variant_new_variant(entry_layout(layout, i, names)));
    GVariant* root[] = {g_variant_new_int32(k_root), wanted(names, "children-display") ? p.submenu : p.no_properties,
                        g_variant_new_array(G_VARIANT_TYPE_VARIANT, children.data(), children.size())};
    return g_variant_new_tuple(root, 3);
}

}  // namespace

GVariant* root_answer(const Layout& layout, int depth, const std::vector<std::string>& names) {
    GVariant* answer[] = {g_variant_new_uint32(layout.revision), root_layout(layout, depth, names)};
    return g_variant_new_tuple(answer, 2);
}

std::shared_ptr<const Layout> Board::current() const {
    // The lock covers the copy of the pointer; the layout itself is const and is read after the
    // lock is gone.
    std::lock_guard lock(mutex_);
    return layout_;
}

void Board::publish(std::shared_ptr<const Layout> layout) {
    std::lock_guard lock(mutex_);
    layout_.swap(layout);
    // The old layout, if this was its last holder, goes after the lock.
}

}  // namespace tarnwick::tray::item
