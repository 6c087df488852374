#pragma once
// The frame API reference: two Markdown texts compiled into the program
// (assets/reference/), the one frame authors and agents read and the rest
// that only layouts, the person's own frames and browser hosts need. The
// same bytes for every caller, valid for the life of the process.

#include <string_view>

#include "util/json.hpp"

namespace tarnwick::reference {

// The main text: the four nouns, the enforced rules, the page library, the
// backend's `ctx`, `frame.json` and the theme.
std::string_view api();
// The rest.
std::string_view more();
// {"api": api(), "more": more()}, in that order.
ordered_json texts();

}  // namespace tarnwick::reference
