/*
 * Keeps one entry per pair of `who` and `how`: the older one is erased before the new is appended,
 * so a repeated sign-in moves to the end.
 */
#include "daemon/caches.hpp"

#include <algorithm>

namespace tarnwick::daemon {

void Caches::note_signin(std::string_view who, std::string_view how, std::uint64_t at) {
    signins.with([&](std::vector<json>& list) {
        std::erase_if(list, [&](const json& item) {
            return item.value("who", std::string()) == who && item.value("how", std::string()) == how;
        });
        list.push_back(json{{"who", who}, {"how", how}, {"at", at}});
    });
}

}  // namespace tarnwick::daemon
