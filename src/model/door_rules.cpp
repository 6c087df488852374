/*
 * Keeps the rule table and answers from it in three steps. `rule_verb` may first replace a row
 * write's name with a rule-only one, `rule_for` then scans the table from the top for a fit, and
 * `Rule::admits` tests the caller against the row it found. The order of rows carries meaning: a
 * narrow row has to stand above a wider one that also fits. Rule 59 fits the five HTTP methods on
 * any path, so the path rules 37 to 58 work only because they come before it. `in_space` is stored
 * here but read by none of these functions.
 */
#include "model/door_rules.hpp"

#include "model/row_auth.hpp"

namespace tarnwick::policy {
namespace {

// Columns: verb, path, status, message, who, in_space, page_only. The
// comment is the rule's place, which the tests and the notes refer to.
constexpr std::array<Rule, k_rule_count> k_rules = {{
    {"HELLO", "", 403, "", Who::anyone, false, false},  // 0
    {"DEVICE.CLAIM", "", 401, "sign in first: a device is claimed by its key, not its link", Who::signed_in, false, false},  // 1
    {"PRESENCE", "", 404, "", Who::signed_in, false, false},  // 2
    {"INVITE.REDEEM", "", 403, "say who you are before spending an invitation", Who::signed_in, false, false},  // 3
    {"INVITE.LEAVE", "", 401, "say who you are before leaving an invitation", Who::signed_in, false, false},  // 4
    {"INVITE.PEEK", "", 403, "", Who::anyone, false, false},  // 5
    {"POINTER", "", 404, "", Who::anyone, false, false},  // 6
    {"POINTERS", "", 404, "", Who::anyone, false, false},  // 7
    {"INVITE.ACCEPT", "", 401, "say who you are before taking up an offer", Who::signed_in, false, false},  // 8
    {"INVITE.TAKE", "", 403, "an invitation is taken up by the account it is for", Who::keeper_only, true, false},  // 9
    {"INVITE.TAKEN", "", 403, "an invitation is taken up by the account it is for", Who::keeper_only, true, false},  // 10
    {"INVITE.WAIT", "", 401, "say who you are before waiting on a live invite", Who::signed_in, false, false},  // 11
    {"FOLLOWED", "", 401, "say who you are before asking", Who::signed_in, false, false},  // 12
    {"KNOCK", "", 401, "say who you are before knocking", Who::signed_in, false, false},  // 13
    {"MAIL.LEAVE", "", 401, "say who you are before leaving mail", Who::signed_in, false, false},  // 14
    {"CHAT.PUT", "", 401, "say who you are before sending", Who::signed_in, false, false},  // 15
    {"CHAT.SYNC", "", 401, "say who you are before asking", Who::signed_in, false, false},  // 16
    {"JOIN.ASK", "", 401, "say who you are before asking to join", Who::signed_in, false, false},  // 17
    {"INVITE.NEW", "", 403, "inviting people to a space takes the manager role", Who::manager, true, false},  // 18
    {"CAP.CURRENT", "", 403, "members only", Who::member, true, false},  // 19
    {"OWNER", "", 403, "only the keeper manages their own device", Who::device_keeper, true, false},  // 20
    {"KEY.CURRENT", "", 404, "the space's signing key is its Owners' alone", Who::owner, true, false},  // 21
    {"SEAT", "", 403, "a frame is seated by whoever may run one", Who::editor, true, false},  // 22
    {"LIBRARY", "", 403, "a library is its owner's", Who::owner, true, false},  // 23
    {"KEY.DATA", "", 404, "no key here for that device", Who::owner, true, false},  // 24
    {"KEY.RESTARTING", "", 404, "no key here for that device", Who::owner, true, false},  // 25
    {"SYNC.NUDGE", "", 403, "replication is for members of this space", Who::member, true, false},  // 26
    {"SYNC.LEVEL", "", 403, "replication is for members of this space", Who::member, true, false},  // 27
    {"DOOR.BACK", "", 403, "a connection is offered by the device that hailed it", Who::anyone, false, false},  // 28
    {"HAIL.BACK", "", 403, "a hail back is asked by a device this space names", Who::anyone, false, false},  // 29
    {"PUSH", "", 403, "a push is for members of this space", Who::member, true, false},  // 30
    {"PUSH.FWD", "", 403, "a push is passed on by members' devices", Who::member, true, false},  // 31
    {"PAGE.ERROR", "", 403, "a frame's log is written by members of this space", Who::member, true, false},  // 32
    {"HERE.WATCH", "", 403, "who is here is for members of this space", Who::member, true, false},  // 33
    {"SYNC", "", 403, "replication is for members of this space", Who::member, true, false},  // 34
    {"OWN.FILE", "", 403, "a session's own files are its person's devices'", Who::member, true, false},  // 35
    {"OWN.PUT", "", 403, "a session's own files are its person's devices'", Who::member, true, false},  // 36
    {"", "/pick*", 403, "choosing from this computer is the keeper's", Who::keeper_only, true, true},  // 37
    {"", "/link", 403, "choosing from this computer is the keeper's", Who::keeper_only, true, true},  // 38
    {"", "/copy", 403, "choosing from this computer is the keeper's", Who::keeper_only, true, true},  // 39
    {"", "/relink", 403, "choosing from this computer is the keeper's", Who::keeper_only, true, true},  // 40
    {"", "/reveal", 403, "choosing from this computer is the keeper's", Who::keeper_only, true, true},  // 41
    {"POST", "/frames", 403, "a folder is set running on your own device, by the person whose device it is", Who::device_keeper, true, true},  // 42
    {"DELETE", "/frames/*", 403, "only the keeper takes a frame out of the space", Who::device_keeper, true, true},  // 43
    {"FRAME.OPEN", "", 403, "what a frame opens here is chosen by whoever may run it", Who::frame_runner, true, true},  // 44
    {"SESSION.RUN", "", 403, "a frame of yours is run here by whoever may run frames here", Who::device_keeper, true, false},  // 45
    {"DELETE", "/", 403, "only the keeper takes a frame out of the space", Who::device_keeper, true, false},  // 46
    {"SNAPSHOTS", "", 403, "a snapshot is taken by whoever keeps this copy", Who::device_keeper, true, true},  // 47
    {"SNAPSHOT.TAKE", "", 403, "a snapshot is taken by whoever keeps this copy", Who::device_keeper, true, true},  // 48
    {"SNAPSHOT.RESTORE", "", 403, "a snapshot is taken by whoever keeps this copy", Who::device_keeper, true, true},  // 49
    {"SNAPSHOT.DROP", "", 403, "a snapshot is taken by whoever keeps this copy", Who::device_keeper, true, true},  // 50
    {"SNAPSHOT.VERSIONS", "", 403, "a snapshot is taken by whoever keeps this copy", Who::device_keeper, true, true},  // 51
    {"LIVE.OPEN", "", 403, "a live link is opened by whoever keeps this copy", Who::device_keeper, true, true},  // 52
    {"LIVE.KEEP", "", 403, "a live link is opened by whoever keeps this copy", Who::device_keeper, true, true},  // 53
    {"LIVE.CLOSE", "", 403, "a live link is opened by whoever keeps this copy", Who::device_keeper, true, true},  // 54
    {"GET", "", 403, "", Who::anyone, true, false},  // 55
    {"PUT.PART", "/files*", 403, "changing what this space holds takes the editor role", Who::editor, true, false},  // 56
    {"", "/files*", 403, "changing what this space holds takes the editor role", Who::editor, true, false},  // 57
    {"POST", "/move", 403, "changing what this space holds takes the editor role", Who::editor, true, false},  // 58
    {"", "", 403, "", Who::anyone, true, false},  // 59
    {"KV.ROW", "", 403, "members and settings are written by a signed-in author", Who::signed_in, true, false},  // 60
    {"KV.CHAT", "", 403, "a chat is written by its members", Who::member, true, false},  // 61
    {"KV.PUT", "", 403, "your role here does not include writing", Who::editor, true, false},  // 62
    {"KV.DEL", "", 403, "your role here does not include writing", Who::editor, true, false},  // 63
    {"KV.ADD", "", 403, "your role here does not include writing", Who::editor, true, false},  // 64
    {"KV.GET", "", 403, "", Who::anyone, true, false},  // 65
    {"KV.LIST", "", 403, "", Who::anyone, true, false},  // 66
    {"KV.QUERY", "", 403, "", Who::anyone, true, false},  // 67
    {"KV.WATCH", "", 403, "", Who::anyone, true, false},  // 68
    {"ME", "", 403, "", Who::anyone, true, false},  // 69
    {"SPACE", "", 403, "", Who::anyone, true, false},  // 70
    {"TREE", "", 403, "", Who::anyone, true, false},  // 71
    {"TOOLS", "", 403, "", Who::anyone, true, false},  // 72
    {"TOOL.OPEN", "", 403, "", Who::anyone, true, false},  // 73
    {"BOOK", "", 403, "", Who::anyone, true, false},  // 74
    {"MEMBER", "", 403, "", Who::anyone, true, false},  // 75
    {"FOLLOWING", "", 403, "", Who::anyone, true, false},  // 76
    {"FOLLOW", "", 403, "", Who::anyone, true, false},  // 77
    {"KNOCK.AT", "", 403, "", Who::anyone, true, false},  // 78
    {"UNFOLLOW", "", 403, "", Who::anyone, true, false},  // 79
    {"BOOKMARKS", "", 403, "", Who::anyone, true, false},  // 80
    {"BOOKMARK", "", 403, "", Who::anyone, true, false},  // 81
    {"UNBOOKMARK", "", 403, "", Who::anyone, true, false},  // 82
    {"WAITING", "", 403, "", Who::anyone, true, false},  // 83
    {"DEVICE.STATUS", "", 403, "", Who::anyone, true, false},  // 84
    {"ROOM", "", 403, "", Who::anyone, true, false},  // 85
    {"FRAME.CARD", "", 403, "", Who::anyone, true, false},  // 86
    {"CARD.PUT", "", 403, "a card is shown to the people of a space you are in", Who::member, true, false},  // 87
    {"CARD.PHOTO", "", 403, "members only", Who::member, true, false},  // 88
    {"MANIFEST", "", 403, "", Who::anyone, true, false},  // 89
    {"CARD", "", 403, "", Who::anyone, true, false},  // 90
    {"FILES", "", 403, "", Who::anyone, true, false},  // 91
    {"SRC", "", 403, "", Who::anyone, true, false},  // 92
}};

// What an empty rule verb stands for. A verb outside this list, such as "HEAD", fits no such rule
// and has no row of its own, so `rule_for` gives null for it.
constexpr std::array<std::string_view, 5> k_methods = {"GET", "PUT", "POST", "PATCH", "DELETE"};

// Whether a rule's verb covers the request's. The whole text must match, so a "PUT.PART" request
// does not fit a "PUT" rule, nor the reverse; that is why "/files*" has both rule 56 and rule 57.
bool verb_fits(std::string_view rule, std::string_view verb) {
    if (!rule.empty()) return rule == verb;
    for (std::string_view method : k_methods)
        if (verb == method) return true;
    // Names such as "KV.PUT" end here for an empty rule verb. Without this, rule 59 would let them
    // through as `anyone` before the scan came to their own rows below it.
    return false;
}

// "/x/*": the path begins with "/x/". "/x*": the path is "/x" or lies under
// "/x/". Anything else: the path itself.
bool path_fits(std::string_view pattern, std::string_view path) {
    // This must come before the comparison at the end, which would fit an empty pattern to an
    // empty path alone.
    if (pattern.empty()) return true;
    if (pattern.ends_with("/*")) return path.starts_with(pattern.substr(0, pattern.size() - 1));
    if (pattern.ends_with('*')) {
        const std::string_view stem = pattern.substr(0, pattern.size() - 1);
        // The slash test keeps the stem from matching half a name: for "/files*" the path
        // "/files/a" leaves "/a" and fits, while "/filesystem" leaves "ystem" and does not.
        return path == stem || (path.starts_with(stem) && path.substr(stem.size()).starts_with('/'));
    }
    return pattern == path;
}

// Compares roles by their enum order, so the enumerators must run from the weakest to the
// strongest. A caller without a roster entry fails at every rung.
bool at_least(const Caller& caller, roles::Role rung) { return caller.member && caller.member->role >= rung; }

// The caller test behind each `Who`. It looks only at the caller; the page test is made before it,
// in `admits`.
bool passes(Who who, const Caller& caller) {
    switch (who) {
        case Who::anyone: return true;
        case Who::signed_in: return caller.signed_in;
        // Any role will do, including one below collaborator, which `editor` would turn away.
        case Who::member: return caller.member.has_value();
        case Who::editor: return at_least(caller, roles::Role::collaborator);
        case Who::manager: return at_least(caller, roles::Role::admin);
        // Shares the owner's test, so `keeper_only` and `owner` give the same answer here.
        case Who::keeper_only:
        case Who::owner: return at_least(caller, roles::Role::owner);
        case Who::device_keeper:
            // The first test asks whether the answer is known, the second what it is. A known
            // false is final: an owner on the roster is still refused on a copy kept for someone
            // else, since the role counts only when `keeps_device` is none.
            return caller.keeps_device ? *caller.keeps_device : at_least(caller, roles::Role::owner);
        case Who::frame_runner:
            // Differs from `device_keeper` only when `keeps_device` is none: there a collaborator
            // passes rule 44 but is refused by rule 43.
            return caller.keeps_device ? *caller.keeps_device : at_least(caller, roles::Role::collaborator);
    }
    // Reached only by a value that no case names, which is refused rather than let through.
    return false;
}

}  // namespace

// The page test runs first, so a frame that does not draw the space gets the same refusal whoever
// its caller is.
std::optional<Refusal> Rule::admits(const Caller& caller, std::optional<bool> page) const {
    // Comparing with false matches only a `page` that is present and false; none is not equal to
    // false, so a request that is not a frame's own goes on. Writing `!page` would turn both cases
    // round.
    if (page_only && page == false) return k_not_the_page;
    // Many rows have empty words, so a refusal is told by the optional holding a value, not by its
    // message.
    if (!passes(who, caller)) return Refusal{status, message};
    return std::nullopt;
}

// Picks the name that decides which KV row applies. A chat row written as "KV.CHAT" meets rule 61
// and needs only membership, where "KV.PUT" would meet rule 62 and need the editor's role.
std::string_view rule_verb(Verb verb, std::string_view key, std::optional<std::string_view> table) {
    // KV_ADD is left out on purpose of the chat test below: an add on a chat table keeps its name
    // and so falls under rule 64.
    const bool write = verb == Verb::KV_PUT || verb == Verb::KV_DEL;
    // Reserved keys come first, so one on a chat table is still judged by rule 60. Reads of
    // reserved keys keep their own names.
    if ((write || verb == Verb::KV_ADD) && roles::is_reserved(key)) return k_row_rule;
    if (write && table && roles::chat_row_author(*table, key)) return k_chat_rule;
    return verb.as_str();
}

// A rule's index in this span is the number in its row's comment, so a row put in the middle
// shifts the later ones. `k_rule_count` must grow with the table: too many rows do not compile,
// while too few leave default rows at the end.
std::span<const Rule, k_rule_count> rules() { return k_rules; }

// The pointer leads into the static table, so it stays valid for the whole run and is not to be
// freed.
const Rule* rule_for(std::string_view verb, std::string_view path) {
    if (const auto query = path.find('?'); query != std::string_view::npos) path = path.substr(0, query);
    // Has to follow the cut, since a path of just "?x=1" becomes empty there. As "/" it can fit
    // rule 46, whose pattern is exactly that.
    if (path.empty()) path = "/";
    for (const Rule& rule : k_rules)
        if (verb_fits(rule.verb, verb) && path_fits(rule.path, path)) return &rule;
    // No row fits, which is not the same as a row for `anyone`; callers must check for null before
    // using the rule.
    return nullptr;
}

}  // namespace tarnwick::policy
