#pragma once
// Public names: two names that differ only in letter case, dots or
// surrounding white space are the same name, so names are compared, stored
// and looked up folded; only some folded names are acceptable.

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::hail::person {

inline constexpr std::size_t k_name_min_chars = 4;
inline constexpr std::size_t k_name_max_chars = 50;

// Trims Unicode white space, drops every ".", then applies full Unicode
// lower-case mapping.
std::string fold_name(std::string_view shown);
// The reason a folded name is refused, or nothing when it is acceptable.
std::optional<std::string> name_problem(std::string_view folded);

}  // namespace tarnwick::hail::person
