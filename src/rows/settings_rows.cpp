/*
 * Collects the values present under k_setting_rows into one Settings, passing over rows without a
 * value.
 */
#include "rows/settings_rows.hpp"

namespace tarnwick::space {

Settings settings_in(const store::Store& store) {
    Settings out;
    for (const std::string_view key : k_setting_rows)
        if (const auto op = store.get(key); op && op->value) out.take(key, *op->value);
    return out;
}

}  // namespace tarnwick::space
