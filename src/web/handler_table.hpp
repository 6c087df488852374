#pragma once
// A handler file's ways, by the names the route tables give them. The site
// binds each row's name through these tables; a name no table holds is a
// defect of ours and answers 500.

#include <span>
#include <string_view>

#include "web/router.hpp"

namespace tarnwick::web {

class Site;

struct NamedHandler {
    std::string_view name;
    Handler (*make)(const Site& site);
};

using HandlerTable = std::span<const NamedHandler>;

}  // namespace tarnwick::web
