#include "agents/clients.hpp"

namespace tarnwick::agents {

std::string label_of(std::string_view id) {
    for (const Client& client : k_clients)
        if (client.id == id) return std::string(client.label);
    return std::string(id);
}

}  // namespace tarnwick::agents
