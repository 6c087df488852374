/*
 * Lists, sets and drops the person's named pointers, which live in the daemon's keeper record.
 * Setting does the most: the name, the body and the name rule are checked first, then the daemon
 * resolves the target, the texts are trimmed, the record is saved and the change is told. A
 * failure at one step answers at once, and nothing is stored before the save.
 */
#include "web/owner_pointers.hpp"

#include <utility>

#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/live_links.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/pointers.hpp"
#include "door/line.hpp"
#include "substrate/names.hpp"
#include "util/utf8.hpp"
#include "web/body.hpp"
#include "web/owner_answers.hpp"
#include "web/owner_err.hpp"
#include "web/path_rules.hpp"

namespace tarnwick::web {
namespace {

// Counted in UTF-8 characters, not bytes, so the stored text can be longer than 300 bytes.
constexpr std::size_t k_pointer_text_chars = 300;

// Keys in byte order, names in byte order.
json pointer_map(const keeper::Keeper& record) {
    json out = json::object();
    for (const auto& [name, pointer] : record.pointers) out[name] = json(pointer.serialize());
    return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Trimmed of white space at both ends, then its first 300 characters.
std::string pointer_text(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    // `at` is a byte offset and `chars` the count. Each turn steps over one leading byte and the
    // continuation bytes after it (those of the form 10xxxxxx), so the cut never splits a
    // character. For 301 two-byte letters, 602 bytes in all, it stops at byte 600. The trim comes
    // first, so leading blanks do not use up the count.
    std::size_t at = 0;
    for (std::size_t chars = 0; at < text.size() && chars < k_pointer_text_chars; ++chars) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return std::string(text.substr(0, at));
}

}  // namespace

void owner_pointers(const Site& site, Respond respond) {
    on_daemon(site, std::move(respond), [](daemon::Daemon& d) {
        json out = json::object();
        out["pointers"] = pointer_map(d.keeper());
        out["site"] = "";
        return json_200(out);
    });
}

void owner_pointer_targets(const Site& site, Respond respond) {
    on_daemon(site, std::move(respond), [](daemon::Daemon& d) {
        // Unlike the list above, this one can fail, and the daemon's error is passed on.
        auto targets = daemon::pointer_targets(d);
        return targets ? json_200(*targets) : owner_err(std::move(targets.error()));
    });
}

void owner_set_pointer(const Site& site, Request&& request, std::string raw_name, Respond respond) {
    auto decoded = door::percent_decode(raw_name);
    if (!decoded) return respond(text(400, std::string(k_bad_escape)));
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto pointer = keeper::Pointer::deserialize(*body);
    // JSON that parses but does not make a pointer is a 422, apart from the answer `json_body`
    // gives for a body it cannot read.
    if (!pointer) return respond(text(422, pointer.error().message));
    // The folded form is what gets checked, stored and sent back. Names that fold alike therefore
    // share one pointer, and setting the second replaces the first.
    const std::string folded = hail::person::fold_name(*decoded);
    if (auto problem = hail::person::name_problem(folded))
        return respond(owner_err(Error{ErrorKind::invalid, *problem}));
    on_daemon(site, std::move(respond), [folded, pointer = std::move(*pointer)](daemon::Daemon& d) mutable {
        // The check returns the address to store, which takes the place of the one the client
        // sent. It runs before the edit, so a refused target leaves the record as it was.
        auto url = daemon::livelink_target(d, pointer.space, pointer.url);
        if (!url) return owner_err(std::move(url.error()));
        pointer.url = std::move(*url);
        pointer.title = pointer_text(pointer.title);
        pointer.description = pointer_text(pointer.description);
        // Assigning by key both adds a new pointer and overwrites an old one of that name.
        auto saved = daemon::edit_keeper(d, [&](keeper::Keeper& record) { record.pointers[folded] = pointer; });
        if (!saved) return owner_err(std::move(saved.error()));
        // Told only after the save has succeeded, so listeners are not sent to look for a change
        // that was not kept.
        daemon::changed(d, "pointers");
        json out = json::object();
        out["name"] = folded;
        // Read again after the edit, so the map in the answer includes the pointer just set.
        out["pointers"] = pointer_map(d.keeper());
        return json_200(out);
    });
}

void owner_drop_pointer(const Site& site, std::string raw_name, Respond respond) {
    auto decoded = door::percent_decode(raw_name);
    if (!decoded) return respond(text(400, std::string(k_bad_escape)));
    on_daemon(site, std::move(respond), [name = std::move(*decoded)](daemon::Daemon& d) {
        auto dropped = daemon::drop_pointer(d, name);
        return dropped ? Response{204, {}, {}} : owner_err(std::move(dropped.error()));
    });
}

// The handlers copy the name out of the route parameters into a string, because the work goes on
// in a closure. They keep the Site by address, so it must outlive them.
HandlerTable owner_pointers_handlers() {
    static constexpr NamedHandler k_ways[] = {
        {"owner_pointers",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) { owner_pointers(*s, std::move(respond)); };
         }},
        {"owner_pointer_targets",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) { owner_pointer_targets(*s, std::move(respond)); };
         }},
        {"owner_set_pointer",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&& p, Respond respond) {
                 std::string name(param(p, "name").value_or(""));
                 owner_set_pointer(*s, std::move(r), std::move(name), std::move(respond));
             };
         }},
        {"owner_drop_pointer",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 owner_drop_pointer(*s, std::string(param(p, "name").value_or("")), std::move(respond));
             };
         }},
    };
    return k_ways;
}

}  // namespace tarnwick::web
