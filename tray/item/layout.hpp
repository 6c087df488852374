#pragma once
// The menu as the item serves it: one `Layout` per `set_rows`, never
// changed once built, so that GDBus's thread and the item's read it
// without a lock while the next one is swapped in (`Board`). The GVariant
// values are dbusmenu's: the root (id 0) over the rows, each row an entry
// without children.
//
// Any thread; `Board` locks only around the pointer's copy and swap.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tray/item/rows.hpp"

typedef struct _GVariant GVariant;

namespace tarnwick::tray::item {

inline constexpr std::int32_t k_root = 0;

// One entry's properties (`a{sv}`), only the names a host asks for (all
// when none); floating.
GVariant* entry_properties(const Row& row, const std::vector<std::string>& names);

struct Layout {
    Rows rows;
    std::vector<std::int32_t> ids;
    std::vector<GVariant*> properties;  // each row's, every property
    std::uint32_t revision = 1;
    // GetLayout's usual answer (the root, all levels, every property).
    GVariant* whole = nullptr;

    // `ids` are the caller's; a row equal to one of `last` shares its
    // properties' value.
    Layout(Rows rows, std::vector<std::int32_t> ids, std::uint32_t revision, const Layout* last);
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;
    ~Layout();

    std::optional<std::size_t> index_of(std::int32_t id) const;
    // The layout's own value when every property is asked for, else a
    // floating one: either way only to be put into a container.
    GVariant* properties_of(std::size_t index, const std::vector<std::string>& names) const;
};

// `(i a{sv} av)` of one entry, floating.
GVariant* entry_layout(const Layout& layout, std::size_t index, const std::vector<std::string>& names);
// GetLayout's reply body for the root, `(u (ia{sv}av))`, floating.
GVariant* root_answer(const Layout& layout, int depth, const std::vector<std::string>& names);

// The current layout, swapped whole.
class Board {
public:
    std::shared_ptr<const Layout> current() const;
    void publish(std::shared_ptr<const Layout> layout);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Layout> layout_;
};

}  // namespace tarnwick::tray::item
