/*
 * Keeps one session's private files in step with the rows that name them in its store. Three
 * records are compared: the files on disk, the store's rows (path to hash, size or deletion) and
 * the seen map, which holds the hash this device last named or took for a path. name_local turns
 * local changes into rows; want lists rows the disk does not match, take stores fetched bytes for
 * them, and apply_deletes carries out deletion rows. Local edits have to be named before fetching,
 * because take replaces a file without looking at what it held.
 */
#include "store/own_files.hpp"

#include "model/space_paths.hpp"
#include "store/staging.hpp"
#include "store/walk.hpp"
#include "util/blake3.hpp"
#include "util/files.hpp"
#include "util/json_fields.hpp"
#include "util/utf8.hpp"

namespace tarnwick::store::ownfiles {
namespace fs = std::filesystem;

namespace {

// The map lies beside the `files` folder, not in it, so walking the own files does not meet it.
Result<fs::path> seen_file(const fs::path& space_folder, std::string_view session_id) {
    const fs::path session = TRY(space::session_dir(space_folder, session_id));
    return session / "files.seen.json";
}

// A folder's entries with their own metadata; unreadable entries are passed
// over, and so are names that are not UTF-8 unless `any_name` (their text
// form would not lead back to them).
std::vector<Listed> entries(const fs::path& dir, bool any_name) {
    auto listed = Env::system().list(dir, Follow::links);
    // A folder that cannot be listed reads as empty; neither walk built on this reports an error.
    if (!listed) return {};
    if (!any_name) std::erase_if(*listed, [](const Listed& e) { return !utf8_valid(e.name); });
    return std::move(*listed);
}

// Every own file this device holds that a path may name: path -> its hash.
std::map<std::string, sync::FileHash> walk_own(const fs::path& files) {
    std::map<std::string, sync::FileHash> out;
    // The stack holds folders relative to `files`, with "" for that folder itself. The results are
    // keyed by relative path, so the order of the walk does not show.
    std::vector<std::string> stack{""};
    while (!stack.empty()) {
        const std::string folder = std::move(stack.back());
        stack.pop_back();
        for (const auto& e : entries(folder.empty() ? files : files / folder, false)) {
            const std::string relative = folder.empty() ? e.name : folder + "/" + e.name;
            if (e.info.kind == FileKind::folder) {
                stack.push_back(relative);
            } else if (e.info.kind == FileKind::file) {
                auto hash = sync::hash_file(files / relative);
                // The path check keeps names such as ".cache" out of the map, so name_local writes
                // no row for them.
                if (hash && path_ok(relative)) out.emplace(relative, std::move(*hash));
            }
        }
    }
    return out;
}

// No digest stands for a missing file as well as for one that cannot be hashed.
std::optional<std::string> digest_of(const fs::path& file) {
    auto hash = sync::hash_file(file);
    if (!hash) return std::nullopt;
    return hash->hex;
}

// Writes under the session's own writer name, and turns the store's error into the plain error the
// callers pass on.
Result<void> write_row(Store& store, const std::string& writer, const std::string& path, const Named& value) {
    const std::string key = std::string(k_row_prefix) + path;
    const std::string text = value.to_text();
    auto written = store.put_signed_as(writer, key, std::string_view(text), Signer{}, std::nullopt);
    if (!written) return std::unexpected(written.error().to_error());
    return {};
}

}  // namespace

std::string Named::to_text() const {
    ordered_json out = ordered_json::object();
    // An empty hash and a false deletion mark are left out, while the size is written even when
    // zero. A deletion row, Named{"", 0, true}, thus carries just "n" and "del".
    if (!h.empty()) out["h"] = h;
    out["n"] = n;
    if (del) out["del"] = true;
    return to_compact(out);
}

Result<Named> Named::parse(std::string_view text) {
    static const Voice voice = Voice::plain_words(ErrorKind::invalid, "", "an own-file row's \"", "\"");
    const json value = TRY(parse_json_strict(text));
    // The first field that fails ends the parse; named() then leaves that row out and goes on with
    // the others.
    const auto r = TRY(JsonFields::of(value, voice, "an own-file row"));
    Named out;
    TRY(r.read("h", out.h));
    TRY(r.read("n", out.n));
    TRY(r.read("del", out.del));
    return out;
}

Result<fs::path> root(const fs::path& space_folder, std::string_view session_id) {
    const fs::path session = TRY(space::session_dir(space_folder, session_id));
    return session / "files";
}

std::optional<std::string> path_ok(std::string_view path) {
    auto safe = space::safe_path(path);
    if (!safe || safe->empty()) return std::nullopt;
    // The dot rule looks at the path as given, segment by segment. For "a/.b" the first segment is
    // "a", the slash at 1 moves start to 2, and ".b" is refused. In "a//b" the middle segment is
    // empty and passes this test.
    for (std::size_t start = 0;;) {
        const auto slash = path.find('/', start);
        const auto segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment.starts_with('.')) return std::nullopt;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // The result can differ from the text passed in, so a caller that uses the path as a key has
    // to compare the two, as take does.
    return space::wire_path(*safe);
}

SeenMap load_seen(const fs::path& space_folder, std::string_view session_id) {
    const auto file = seen_file(space_folder, session_id);
    if (!file) return {};
    auto text = read_file(*file);
    if (!text) return {};
    auto value = parse_json(*text);
    if (!value || !value->is_object()) return {};
    SeenMap out;
    for (const auto& [path, digest] : value->items()) {
        // One value that is not text discards the whole map. With an empty map name_local names
        // the files on disk again, and apply_deletes removes no file, since none matches a seen
        // hash.
        if (!digest.is_string()) return {};
        out[path] = digest.get<std::string>();
    }
    return out;
}

Result<void> save_seen(const fs::path& space_folder, std::string_view session_id, const SeenMap& seen) {
    ordered_json out = ordered_json::object();
    for (const auto& [path, digest] : seen) out[path] = digest;
    const fs::path file = TRY(seen_file(space_folder, session_id));
    return write_whole(file, to_compact(out));
}

NamedMap named(const Store& store) {
    NamedMap out;
    for (const OpRef& op : store.list(k_row_prefix)) {
        // Rows without a value are passed over. The keys returned have the prefix cut off:
        // "_ownfiles/a/b.txt" becomes "a/b.txt".
        if (!op.value) continue;
        auto value = Named::parse(*op.value);
        if (value) out.emplace(op.key.substr(k_row_prefix.size()), std::move(*value));
    }
    return out;
}

Result<void> name_local(Store& store, const fs::path& space_folder, std::string_view session_id) {
    const fs::path files = TRY(root(space_folder, session_id));
    const auto walked = walk_own(files);
    SeenMap seen = load_seen(space_folder, session_id);
    const std::string writer = std::string(k_writer_prefix) + std::string(session_id);
    bool wrote = false;
    for (const auto& [path, hash] : walked) {
        auto it = seen.find(path);
        // A hash equal to the seen one means the content was already named here or came in through
        // take, so fetched files are not announced again as this device's changes.
        if (it != seen.end() && it->second == hash.hex) continue;
        // The row is written before the seen entry changes. If a later write fails, the map is not
        // saved, and the next call writes the same rows again instead of losing one.
        TRY(write_row(store, writer, path, Named{hash.hex, hash.bytes, false}));
        seen[path] = hash.hex;
        wrote = true;
    }
    // Collected first, because erasing from the map while the range loop runs over it would
    // invalidate the loop's iterator.
    std::vector<std::string> gone;
    for (const auto& [path, digest] : seen)
        if (!walked.contains(path)) gone.push_back(path);
    for (const auto& path : gone) {
        TRY(write_row(store, writer, path, Named{"", 0, true}));
        seen.erase(path);
        wrote = true;
    }
    if (wrote) TRY(save_seen(space_folder, session_id, seen));
    return {};
}

std::vector<std::string> want(const Store& store, const fs::path& space_folder, std::string_view session_id) {
    std::vector<std::string> out;
    const auto files = root(space_folder, session_id);
    if (!files) return out;
    for (const auto& [path, entry] : named(store)) {
        if (entry.del) continue;
        auto accepted = path_ok(path);
        if (!accepted) continue;
        auto digest = digest_of(*files / *accepted);
        // A missing file and a differing one are both wanted. The path goes out as the row spells
        // it, which is the form take looks up.
        if (!digest || *digest != entry.h) out.push_back(path);
    }
    return out;
}

Result<bool> take(const Store& store, const fs::path& space_folder, std::string_view session_id,
                  std::string_view path, ByteView bytes) {
    const NamedMap rows = named(store);
    auto entry = rows.find(std::string(path));
    // This refusal and the two below return false before anything on disk is touched.
    if (entry == rows.end() || entry->second.del) return false;
    auto accepted = path_ok(path);
    if (!accepted || *accepted != path) return false;
    const std::string digest = blake3_hex(bytes);
    // The bytes are held against the row as it stands now, so content fetched for a row that has
    // since changed is refused.
    if (digest != entry->second.h) return false;
    const fs::path files = TRY(root(space_folder, session_id));
    std::error_code ec;
    fs::create_directories(files, ec);
    if (ec) return fail(ErrorKind::io, "creating " + files.string() + ": " + ec.message());
    TRY(sync::write_beneath(files, *accepted, bytes));
    SeenMap seen = load_seen(space_folder, session_id);
    // Recorded after the write. The entry keeps name_local from naming the file again and lets
    // apply_deletes remove it later.
    seen[*accepted] = digest;
    TRY(save_seen(space_folder, session_id, seen));
    return true;
}

std::optional<Bytes> read_named(const Store& store, const fs::path& space_folder, std::string_view session_id,
                                std::string_view path) {
    const NamedMap rows = named(store);
    auto entry = rows.find(std::string(path));
    if (entry == rows.end() || entry->second.del) return std::nullopt;
    auto accepted = path_ok(path);
    const auto files = root(space_folder, session_id);
    if (!accepted || !files) return std::nullopt;
    auto text = read_file(*files / *accepted);
    if (!text) return std::nullopt;
    Bytes bytes = to_bytes(*text);
    // Hashing what was read keeps a local edit that is not yet named from being handed out as the
    // content the row promises.
    if (blake3_hex(bytes) != entry->second.h) return std::nullopt;
    return bytes;
}

Result<void> apply_deletes(const Store& store, const fs::path& space_folder, std::string_view session_id) {
    const fs::path files = TRY(root(space_folder, session_id));
    SeenMap seen = load_seen(space_folder, session_id);
    bool removed = false;
    for (const auto& [path, entry] : named(store)) {
        if (!entry.del) continue;
        auto accepted = path_ok(path);
        if (!accepted) continue;
        auto digest = digest_of(files / *accepted);
        if (!digest) {
            // With no file to remove, the seen entry still has to go, or name_local would write
            // another deletion row for the path. The erase stands left of the || so that it runs
            // even when removed is already true.
            removed = seen.erase(path) > 0 || removed;
            continue;
        }
        auto known = seen.find(path);
        // A file goes only while its content is what this device last named or took. If the map
        // says A and the disk holds B, the file stays, and name_local later names B because it
        // differs from A.
        if (known == seen.end() || known->second != *digest) continue;
        // A failed removal returns before the map is saved. Entries of files removed earlier in
        // the loop then remain on disk, and a later run drops them through the missing-digest case
        // above.
        TRY(sync::remove_beneath(files, *accepted));
        seen.erase(known);
        removed = true;
    }
    if (removed) TRY(save_seen(space_folder, session_id, seen));
    return {};
}

std::vector<fs::path> paths_on_disk(const fs::path& space_folder, std::string_view session_id) {
    std::vector<fs::path> out;
    const auto files = root(space_folder, session_id);
    if (!files) return out;
    std::vector<fs::path> stack{*files};
    while (!stack.empty()) {
        const fs::path dir = std::move(stack.back());
        stack.pop_back();
        // Unlike walk_own, this takes names that are not UTF-8 and names beginning with a dot, and
        // it hashes nothing.
        for (const auto& e : entries(dir, true)) {
            if (e.info.kind == FileKind::folder) stack.push_back(dir / e.name);
            else if (e.info.kind == FileKind::file) out.push_back(dir / e.name);
        }
    }
    return out;
}

}  // namespace tarnwick::store::ownfiles
