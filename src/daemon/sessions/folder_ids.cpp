/*
 * Derives the stem of a session id from the last piece of a wire path, and compares runtime text
 * with a runtime, keeping no state.
 */
#include "daemon/sessions/folder_ids.hpp"

#include "model/folder_names.hpp"

namespace tarnwick::daemon {

std::string folder_session_name(std::string_view wire) {
    const auto slash = wire.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? wire : wire.substr(slash + 1);
    std::string name = remix::safe_folder_name(last);
    // The name holds only a-z, 0-9 and _ here, so cutting at 64 bytes cannot split a character.
    if (name.size() > k_folder_name_chars) name.resize(k_folder_name_chars);
    return name;
}

std::string folder_id_stem(std::string_view wire) {
    std::string name = folder_session_name(wire);
    return name.empty() ? std::string("site") : name;
}

bool runtime_says(const std::optional<std::string>& text, space::Runtime runtime) {
    const auto named = space::runtime_named(text.value_or(""));
    return named && *named == runtime;
}

}  // namespace tarnwick::daemon
