/*
 * Reads a look from a JSON object or a two-text array, clamps a preview's minutes and checks the
 * size of a copy. `parse` runs the strict JSON reader and hands its value to `from_value`, so
 * looks given as text and as values pass the same checks.
 */
#include "model/looks.hpp"

namespace tarnwick::space {
namespace {

Result<std::string> text_member(const json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end()) return fail(ErrorKind::invalid, "missing field `" + std::string(key) + "`");
    if (!it->is_string()) return fail(ErrorKind::invalid, "invalid type: `" + std::string(key) + "` is not text");
    return it->get<std::string>();
}

}  // namespace

Result<LookData> LookData::from_value(const json& value) {
    if (value.is_array()) {
        // The size is tested before the items, because indexing a const JSON array past its end is
        // undefined.
        if (value.size() != 2 || !value[0].is_string() || !value[1].is_string())
            return fail(ErrorKind::invalid, "a look is an array of two texts: the space and the path");
        return LookData{value[0].get<std::string>(), value[1].get<std::string>()};
    }
    if (!value.is_object()) return fail(ErrorKind::invalid, "invalid type: a look is an object");
    LookData out;
    out.space = TRY(text_member(value, "space"));
    out.path = TRY(text_member(value, "path"));
    return out;
}

Result<LookData> LookData::parse(std::string_view text) {
    const json value = TRY(parse_json_strict(text));
    return from_value(value);
}

std::uint32_t preview_minutes(std::optional<std::uint64_t> asked) {
    if (!asked) return 0;
    if (*asked < k_preview_minutes_min) return k_preview_minutes_min;
    if (*asked > k_preview_minutes_max) return k_preview_minutes_max;
    // The narrowing loses nothing, as the value now lies within 1 to 60: 0 has become 1, 75 has
    // become 60, and 45 comes through as it is.
    return static_cast<std::uint32_t>(*asked);
}

Result<void> look_within(std::string_view wire_path, std::size_t files, std::uint64_t bytes) {
    if (files <= k_look_files_max && bytes <= k_look_bytes_max) return {};
    // The byte bound is turned back into megabytes for the sentence: 20,971,520 / 1,048,576 is
    // exactly 20.
    return fail(ErrorKind::invalid, std::string(wire_path) + " is too big to try a frame on a copy of: at most " +
                                        std::to_string(k_look_files_max) + " files and " +
                                        std::to_string(k_look_bytes_max / (1024 * 1024)) + " MB");
}

}  // namespace tarnwick::space
