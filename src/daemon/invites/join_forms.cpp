/*
 * Builds the plain data that a join writes, from the arguments alone: the caller reads the stored
 * list and the clock, holds whatever lock it needs, and does the saving. Since nothing is stored
 * here, an error from `with_joined` reaches the caller before it has a list to write, and the list
 * already kept stays as it was.
 */
#include "daemon/invites/join_forms.hpp"

#include "util/utf8.hpp"

namespace tarnwick::daemon {

std::string copy_name(std::optional<std::string_view> name, std::string_view address) {
    std::string out(name ? trim_ascii_space(*name) : std::string_view());
    if (out.empty()) out = std::string(address.substr(0, 8));
    return out;
}

void make_joined_copy(space::Space& record, const CopyAsked& asked, std::uint64_t joined_s) {
    record.chat = asked.chat;
    record.with = asked.with;
    space::Replica replica;
    replica.address = asked.address;
    replica.joined = joined_s;
    replica.door = asked.door;
    replica.tier = space::Tier::members;
    replica.role = roles::Role::viewer;
    replica.paused = asked.paused;
    record.replica = std::move(replica);
}

Result<json> with_joined(std::optional<std::string_view> stored, std::string_view address, std::string_view key_hex) {
    json list = json::object();
    if (stored) {
        auto parsed = parse_json_strict(*stored);
        if (!parsed) return std::unexpected(parsed.error());
        if (!parsed->is_object()) return fail(ErrorKind::corrupt, "the vault's list of joined spaces is not an object");
        // One entry of a wrong type refuses the whole list, so a damaged list is not written back
        // with a new key in it.
        for (const auto& [name, value] : parsed->items())
            if (!value.is_string())
                return fail(ErrorKind::corrupt, "the vault's list of joined spaces holds a key that is not text: " + name);
        list = std::move(*parsed);
    }
    list[std::string(address)] = std::string(key_hex);
    return list;
}

}  // namespace tarnwick::daemon
