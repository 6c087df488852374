#pragma once
// What the agent server announces: the tool table, each tool's input schema,
// the instructions of `initialize`, the agent reference and the examples.
// Pure and constant for the life of the process; any thread.

#include <array>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace tarnwick::mcp {

struct Tool {
    std::string_view name;
    std::string_view description;
    std::string_view arguments;  // "name:type:yes, name:type:no", turned into a schema by `schema`
};

extern const std::array<Tool, 17> k_tools;

inline constexpr std::string_view k_protocol_version = "2025-03-26";
extern const std::string_view k_instructions;
inline constexpr std::string_view k_setup_description =
    "Set this tool up to make its pages and notes in Tarnwick, the way the tool keeps lasting instructions.";

// {type: "object", properties: {name: {type}}, required: [names]}; a name
// given twice keeps its last type, `required` is there also when empty.
json schema(std::string_view arguments);

// The frame API reference, a line feed, its second part, a line feed and the
// agent tools' section: the text of "tarnwick://api".
const std::string& reference();
// The seven example files, each "=== path ===\n" + content + "\n".
const std::string& examples();

}  // namespace tarnwick::mcp
