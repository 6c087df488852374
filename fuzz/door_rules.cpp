// Door rule lookups on verb and path texts as a request line brings them:
// the first byte picks the caller, the rest is the verb, a line feed and the
// path. A verb that parses names itself; a rule found fits the verb and the
// path cut at "?"; only verbs and the two rule-only names find a rule; a
// refusal is the rule's own or the page refusal.

#include <array>

#include "fuzz_util.hpp"
#include "model/door_rules.hpp"

namespace tarnwick::fuzz::target_door_rules {

namespace {
constexpr std::size_t k_max_input = 4096;
constexpr std::array<std::string_view, 5> k_methods = {"GET", "PUT", "POST", "PATCH", "DELETE"};

bool is_method(std::string_view verb) {
    for (std::string_view m : k_methods)
        if (verb == m) return true;
    return false;
}
}  // namespace

TARNWICK_FUZZ_TARGET(door_rules) {
    using namespace tarnwick;
    using namespace tarnwick::policy;
    if (size < 1 || size > k_max_input) return -1;
    const std::uint8_t flags = data[0];
    const std::string_view text = fuzz::text_of(data + 1, size - 1);
    const auto line = text.find('\n');
    const std::string_view verb = text.substr(0, line);
    const std::string_view path = line == std::string_view::npos ? std::string_view{} : text.substr(line + 1);

    const auto parsed = Verb::parse(verb);
    if (parsed) fuzz::require(parsed->as_str() == verb, "verbs: a parsed verb names another text");
    if (parsed) fuzz::require(parsed->is_kv() == verb.starts_with("KV."), "verbs: is_kv disagrees with the name");

    const Rule* rule = rule_for(verb, path);
    const std::string_view cut = path.substr(0, path.find('?'));
    fuzz::require(rule == rule_for(verb, cut), "rules: the query changed the rule");
    if (!rule) return 0;
    fuzz::require(parsed || verb == k_row_rule || verb == k_chat_rule, "rules: a word that is no verb found a rule");
    fuzz::require(rule->verb == verb || (rule->verb.empty() && is_method(verb)), "rules: the rule is for another verb");

    Caller caller;
    if (flags & 0x04) caller.member = roles::Member::make("did:dht:x", static_cast<roles::Role>(flags & 0x03));
    if (flags & 0x08) caller.keeps_device = (flags & 0x10) != 0;
    caller.signed_in = (flags & 0x20) != 0;
    std::optional<bool> page;
    if (flags & 0x40) page = (flags & 0x80) != 0;
    const auto refusal = rule->admits(caller, page);
    if (refusal)
        fuzz::require(*refusal == Refusal{rule->status, rule->message} || *refusal == k_not_the_page,
                      "rules: a refusal that is not the rule's");
    return 0;
}

}  // namespace tarnwick::fuzz::target_door_rules
