/*
 * Finds a known client by exact id, falls back to the id as label, and checks agent names.
 */
#include "agents/clients.hpp"

#include <algorithm>

namespace tarnwick::agents {

const Client* client_of(std::string_view id) {
    for (const Client& client : k_clients)
        if (client.id == id) return &client;
    return nullptr;
}

std::string label_of(std::string_view id) {
    const Client* client = client_of(id);
    return std::string(client != nullptr ? client->label : id);
}

// Takes 1 to 32 bytes: "agent-2" passes, "Agent 2" fails on the capital and the space.
bool agent_name_ok(std::string_view name) {
    return !name.empty() && name.size() <= 32 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

}  // namespace tarnwick::agents
