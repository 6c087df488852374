#include "assets/prompts.hpp"

#include "assets/assets.hpp"

namespace tarnwick::assets {
namespace {

// Matched with their line breaks, so that a mention of a marker inside a
// sentence is passed over.
constexpr std::string_view k_open = "\n<!-- contract -->\n";
constexpr std::string_view k_close = "\n<!-- /contract -->";
constexpr std::string_view k_space = " \t\n\r\f\v";

std::optional<std::string_view> document(std::string_view name) {
    for (const File& file : prompts())
        if (file.name == name) return file.bytes;
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> contract_of(std::string_view text) {
    const auto open = text.find(k_open);
    if (open == std::string_view::npos) return std::nullopt;
    const auto from = open + k_open.size();
    // The opening marker's own line break may begin the closing one.
    const auto close = text.find(k_close, from - 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view served = close < from ? std::string_view() : text.substr(from, close - from);
    const auto first = served.find_first_not_of(k_space);
    if (first == std::string_view::npos) return std::string_view();
    return served.substr(first, served.find_last_not_of(k_space) - first + 1);
}

std::optional<std::string_view> export_prompt(std::string_view tool) {
    std::optional<std::string_view> text;
    if (tool == "agents") text = document("agents.md");
    if (tool == "lovable") text = document("lovable.md");
    if (!text) return std::nullopt;
    return contract_of(*text);
}

}  // namespace tarnwick::assets
