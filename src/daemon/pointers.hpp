#pragma once
// The person's pointers as the daemon serves them: the public ones for
// visitors (through the door's POINTER and POINTERS verbs), the owner's
// removal, and the spaces a new pointer may lead to.
//
// Any thread. Lookups work on a copy of the person's record; the removal
// saves under the record's write lock and blocks on the disk.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/keeper.hpp"
#include "model/space.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// The shown form of a public pointer, by any spelling of its name.
std::optional<ordered_json> public_pointer(Daemon& d, std::string_view name);
// Every public pointer, folded name to shown form, by name.
ordered_json public_pointers(Daemon& d);
// Removes the pointer, saves `person.json`, tells the other devices and the
// owner's pages ("pointers"); "no such pointer" when there is none.
Result<void> drop_pointer(Daemon& d, std::string_view name);
// (address, name) of each own live space a pointer may lead to: not a
// copy of someone else's, not a chat, not the trial space; in the live
// map's order. Never fails.
Result<std::vector<std::pair<std::string, std::string>>> pointer_spaces(Daemon& d);

// The published links of a space kept here by name (`published_links`),
// from its live store when it is live, else the one on disk (none there:
// nothing published, no record key, no sessions).
json links_published_in(Daemon& d, std::string_view address, const space::Space& record);

// One space as the target search reads it: its published links by name
// (`published_links`).
struct LinkedSpace {
    std::string address;
    std::string name;
    json links;
};
// Whether a link text names something the space at the address publishes:
// the link text to keep, or a refusal.
using LinkCheck = std::function<Result<std::string>(std::string_view address, std::string_view url)>;
// What a pointer may lead to, space by space and by name within a space:
// {space, space_name, target, url} for each link the check takes. A link
// reached only by members is not offered; the text asked of the check is
// "#<address>[:<key>][/<path>]", a file's path percent-encoded segment by
// segment. A refused link is left out.
Result<json> pointer_targets_of(const std::vector<LinkedSpace>& spaces, const LinkCheck& check);
// The search over the own live spaces (`pointer_spaces`), with the
// live-link check; a space that cannot be looked up is left out.
Result<json> pointer_targets(Daemon& d);

// The pure parts: the public pointers of a record.
std::optional<ordered_json> public_pointer_of(const keeper::Keeper& record, std::string_view name);
ordered_json public_pointers_of(const keeper::Keeper& record);

}  // namespace tarnwick::daemon
