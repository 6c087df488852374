// An AI client's configuration file, JSON or TOML, edited to hold this
// profile's server or to lose it: the edit either refuses or answers a text
// that parses, lists the server exactly when it was installed, and keeps
// every other key and every other server as it was. The first byte picks
// the form and the edit; the rest is the file.

#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
// The parser's own checks assert on some malformed keys that its error path
// then refuses; outside text must get the refusal, not an abort.
#define TOML_ASSERT(expr) static_cast<void>(0)
#include <toml++/toml.h>

#include "agents/entries.hpp"
#include "fuzz_util.hpp"
#include "util/json.hpp"

namespace tarnwick::fuzz::target_config_edit {

namespace {

const json& an_entry() {
    static const json made = {{"args", json::array({"mcp"})},
                              {"command", "/usr/bin/tarnwick"},
                              {"env", {{"TARNWICK1_AGENT", "chatgpt"}, {"TARNWICK1_PROFILE", "did:dht:x"}}}};
    return made;
}

void check_json(const std::string& before, const std::string& after, bool install) {
    const auto was = parse_json(before);
    const auto now = parse_json(after);
    fuzz::require(now.has_value() && now->is_object(), "an edited JSON file that does not parse");
    fuzz::require(now->contains("s") && (*now)["s"].is_object(), "the servers are not an object");
    fuzz::require((*now)["s"].contains("t") == install, "the server is not as the edit said");
    if (!was || !was->is_object()) return;
    for (const auto& [key, value] : was->items()) {
        if (key == "s") continue;
        fuzz::require(now->contains(key) && (*now)[key] == value, "another key changed");
    }
    if (!was->contains("s")) return;
    for (const auto& [name, value] : (*was)["s"].items())
        if (name != "t") fuzz::require((*now)["s"].contains(name) && (*now)["s"][name] == value, "another server changed");
}

bool same(const toml::node& a, const toml::node& b) {
    if (a.type() != b.type()) return false;
    if (const auto* ta = a.as_table()) {
        if (ta->size() != b.as_table()->size()) return false;
        for (const auto& [key, value] : *ta) {
            const toml::node* other = b.as_table()->get(key.str());
            if (other == nullptr || !same(value, *other)) return false;
        }
        return true;
    }
    if (const auto* aa = a.as_array()) {
        if (aa->size() != b.as_array()->size()) return false;
        for (std::size_t i = 0; i < aa->size(); ++i)
            if (!same(*aa->get(i), *b.as_array()->get(i))) return false;
        return true;
    }
    if (const auto* fa = a.as_floating_point()) {
        const double x = fa->get(), y = b.as_floating_point()->get();
        return (x != x && y != y) || x == y;
    }
    return toml::node_view<const toml::node>(&a) == toml::node_view<const toml::node>(&b);
}

void check_toml(const std::string& before, const std::string& after, bool install) {
    const std::string after_read = agents::detail::toml_as_read(after);
    auto now = toml::parse(after_read);
    fuzz::require(static_cast<bool>(now), "an edited TOML file that does not parse");
    const toml::node* servers = now.table().get("s");
    // A removal may take the servers' table with its last server.
    fuzz::require((servers == nullptr && !install) || (servers != nullptr && servers->is_table()),
                  "the servers are not a table");
    fuzz::require(servers == nullptr || servers->as_table()->contains("t") == install,
                  "the server is not as the edit said");
    const std::string before_read = agents::detail::toml_as_read(before);
    auto was = toml::parse(before_read);
    if (!was) return;
    for (const auto& [key, value] : was.table()) {
        if (key.str() == "s") continue;
        const toml::node* kept = now.table().get(key.str());
        fuzz::require(kept != nullptr && same(*kept, value), "another key changed");
    }
    const toml::node* old = was.table().get("s");
    if (old == nullptr || !old->is_table()) return;
    for (const auto& [name, value] : *old->as_table()) {
        if (name.str() == "t") continue;
        fuzz::require(servers != nullptr, "another server went");
        const toml::node* kept = servers->as_table()->get(name.str());
        fuzz::require(kept != nullptr && same(*kept, value), "another server changed");
    }
}

}  // namespace

TARNWICK_FUZZ_TARGET(config_edit) {
    using namespace tarnwick;
    if (size < 1 || size > 65536) return -1;
    const bool toml_form = (data[0] & 1) != 0;
    const bool install = (data[0] & 2) != 0;
    const std::string text(fuzz::text_of(data + 1, size - 1));
    const auto out = agents::merged(toml_form ? agents::Form::toml : agents::Form::json, text, "f", "s", "t",
                                    install ? std::optional<json>(an_entry()) : std::nullopt);
    if (!out) return 0;
    if (toml_form) check_toml(text, *out, install);
    else check_json(text, *out, install);
    return 0;
}

}  // namespace tarnwick::fuzz::target_config_edit
