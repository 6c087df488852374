#pragma once
// The AI clients this program knows by id: the names an agent knocks with
// and the labels the person is shown for them.
//
// Pure; any thread.

#include <array>
#include <string>
#include <string_view>

namespace tarnwick::agents {

struct Client {
    std::string_view id;
    std::string_view label;
};

// In the order the clients are listed to the person.
inline constexpr std::array<Client, 7> k_clients = {{
    {"claude-code", "Claude Code"},
    {"claude-desktop", "Claude Desktop"},
    {"cursor", "Cursor"},
    {"vscode", "VS Code"},
    {"windsurf", "Windsurf"},
    {"gemini-cli", "Gemini CLI"},
    {"chatgpt", "ChatGPT"},
}};

// The label of a known client's id; any other id (the empty one too) is
// its own label.
std::string label_of(std::string_view id);

}  // namespace tarnwick::agents
