#pragma once
// A space's settings read from its "settings/*" rows: each of the nine
// settings rows' current value, taken when it passes its check, so that a
// value another device wrote wrong leaves the record's own value standing.
// The caller applies them with `Space::take_settings` and saves the record
// when that reports a change. Reads the store the caller holds locked;
// never fails.

#include "model/settings.hpp"
#include "store/store.hpp"

namespace tarnwick::space {

Settings settings_in(const store::Store& store);

}  // namespace tarnwick::space
