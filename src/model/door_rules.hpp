#pragma once
// The door's rule table: which caller may use which verb on which path, and
// with what status and words a caller who may not is turned away. The door's
// gate looks the first fitting rule up (`rule_for`) and tests the caller
// against it (`Rule::admits`) before any handler runs.
//
// The table is static data compiled in, never changed at run time. Both
// operations are pure, allocate nothing, take no lock and may run on any
// number of threads at once.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "model/roles.hpp"
#include "model/verbs.hpp"

namespace tarnwick::policy {

// The rule-only names the gate uses in place of a row verb: "KV.ROW" for a
// write of a reserved row key, "KV.CHAT" for a write of a chat row that
// names its author (the first when both apply).
inline constexpr std::string_view k_row_rule = "KV.ROW";
inline constexpr std::string_view k_chat_rule = "KV.CHAT";

// Who a rule lets through.
enum class Who : std::uint8_t {
    anyone,
    signed_in,      // the request's session names who the caller is
    member,         // any roster entry
    editor,         // collaborator or above
    manager,        // admin or owner
    keeper_only,    // owner; the gate adds its own test for page-only rules
    owner,          // owner
    device_keeper,  // on a copy kept here for someone else: who keeps this device; else owner
    frame_runner,   // on such a copy: who keeps this device; else collaborator or above
};

// What the gate knows of the caller.
struct Caller {
    std::optional<roles::Member> member;  // the caller's roster entry, if any
    // None for one of this device's own spaces; for a copy kept here for
    // someone else, whether the caller acts as the owner of this device.
    std::optional<bool> keeps_device;
    bool signed_in = false;
};

// A refusal's status and words (the words may be empty: still a refusal).
struct Refusal {
    std::uint16_t status = 0;
    std::string_view message;
    bool operator==(const Refusal&) const = default;
};

// What a frame's own request from a frame that does not draw the space gets
// from a page-only rule.
inline constexpr Refusal k_not_the_page{403, "only the page that draws a space manages it"};

struct Rule {
    std::string_view verb;  // empty: any of GET, PUT, POST, PATCH and DELETE
    std::string_view path;  // empty: any path; "/x*" and "/x/*" are stems
    std::uint16_t status = 403;
    std::string_view message;
    Who who = Who::anyone;
    bool in_space = false;   // the space's access tier applies (the gate's work)
    bool page_only = false;  // a frame's own request must come from the frame that draws the space

    // Nothing when the caller may go on, else the refusal. `page` is none
    // for a request that is not a frame's own, else whether that frame draws
    // the space.
    std::optional<Refusal> admits(const Caller& caller, std::optional<bool> page) const;
};

inline constexpr std::size_t k_rule_count = 93;
// The table, in order: the first fitting rule wins.
std::span<const Rule, k_rule_count> rules();

// The verb text the gate looks a request's rule up by: "KV.ROW" for a
// KV.PUT, KV.DEL or KV.ADD of a reserved key; else "KV.CHAT" for a KV.PUT or
// KV.DEL of a row that names its author on a chat table's shelf (`table`:
// the table the request's shelf holds, none for the space's own rows); else
// the verb's name.
std::string_view rule_verb(Verb verb, std::string_view key, std::optional<std::string_view> table);

// The first rule whose verb and path fit, or null. The path is cut at its
// first "?" and an empty path counts as "/"; the verb compares byte for
// byte, and a rule with an empty verb fits only the five HTTP methods.
const Rule* rule_for(std::string_view verb, std::string_view path);

}  // namespace tarnwick::policy
