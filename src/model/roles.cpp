#include "model/roles.hpp"

namespace tarnwick::roles {

bool is_reserved(std::string_view key) {
    for (std::string_view prefix : k_reserved_prefixes)
        if (key.starts_with(prefix)) return true;
    return false;
}

}  // namespace tarnwick::roles
