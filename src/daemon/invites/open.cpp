// The owner's list of the invitations still open at this home.

#include <algorithm>
#include <utility>

#include "daemon/daemon.hpp"
#include "daemon/invites/invites.hpp"
#include "daemon/spaces/spaces.hpp"

namespace tarnwick::daemon {

// An invitation without a space has a null role and space name, while `space` itself stays an
// empty text.
json open_entry(std::string_view hash, const Invite& invite, std::string_view space_name) {
    const bool to_space = !invite.space.empty();
    const auto text_or_null = [](std::string_view text) { return text.empty() ? json(nullptr) : json(text); };
    return json{{"expires", invite.expires},
                {"for", text_or_null(invite.for_)},
                {"id", hash},
                {"minted", invite.minted},
                {"role", to_space ? json(roles::to_string(invite.role)) : json(nullptr)},
                {"space", invite.space},
                {"space_name", to_space ? json(space_name) : json(nullptr)},
                {"to", text_or_null(invite.to)}};
}

std::vector<json> open_invites(Daemon& d) {
    const std::uint64_t now = d.env().now_ms() / 1000;
    std::vector<std::pair<std::string, Invite>> open;
    // The expiry second itself counts as expired: at 1000, an invitation expiring at 1000 is left
    // out and one expiring at 1001 is listed.
    for (auto& [hash, invite] : invites(d))
        if (invite.expires > now) open.emplace_back(hash, std::move(invite));
    // `invites` gives them by hash, so equal seconds stay in hash order.
    std::ranges::stable_sort(open, std::greater<>{}, [](const auto& entry) { return entry.second.minted; });

    std::vector<json> out;
    out.reserve(open.size() + 1);
    // The live badge, if there is one, goes ahead of the sorted entries whatever its minting time.
    // Asking for it may close a lapsed badge.
    if (auto live = live_listed(d)) out.push_back(std::move(*live));
    for (const auto& [hash, invite] : open) {
        std::string name;
        // A space that can't be looked up doesn't drop the invitation: it is listed with an empty
        // name, so the owner still sees it.
        if (!invite.space.empty())
            if (auto kept = space_any(d, invite.space)) name = kept->record.name;
        out.push_back(open_entry(hash, invite, name));
    }
    return out;
}

}  // namespace tarnwick::daemon
