#pragma once
// Which frame sessions of a space several devices host, from its seat rows.

#include <set>
#include <string>

#include "store/store.hpp"

namespace tarnwick::multihost {

// The ids of the "seat/<id>" rows (no further "/") whose seat has an
// address and is marked multi-host.
std::set<std::string, std::less<>> multi_in(const store::Store& store);

}  // namespace tarnwick::multihost
