/*
 * Translates between the keys and words of requests, the shelves they mean, and the files those
 * shelves lie in. shelf_of splits a row key into a shelf and the key within it, sync_shelf reads a
 * shelf from the words of a sync line, and shelf_paths and shelf_log turn a shelf into places on
 * disk. The escaping helpers underneath depend on the order of their replacements, since "%" is
 * itself the escape character. Everything here works on its arguments alone and keeps no state.
 */
#include "store/shelf.hpp"

#include "model/roles.hpp"
#include "model/space.hpp"
#include "model/space_paths.hpp"
#include "util/utf8.hpp"

namespace tarnwick::door {
namespace fs = std::filesystem;

namespace {

// A table whose name is one segment beginning with "_" is kept out of sight.
bool hidden_table(std::string_view name) {
    // "_log" is hidden, while "_log/a" is not, because it has more than one segment.
    return !name.empty() && name.front() == '_' && name.find('/') == std::string_view::npos;
}

// A visible table's log lies in the space's folder itself.
fs::path visible_table_log(const fs::path& folder, const std::string& name) { return folder / (name + ".table.jsonl"); }

}  // namespace

Result<ShelfPaths> shelf_paths(const fs::path& space_folder, const Shelf& shelf) {
    // One overload for each kind of shelf, so a kind added to the variant does not compile until
    // its place is decided here.
    struct Visitor {
        const fs::path& folder;
        Result<ShelfPaths> operator()(const Shelf::Rows&) const {
            return ShelfPaths{space::meta_dir(folder) / "space.jsonl", space::meta_dir(folder) / "space.meta.json"};
        }
        Result<ShelfPaths> operator()(const Shelf::Table& t) const {
            const fs::path tables = space::tables_dir(folder);
            // The meta file lies in the tables folder for hidden and visible tables alike; only
            // the log moves. Table "a/b" has its log at a/b.table.jsonl in the space folder and
            // its meta at a/b.meta.json in the tables folder.
            const fs::path meta = tables / (t.name + ".meta.json");
            if (hidden_table(t.name)) return ShelfPaths{tables / (t.name + ".table.jsonl"), meta};
            return ShelfPaths{visible_table_log(folder, t.name), meta};
        }
        Result<ShelfPaths> operator()(const Shelf::Own& o) const {
            const fs::path session = TRY(space::session_dir(folder, o.session));
            return ShelfPaths{session / "state.jsonl", session / "state.meta.json"};
        }
        Result<ShelfPaths> operator()(const Shelf::OwnTable& o) const {
            const fs::path session = TRY(space::session_dir(folder, o.session));
            const fs::path tables = session / "tables";
            return ShelfPaths{tables / (o.table + ".table.jsonl"), tables / (o.table + ".meta.json")};
        }
        Result<ShelfPaths> operator()(const Shelf::FrameData&) const {
            return fail(ErrorKind::internal,
                        "internal error: entered unreachable code: a frame's store is opened by its space");
        }
    };
    return std::visit(Visitor{space_folder}, shelf.value);
}

Result<fs::path> shelf_log(const fs::path& space_folder, const Shelf& shelf) {
    // The short way has to give the same path as shelf_paths, since open stores are looked up by
    // it; both therefore use visible_table_log.
    if (const auto* table = std::get_if<Shelf::Table>(&shelf.value); table && !hidden_table(table->name))
        return visible_table_log(space_folder, table->name);
    return TRY(shelf_paths(space_folder, shelf)).log;
}

bool table_name_ok(std::string_view name) {
    if (!utf8_valid(name) || utf8_count(name) > 64) return false;
    auto checked = space::check_name(name);
    // A name the check would alter is refused rather than corrected, so a table is not reached
    // through a second spelling.
    return checked && *checked == name;
}

bool table_path_ok(std::string_view name) {
    // Both limits matter: eight segments of 64 one-byte characters with their slashes come to 519
    // bytes, well past 256.
    if (name.size() > 256) return false;
    std::size_t segments = 0;
    std::size_t start = 0;
    while (true) {
        const auto slash = name.find('/', start);
        const auto segment = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (++segments > 8 || !table_name_ok(segment)) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

namespace {

// Goes through the source once and does not look at inserted text again, so replacing "%" by "%25"
// ends. `from` must not be empty: an empty one is found at the same place forever.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, i)) {
        out.append(text.substr(i, at - i));
        out.append(to);
        i = at + from.size();
    }
    out.append(text.substr(i));
    return out;
}

}  // namespace

std::string table_key(std::string_view name) {
    // "%" has to be escaped first, or the "%" of a fresh "%2F" would be escaped again. "a/b%"
    // becomes "a/b%25", then "a%2Fb%25", and the key is "t/a%2Fb%25/".
    return "t/" + replace_all(replace_all(name, "%", "%25"), "/", "%2F") + "/";
}

std::string wire_key(std::string_view key) { return replace_all(replace_all(key, "%", "%25"), " ", "%20"); }

std::string unwire_key(std::string_view word) {
    std::string out;
    out.reserve(word.size());
    for (std::size_t i = 0; i < word.size(); ++i) {
        const std::string_view next = word.substr(i, 3);
        // Decoding in a single pass keeps the output of one escape from being read as the start of
        // another: "%2520" gives "%20", not a space. Near the end of the word the piece is shorter
        // than three bytes and matches neither escape.
        if (next == "%20" || next == "%25") {
            out += next == "%20" ? ' ' : '%';
            i += 2;
        } else {
            out += word[i];
        }
    }
    return out;
}

std::pair<Shelf, std::string> shelf_of(const std::optional<std::string>& session, std::string_view key) {
    if (key.starts_with("t/")) {
        const std::string_view after = key.substr(2);
        const std::size_t slash = after.find('/');
        const std::string_view segment = after.substr(0, slash);
        const std::string_view rest = slash == std::string_view::npos ? std::string_view{} : after.substr(slash + 1);
        // Undone in the reverse order of table_key. "a%252F" stays as it is in the first step and
        // becomes "a%2F" in the second; the other order would wrongly end at "a/".
        const std::string name = replace_all(replace_all(segment, "%2F", "/"), "%25", "%");
        // Only the canonical escape names a table, so one table has one prefix.
        if (table_key(name) == "t/" + std::string(segment) + "/" && table_path_ok(name)) {
            if (session && name.starts_with('_') && name.find('/') == std::string::npos) {
                return {Shelf{Shelf::OwnTable{*session, name}}, std::string(rest)};
            }
            return {Shelf{Shelf::Table{name}}, std::string(rest)};
        }
    }
    // Without a session a "d/" key is an ordinary key of the space's rows.
    if (session && key.starts_with("d/")) return {Shelf{Shelf::FrameData{*session}}, std::string(key.substr(2))};
    // Reserved keys and those beginning with "~" belong to the space even when a session is named,
    // so this test comes before the session's own rows.
    if (!session || roles::is_reserved(key) || key.starts_with('~')) return {Shelf{Shelf::Rows{}}, std::string(key)};
    return {Shelf{Shelf::Own{*session}}, std::string(key)};
}

std::string Shelf::presented() const {
    // Gives back the prefix that shelf_of cut off; the two have to change together.
    if (const auto* table = std::get_if<Table>(&value)) return table_key(table->name);
    if (const auto* own = std::get_if<OwnTable>(&value)) return table_key(own->table);
    if (std::holds_alternative<FrameData>(value)) return "d/";
    return {};
}

std::expected<Shelf, std::string> sync_shelf(std::span<const std::string_view> words) {
    for (std::string_view word : words) {
        if (word.size() < 2) continue;
        if (word.starts_with("t:")) {
            std::string name = unwire_key(word.substr(2));
            if (!table_path_ok(name)) return std::unexpected("t:" + name + " names a table");
            // The first matching word settles the answer, and later words are not looked at. A
            // name such as "_log" means the space's hidden table here, since "t:" carries no
            // session.
            return Shelf{Shelf::Table{std::move(name)}};
        }
        if (!word.starts_with("o:")) continue;
        const std::string whole = unwire_key(word.substr(2));
        // The split is at the first slash: "o:ID/_log" gives session ID and table "_log", and with
        // no slash the whole word is the session.
        const std::size_t slash = whole.find('/');
        std::string id = whole.substr(0, slash);
        if (!space::session_id_ok(id)) return std::unexpected("o:" + id + " names a session");
        if (slash == std::string::npos) return Shelf{Shelf::Own{std::move(id)}};
        std::string table = whole.substr(slash + 1);
        // The leading "_" matches shelf_of, which sends other tables to the space even when a
        // session is named.
        if (table.empty() || !table.starts_with('_') || !table_name_ok(table))
            return std::unexpected("o:" + id + "/" + table + " names a session's own table");
        return Shelf{Shelf::OwnTable{std::move(id), std::move(table)}};
    }
    return Shelf{Shelf::Rows{}};
}

}  // namespace tarnwick::door
