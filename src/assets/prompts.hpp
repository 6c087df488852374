#pragma once
// The built-in prompts for outside AI tools: fixed Markdown documents of
// which only the stretch between a "<!-- contract -->" line and a
// "<!-- /contract -->" line is ever handed out, trimmed; the rest is notes
// for those who keep the texts. The owner route and the agent server's
// `setup` prompt both take their text here. Pure; any thread.

#include <optional>
#include <string_view>

namespace tarnwick::assets {

// The served text of the tool word's prompt ("agents" or "lovable",
// matched exactly); none for any other word.
std::optional<std::string_view> export_prompt(std::string_view tool);

// The served stretch of one document; none when it lacks either marker line.
std::optional<std::string_view> contract_of(std::string_view document);

}  // namespace tarnwick::assets
