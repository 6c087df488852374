/*
 * Answers a tool word with its built-in prompt and never touches the site it is given.
 */
#include "web/owner_export.hpp"

#include <string>

#include "assets/prompts.hpp"
#include "door/line.hpp"
#include "web/owner_answers.hpp"

namespace tarnwick::web {

Response owner_export(std::string_view raw_tool) {
    const auto tool = door::percent_decode(raw_tool);
    // A word whose escapes do not decode counts as an unknown tool: both end in the same 404, and
    // `*tool` is read only after decoding worked.
    const auto prompt = tool ? assets::export_prompt(*tool) : std::nullopt;
    if (!prompt) return text(404, "no prompt for that tool");
    ordered_json answer = ordered_json::object();
    answer["prompt"] = std::string(*prompt);
    answer["tool"] = *tool;
    return json_200(answer);
}

HandlerTable owner_export_handlers() {
    static constexpr NamedHandler k_ways[] = {
        {"owner_export",
         [](const Site&) -> Handler {
             return [](Request&&, Params&& p, Respond respond) { respond(owner_export(param(p, "tool").value_or(""))); };
         }},
    };
    return k_ways;
}

}  // namespace tarnwick::web
