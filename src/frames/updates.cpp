#include "frames/updates.hpp"

#include <functional>

#include "frames/fingerprint.hpp"
#include "frames/manifest.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace tarnwick::updates {
namespace fs = std::filesystem;
namespace {

// The person's frame.json as an object in its own member order, so that a
// mark moves nothing else about.
Result<ordered_json> read_marks(const fs::path& folder) {
    auto bytes = read_file(folder / "frame.json");
    if (!bytes) {
        if (bytes.error().kind == ErrorKind::not_found) return ordered_json::object();
        return std::unexpected(bytes.error());
    }
    if (auto problem = json_text_problem(*bytes); !problem.empty())
        return fail(ErrorKind::invalid, "frame.json: " + problem);
    ordered_json value = ordered_json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (value.is_discarded()) return fail(ErrorKind::invalid, "frame.json: invalid JSON");
    if (!value.is_object()) return fail(ErrorKind::invalid, "frame.json is not a JSON object");
    return value;
}

Result<void> rewrite_marks(const fs::path& folder, const std::function<void(ordered_json&)>& change) {
    ordered_json value = TRY(read_marks(folder));
    change(value);
    return write_whole(folder / "frame.json", to_pretty(value) + "\n");
}

}  // namespace

std::string version_of(const fs::path& folder) {
    std::string stamped = manifest::declared(folder, "modified_at");
    if (!trim_unicode_space(stamped).empty()) return stamped;
    return fingerprint(folder);
}

Result<void> stamp(const fs::path& folder, std::string_view source, std::string_view item, std::string_view version) {
    // Taken before the marks change; the marks do not count in it anyway.
    const std::string hash = fingerprint(folder);
    return rewrite_marks(folder, [&](ordered_json& value) {
        value["catalog_source"] = std::string(source);
        value["catalog_item_id"] = std::string(item);
        value["catalog_version"] = std::string(version);
        value["installed_hash"] = hash;
        value.erase("modified_by_user");
    });
}

Result<void> mark_forked(const fs::path& folder, std::string_view from) {
    return rewrite_marks(folder, [&](ordered_json& value) {
        value["forked_from"] = std::string(from);
        value["modified_by_user"] = true;
    });
}

Result<void> mark_mine(const fs::path& folder) {
    return rewrite_marks(folder, [](ordered_json& value) { value["modified_by_user"] = true; });
}

}  // namespace tarnwick::updates
