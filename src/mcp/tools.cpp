// The tools: the dispatch by exact name, the retired names, and the tools
// that look at spaces and change what a space holds or whether it is online
// (the rest are in work.cpp).

#include "mcp/agent.hpp"

namespace tarnwick::mcp {
namespace {

// The sentence is what the agent gets to read: Agent::handle puts it into a result marked
// `isError`, so it should say what to do next.
std::unexpected<std::string> refuse(std::string sentence) { return std::unexpected(std::move(sentence)); }

}  // namespace

// A refusal from any tool is returned unchanged. The names listed in k_tools each need a branch
// here, and the last line answers whatever matched none, so new branches go above it.
Outcome Agent::call(std::string_view name, const json& arguments) {
    if (name == "list_spaces") return list_spaces();
    if (name == "status") {
        // Tested first because get<std::string>() throws on a value that is not a string, and
        // nothing here catches that.
        if (!text_arg(arguments, "space")) return refuse("space is required");
        const json found = TRY(space(member(arguments, "space").get<std::string>()));
        return status(found);
    }
    if (name == "make_space") return make_space(arguments);
    if (name == "online") return online(arguments);
    if (name == "ask_access") return ask(arguments);
    // Both tools share one body; the flag says whether the space copies the source or only links
    // to it.
    if (name == "add_folder") return add_entry(arguments, true);
    if (name == "connect_storage") return add_entry(arguments, false);
    if (name == "write_file") return write_file(arguments);
    if (name == "read_table") return read_table(arguments);
    if (name == "write_rows") return write_rows(arguments);
    if (name == "add_frame") return add_frame(arguments);
    if (name == "adopt_frame") return adopt_frame(arguments);
    if (name == "make_frame") return make_frame(arguments);
    if (name == "reload") return reload(arguments);
    // "publish_page" still works as a second name, though the tool list does not announce it.
    if (name == "show_page" || name == "publish_page") return show_page(arguments);
    if (name == "look_frame") return look_frame(arguments);
    if (name == "check_page") return check_page(arguments);
    if (name == "link" || name == "logs")
        return refuse(std::string(name) +
                      " went in v2: status answers a space's links and each frame's last log lines");
    if (name == "catalog" || name == "fetch_reference")
        return refuse(std::string(name) +
                      " went in v2: read tarnwick://examples, or the frame the person names, with your own file tools");
    return refuse("no tool called " + std::string(name) + ": tools/list says what there is");
}

Outcome Agent::list_spaces() {
    json listed = TRY(api("GET", "spaces"));
    // An answer that is no array counts as no spaces, so the loop below does not run and the list
    // comes out empty.
    if (!listed.is_array()) listed = json::array();
    const json me = TRY(api("GET", "me"));
    const json work = member(me, "ai_work");
    // Comparing with json(true) accepts only the boolean true and gives false for null or text,
    // where get<bool>() would throw.
    const bool on = member(work, "on") == json(true);
    json spaces = json::array();
    for (const json& item : listed) {
        // One space that `brief` cannot describe fails the whole call; no partial list is
        // returned.
        json one = TRY(brief(item, false));
        // Only the matching space gets the key; the others lack it rather than carry false.
        if (on && one["address"] == member(work, "space")) one["default"] = true;
        spaces.push_back(std::move(one));
    }
    return json{{"ai_work", work}, {"spaces", std::move(spaces)}};
}

Outcome Agent::make_space(const json& arguments) {
    const auto name = text_arg(arguments, "name");
    if (!name) return refuse("name is required");
    const json made = TRY(api("POST", "spaces", json{{"name", *name}}));
    json out = TRY(status(made));
    // `open_here` repeats the local link out of the status just built, under the name
    // k_instructions tells the agent to hand to the person.
    out["open_here"] = member(member(out, "links"), "local");
    return out;
}

Outcome Agent::online(const json& arguments) {
    // Refused before anything is sent, so a call that carries a tier leaves the space as it was.
    if (!member(arguments, "tier").is_null())
        return refuse("tier went in v2: who can reach a space is the person's to say — ask_access asks them");
    const json address = TRY(addr(arguments));
    const json& given = member(arguments, "on");
    // Anything but a boolean counts as true, so a call that names only the space brings it online.
    const bool on = given.is_boolean() ? given.get<bool>() : true;
    TRY(api("POST", "spaces/" + segment(address.get<std::string>()) + "/online", json{{"on", on}}));
    // Fetched again after the change, so the answer reports the state the space is now in and not
    // the one asked for.
    const json found = TRY(space(address.get<std::string>()));
    json out = json::object();
    out["address"] = member(found, "address");
    out["online"] = member(found, "online");
    out["open"] = member(found, "open");
    out["tier"] = member(found, "tier");
    json linked = TRY(links(found));
    out["links"] = std::move(linked);
    return out;
}

Outcome Agent::ask(const json& arguments) {
    // The space is resolved first, so a refusal from `addr` is answered before the tier is looked
    // at.
    const json address = TRY(addr(arguments));
    const auto tier = text_arg(arguments, "tier");
    if (!tier) return refuse("tier (open or members) is required");
    const json pending = TRY(ask_access(address.get<std::string>(), *tier));
    return json{{"address", address}, {"tier", *tier}, {"pending", pending}};
}

// The tools name their source differently, "path" for a copy and "source" for a link, but the
// request body uses "path" for both. connect_storage with source "/photos" and no name sends
// {"kind": "link", "path": "/photos", "name": null}.
Outcome Agent::add_entry(const json& arguments, bool copy) {
    const json found = TRY(work_space(arguments));
    const char* key = copy ? "path" : "source";
    const auto source = text_arg(arguments, key);
    // Names the key of the tool that was called, so the agent sees the argument it left out.
    if (!source) return refuse(std::string(key) + " is required");
    const auto name = text_arg(arguments, "name");
    const json body{{"kind", copy ? "copy" : "link"}, {"path", *source}, {"name", name ? json(*name) : json()}};
    const json changed =
        TRY(api("POST", "spaces/" + segment(text_of(member(found, "address"))) + "/entries", body));
    return brief(changed, false);
}

}  // namespace tarnwick::mcp
