// The local router's path matching and the grants' path rules, over raw
// request paths: the search picks at most one route and hands back
// parameters that are parts of the path; a path that does not decode is
// listed, so that only the `local` grant is ever allowed it.

#include "fuzz_util.hpp"
#include "web/path_rules.hpp"
#include "web/router.hpp"

namespace tarnwick::fuzz::target_web_paths {

namespace {

tarnwick::web::Router& router() {
    static tarnwick::web::Router made = [] {
        tarnwick::web::Router r;
        const auto none = [](tarnwick::web::Request&&, tarnwick::web::Params&&, tarnwick::web::Respond) {};
        for (const char* pattern :
             {"/", "/owner/", "/owner/{*path}", "/owner/api/spaces/{address}", "/owner/api/spaces/{address}/online",
              "/owner/api/spaces/{address}/{action}", "/owner/api/spaces/{address}/files/{*path}", "/v/a/",
              "/code/{id}/{*path}", "/r/{address}"})
            r.add(pattern, "GET", "h", none);
        return r;
    }();
    return made;
}

}  // namespace

TARNWICK_FUZZ_TARGET(web_paths) {
    using namespace tarnwick;
    const std::string_view path = fuzz::text_of(data, size);
    const web::Found found = router().find("GET", path);
    for (const auto& [name, value] : found.params)
        fuzz::require(path.find(value) != std::string_view::npos, "a parameter is a part of the path");
    const bool decodes = web::decoded_segments(path).has_value();
    if (!decodes) fuzz::require(web::listed({}, path), "a path that does not decode is listed");
    daemon::Principal someone;
    someone.grant = daemon::Grant::manage;
    if (!decodes) fuzz::require(!web::allows(someone, "GET", path), "never allowed beyond local");
    someone.grant = daemon::Grant::home;
    (void)web::allows(someone, "POST", path);
    return 0;
}

}  // namespace tarnwick::fuzz::target_web_paths
