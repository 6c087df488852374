// A daemon line on its way to the hosted arbiter's page, and the lexical
// containment test: a line that is not a start comes back unchanged; a
// start gains only "___bootUrl", "/boot/" + 32 hexadecimal characters +
// ".js", and registers its worker under that token and the next code id.
// After the line, the input's next two lines are a path and a folder:
// what is within a folder resolves under it, and resolving is idempotent.

#include "fuzz_util.hpp"
#include "util/json.hpp"
#include "web/arbiter_host.hpp"

namespace tarnwick::fuzz::target_hosted_intercept {

TARNWICK_FUZZ_TARGET(hosted_intercept) {
    using namespace tarnwick;
    using namespace tarnwick::web::arbiter_host;
    if (size > 64 * 1024) return -1;
    const std::string_view input = fuzz::text_of(data, size);
    const std::string_view line = input.substr(0, input.find('\n'));
    Hosted hosted;
    hosted.console = arbiter::Console{[](std::string_view) {}, [](std::string_view) {}};
    const std::string out = intercept(hosted, line);
    auto parsed = parse_json(line);
    const bool start = parsed && parsed->is_object() && parsed->contains("type") && (*parsed)["type"] == "start";
    if (!start) {
        fuzz::require(out == line, "hosted_intercept: a line that is not a start was changed");
        fuzz::require(hosted.regs.empty(), "hosted_intercept: a registration without a start");
    } else {
        auto stamped = parse_json(out);
        fuzz::require(stamped.has_value() && stamped->is_object(), "hosted_intercept: a start that is no object");
        const json boot = (*stamped)["___bootUrl"];
        fuzz::require(boot.is_string(), "hosted_intercept: no boot address");
        const std::string url = boot;
        fuzz::require(url.size() == 41 && url.starts_with("/boot/") && url.ends_with(".js") &&
                          url.find_first_not_of("0123456789abcdef", 6) == 38,
                      "hosted_intercept: a boot address of another form");
        stamped->erase("___bootUrl");
        parsed->erase("___bootUrl");
        fuzz::require(*stamped == *parsed, "hosted_intercept: a start changed beyond its boot address");
        fuzz::require(hosted.regs.size() == 1 && hosted.regs.count(url.substr(6, 32)) == 1 &&
                          hosted.codes.at("0") == url.substr(6, 32),
                      "hosted_intercept: the worker not registered under its token and id 0");
    }

    std::string_view rest = input.size() > line.size() ? input.substr(line.size() + 1) : std::string_view();
    const std::string_view path = rest.substr(0, rest.find('\n'));
    const std::string_view folder = rest.size() > path.size() ? rest.substr(path.size() + 1) : std::string_view();
    const std::filesystem::path p{std::string(path)}, f{std::string(folder)};
    fuzz::require(resolve(resolve(p)) == resolve(p), "hosted_intercept: resolving twice moved the path");
    if (within(p, f)) {
        const std::string rp = resolve(p).string(), rf = resolve(f).string();
        fuzz::require(rp.starts_with(rf), "hosted_intercept: a path within a folder that does not resolve under it");
        fuzz::require(rp.size() == rf.size() || rf.ends_with('/') || rp[rf.size()] == '/',
                      "hosted_intercept: a folder matched by a name's prefix");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_hosted_intercept
