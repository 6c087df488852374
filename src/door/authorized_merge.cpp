#include "door/authorized_merge.hpp"

#include <algorithm>

#include "model/roles.hpp"
#include "rows/roster.hpp"
#include "rows/row_auth.hpp"
#include "rows/row_readers.hpp"

namespace tarnwick::door {

namespace {

constexpr std::string_view k_publish_files = "publish/files/";

std::string_view trimmed_slashes(std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
    return path;
}

}  // namespace

bool publisher_may(const store::OpRef& op, const space::Links& links) {
    std::string_view path = trimmed_slashes(op.key.substr(k_publish_files.size()));
    while (true) {
        if (auto link = links.find(std::string(path)); link != links.end()) {
            std::string_view writer = op.writer;
            if (writer.starts_with("owner:")) writer.remove_prefix(6);
            else if (writer.starts_with("member:")) writer.remove_prefix(7);
            else return false;
            return roles::trim_identity(writer) == roles::trim_identity(link->second.linked_by);
        }
        const auto slash = path.rfind('/');
        if (slash == std::string_view::npos) return true;
        path = path.substr(0, slash);
    }
}

store::StoreResult<std::size_t> merge_authorized(store::Store& store, std::string_view scope,
                                                 std::span<const store::Op> incoming,
                                                 std::span<const std::string> owners, const store::Check& check,
                                                 store::Flush flush) {
    // Most batches hold no reserved row at all: those merge as they came,
    // with no copy.
    const bool plain = std::ranges::none_of(incoming, [](const store::Op& op) { return roles::is_reserved(op.key); });
    if (plain) {
        auto outcome = store.merge_checked(incoming, check, flush);
        if (!outcome) return std::unexpected(outcome.error());
        return outcome->merged;
    }
    std::vector<store::Op> pending(incoming.begin(), incoming.end());
    std::size_t total = 0;
    while (!pending.empty()) {
        const roles::MemberList roster = roles::roster_of(store, scope);
        const space::Links links = space::links_in(store);
        std::vector<store::Op> authorized;
        std::vector<store::Op> refused;
        for (store::Op& op : pending) {
            bool ok = !roles::is_reserved(op.key);
            if (!ok) {
                ok = roles::row_authorized(op, scope, roster, owners);
                if (ok && op.key.starts_with(k_publish_files)) ok = publisher_may(op, links);
            }
            (ok ? authorized : refused).push_back(std::move(op));
        }
        auto outcome = store.merge_checked(authorized, check, flush);
        if (!outcome) return std::unexpected(outcome.error());
        total += outcome->merged;
        if (outcome->merged == 0 || refused.empty()) break;
        pending = std::move(refused);
    }
    return total;
}

}  // namespace tarnwick::door
