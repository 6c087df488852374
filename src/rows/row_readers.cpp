/*
 * Reads each family of reserved rows into plain maps, lists and sets. each_row walks a prefix and
 * hands on the rest of the key, read_value parses the value, by_device also demands a key that
 * splits as a device name, and single_row does one lookup. The readers built on these differ in
 * which part of the key they use, whether they need the value at all, and which fields they fill
 * from the op instead of the value.
 */
#include "rows/row_readers.hpp"

#include "model/roles.hpp"

namespace tarnwick::space {
namespace {

// Calls `take(rest of key, op)` for each live row under the prefix.
template <class Take>
void each_row(const store::Store& store, std::string_view prefix, Take&& take) {
    // Takers copy whatever part of the rest they keep, since it is handed over as a view for the
    // length of the call.
    for (const store::OpRef& op : store.list(prefix)) take(op.key.substr(prefix.size()), op);
}

// A value of a family's record, or none; rows listed always hold one.
template <class Record>
std::optional<Record> read_value(const store::OpRef& op) {
    if (!op.value) return std::nullopt;
    auto read = Record::parse(*op.value);
    if (!read) return std::nullopt;
    return std::move(*read);
}

// Rows keyed by a device name after their prefix, whose value reads.
template <class Record, class Keep>
std::map<std::string, Record> by_device(const store::Store& store, std::string_view prefix, Keep&& keep) {
    std::map<std::string, Record> out;
    each_row(store, prefix, [&](std::string_view name, const store::OpRef& op) {
        // The name is only tested for its shape here; the map is keyed by the unsplit text.
        if (!device_parts(name)) return;
        auto value = read_value<Record>(op);
        if (value && keep(*value)) out.insert_or_assign(std::string(name), std::move(*value));
    });
    return out;
}

// Slashes inside the text stay: "/a/b//" becomes "a/b", and "//" becomes empty.
std::string_view trim_slashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

template <class Record>
std::optional<Record> single_row(const store::Store& store, std::string_view key) {
    // A missing row and one whose value does not read look the same to the caller.
    const auto op = store.get(key);
    if (!op) return std::nullopt;
    return read_value<Record>(*op);
}

}  // namespace

std::vector<SessionRow> sessions_in(const store::Store& store) {
    std::vector<SessionRow> out;
    each_row(store, k_session_rows, [&](std::string_view rest, const store::OpRef& op) {
        // Splits at the first slash: "p#d/s1" gives the device name "p#d" and the id "s1", and
        // "p#d/a/b" gives the id "a/b".
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos) return;
        const auto parts = device_parts(rest.substr(0, slash));
        if (!parts) return;
        auto row = read_value<SessionRow>(op);
        if (!row) return;
        // These are set after parsing so that they override the value. One id under two device
        // names gives two entries; choosing between them is left to callers.
        row->id = std::string(rest.substr(slash + 1));
        row->by = std::string(parts->first);
        row->device = std::string(parts->second);
        row->written = op.hlc;
        out.push_back(std::move(*row));
    });
    return out;
}

std::map<std::string, DoorRow> doors_in(const store::Store& store) {
    return by_device<DoorRow>(store, k_door_rows, [](const DoorRow& door) { return !door.url.empty(); });
}

std::map<std::string, AllowRow> allows_in(const store::Store& store) {
    return by_device<AllowRow>(store, k_allow_rows, [](const AllowRow&) { return true; });
}

std::map<std::string, SeatRow> seats_in(const store::Store& store) {
    std::map<std::string, SeatRow> out;
    // The name is kept whole rather than split as a device name, because a "/" in it is what marks
    // a personal seat.
    each_row(store, k_seat_rows, [&](std::string_view name, const store::OpRef& op) {
        auto seat = read_value<SeatRow>(op);
        if (seat && !seat->address.empty()) out.insert_or_assign(std::string(name), std::move(*seat));
    });
    return out;
}

Links links_in(const store::Store& store) {
    Links out;
    each_row(store, k_link_rows, [&](std::string_view rest, const store::OpRef& op) {
        const std::string_view name = trim_slashes(rest);
        const auto writer = roles::author_did(op.writer);
        auto link = read_value<Link>(op);
        // A link needs a readable value, a writer that yields an identity, and a name with
        // something besides slashes.
        if (!link || !writer || name.empty()) return;
        link->linked_by = std::string(*writer);
        link->origin = std::string(op.by);
        // Rows "a" and "a/" both trim to "a"; "a/" sorts later, so its link replaces the first.
        out.insert_or_assign(std::string(name), std::move(*link));
    });
    return out;
}

std::map<std::string, Preview> previews_in(const store::Store& store) {
    std::map<std::string, Preview> out;
    each_row(store, k_preview_rows, [&](std::string_view id, const store::OpRef& op) {
        // An unreadable value still makes an entry, so the caller can tell it from a session with
        // no preview row.
        out.insert_or_assign(std::string(id), read_value<Preview>(op).value_or(Preview{}));
    });
    return out;
}

std::map<std::string, std::pair<std::string, std::uint64_t>> dropped_in(const store::Store& store) {
    std::map<std::string, std::pair<std::string, std::uint64_t>> out;
    each_row(store, k_dropped_rows, [&](std::string_view id, const store::OpRef& op) {
        // The value is not looked at: writer and stamp say it all, and a row whose writer yields
        // no identity is skipped.
        if (const auto writer = roles::author_did(op.writer))
            out.insert_or_assign(std::string(id), std::pair(std::string(*writer), op.hlc));
    });
    return out;
}

std::set<std::string> pins_in(const store::Store& store) {
    std::set<std::string> out;
    // The key alone makes the pin, so whatever value the row holds is ignored.
    each_row(store, k_pin_rows, [&](std::string_view id, const store::OpRef&) { out.emplace(id); });
    return out;
}

std::vector<std::string> pinned_files_in(const store::Store& store) {
    std::vector<std::string> out;
    // Each path comes from a distinct row key, so the list holds no duplicates.
    each_row(store, k_pinned_file_rows, [&](std::string_view path, const store::OpRef&) { out.emplace_back(path); });
    return out;
}

std::optional<CapRow> cap_row_in(const store::Store& store) { return single_row<CapRow>(store, k_cap_row); }

std::optional<RecordKey> record_key_in(const store::Store& store) {
    return single_row<RecordKey>(store, k_record_key_row);
}

}  // namespace tarnwick::space
