/*
 * Reads and rewrites a profile's small JSON file. Plain getters read leniently and treat a damaged
 * file as if it held nothing, while whatever writes first goes through the strict read, which
 * turns damage into an error and so keeps the file from being replaced. A change loads the whole
 * object, sets its key and writes everything back, so keys this code does not know survive.
 */
#include "vault/profile_file.hpp"

#include "util/encoding.hpp"
#include "util/files.hpp"
#include "util/random.hpp"
#include "vault/paths.hpp"

namespace tarnwick::vault {
namespace {

std::filesystem::path file_of(const std::filesystem::path& folder) { return folder / "profile.json"; }

// None when there is no file; the object when it reads; an error otherwise.
Result<std::optional<json>> read_profile(const std::filesystem::path& folder) {
    const auto path = file_of(folder);
    auto text = read_file(path);
    // Only a file that is truly absent gives none. A permission or disk error must not look the
    // same, or profile_id would write a new id over a file that still exists.
    if (!text && text.error().kind == ErrorKind::not_found) return std::optional<json>{};
    std::string why = text ? "not a JSON object" : text.error().message;
    if (text) {
        if (auto object = parse_profile(*text)) return object;
    }
    return fail(ErrorKind::corrupt, path.string() + " cannot be read (" + why +
                                        "); it holds the id that finds this profile's vault key in the keyring, "
                                        "so it is not replaced. Repair it or move it away by hand.");
}

Result<void> write_profile(const std::filesystem::path& folder, const json& object) {
    return write_private(file_of(folder), to_compact(object));
}

// For getters only: missing, unreadable and malformed all become none here, so the result cannot
// tell whether it is all right to write.
std::optional<json> lenient(const std::filesystem::path& folder) {
    auto read = read_profile(folder);
    if (!read || !*read) return std::nullopt;
    return std::move(**read);
}

// The object a flag or the identity is written into: the file's own, or a
// fresh one when there is none.
Result<json> object_to_change(const std::filesystem::path& folder) {
    auto read = TRY(read_profile(folder));
    if (read) return std::move(*read);
    // With no file yet, profile_id creates it and writes the new id first. The object returned
    // here repeats that id, so the caller's rewrite keeps it.
    auto id = profile_id(folder);
    return json{{"id", id ? *id : std::string()}, {"v", 1}};
}

}  // namespace

Result<void> write_private(const std::filesystem::path& path, std::string_view text) {
    std::string whole(text);
    whole.push_back('\n');
    WriteOptions options;
    options.mode = 0600;
    return write_whole(path, whole, options);
}

std::optional<json> parse_profile(std::string_view text) {
    auto parsed = parse_json(text);
    // Valid JSON of another kind, such as "[1]", gives none just like broken text.
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

Result<std::string> profile_id(const std::filesystem::path& folder) {
    auto read = TRY(read_profile(folder));
    if (read) {
        const auto id = read->find("id");
        // An empty id counts as missing here and is replaced, whereas kept_id returns it as it
        // stands.
        if (id != read->end() && id->is_string() && !id->get_ref<const std::string&>().empty())
            return id->get<std::string>();
    }
    // The folder may not exist yet on a first start, and the write below needs it.
    TRY(make_profile_folder(folder));
    // 16 random bytes become an id of 32 hex digits.
    std::array<std::uint8_t, 16> bytes{};
    random_fill(bytes);
    const std::string id = hex_encode(bytes);
    json object = read ? std::move(*read) : json::object();
    object["id"] = id;
    object["v"] = 1;
    // The id is returned only once it is on disk. Otherwise a key could be stored in the keyring
    // under an id that the next start does not know.
    TRY(write_profile(folder, object));
    return id;
}

std::optional<std::string> kept_id(const std::filesystem::path& folder) {
    const auto object = lenient(folder);
    if (!object) return std::nullopt;
    const auto id = object->find("id");
    if (id == object->end() || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
}

std::optional<std::string> profile_did(const std::filesystem::path& folder) {
    const auto object = lenient(folder);
    if (!object) return std::nullopt;
    const auto did = object->find("did");
    if (did == object->end() || !did->is_string()) return std::nullopt;
    const auto& text = did->get_ref<const std::string&>();
    if (text.size() < 8 || !text.starts_with("did:dht:")) return std::nullopt;
    return text;
}

Result<void> note_did(const std::filesystem::path& folder, std::string_view did) {
    // A missing or malformed identity compares unequal and goes on to the write. The comparison
    // reads leniently but the change reads strictly, so a damaged file ends in an error and not in
    // an overwrite.
    if (profile_did(folder) == did) return {};
    json object = TRY(object_to_change(folder));
    object["did"] = std::string(did);
    return write_profile(folder, object);
}

bool profile_flag(const std::filesystem::path& folder, std::string_view key) {
    const auto object = lenient(folder);
    if (!object) return false;
    const auto flag = object->find(key);
    return flag != object->end() && flag->is_boolean() && flag->get<bool>();
}

// Rewrites the file even when the flag already has this value.
Result<void> set_profile_flag(const std::filesystem::path& folder, std::string_view key, bool value) {
    json object = TRY(object_to_change(folder));
    object[std::string(key)] = value;
    return write_profile(folder, object);
}

}  // namespace tarnwick::vault
