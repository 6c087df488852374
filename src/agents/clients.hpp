#pragma once
// The AI clients this program knows by id: the names an agent knocks with,
// the labels the person is shown for them, and where each client keeps the
// configuration file that lists its servers.
//
// Pure; any thread.

#include <array>
#include <string>
#include <string_view>

namespace tarnwick::agents {

// The folder a client's configuration file lies under: the home folder, or
// the configuration root (`XDG_CONFIG_HOME`, else `.config` in the home).
enum class Root { home, config };

struct Client {
    std::string_view id;
    std::string_view label;
    Root root = Root::home;
    std::string_view file;  // relative to the root
    std::string_view key;   // the member that lists the client's servers
};

// In the order the clients are listed to the person.
inline constexpr std::array<Client, 7> k_clients = {{
    {"claude-code", "Claude Code", Root::home, ".claude.json", "mcpServers"},
    {"claude-desktop", "Claude Desktop", Root::config, "Claude/claude_desktop_config.json", "mcpServers"},
    {"cursor", "Cursor", Root::home, ".cursor/mcp.json", "mcpServers"},
    {"vscode", "VS Code", Root::config, "Code/User/mcp.json", "servers"},
    {"windsurf", "Windsurf", Root::home, ".codeium/windsurf/mcp_config.json", "mcpServers"},
    {"gemini-cli", "Gemini CLI", Root::home, ".gemini/settings.json", "mcpServers"},
    {"chatgpt", "ChatGPT", Root::home, ".codex/config.toml", "mcp_servers"},
}};

// The label of a known client's id; any other id (the empty one too) is
// its own label.
std::string label_of(std::string_view id);

// The client of the id, or null.
const Client* client_of(std::string_view id);

// Whether the name is one an agent may knock with: 1 to 32 bytes of a-z,
// 0-9, "-" and "_". The daemon and the agent server share this rule.
bool agent_name_ok(std::string_view name);
inline constexpr std::string_view k_agent_name_rule = "an agent name is 1–32 of a-z, 0-9, - and _";

}  // namespace tarnwick::agents
