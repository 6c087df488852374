/*
 * Takes a batch into the store in two stages. Reserved rows settle first, in repeated passes that
 * each judge the pending rows against the store as the last pass left it. The ordinary rows wait,
 * since a reserved row of the same batch may remove their writer. The store itself carries the
 * state between passes, which is why roster, links and removals are read afresh each time. A batch
 * with no reserved rows, in a space with no removals, skips all of this.
 */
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

// The key must begin with `k_publish_files`, which the merge below checks before it calls. For
// "publish/files/docs/a/b" the links are asked for "docs/a/b", then "docs/a", then "docs".
bool publisher_may(const store::OpRef& op, const space::Links& links) {
    std::string_view path = trimmed_slashes(op.key.substr(k_publish_files.size()));
    while (true) {
        if (auto link = links.find(std::string(path)); link != links.end()) {
            std::string_view writer = op.writer;
            if (writer.starts_with("owner:")) writer.remove_prefix(6);
            else if (writer.starts_with("member:")) writer.remove_prefix(7);
            else return false;
            // The nearest link decides alone: a mismatch here does not go on to a link of a parent
            // folder.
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
                                                 const roles::Removals& removed, store::Flush flush) {
    const auto removals_now = [&] {
        roles::Removals all = roles::removals_in(store, scope);
        roles::add_removals(all, removed);
        return all;
    };
    // Most batches hold no reserved row at all, and most spaces removed
    // nobody: those merge as they came, with no copy.
    const bool plain = std::ranges::none_of(incoming, [](const store::Op& op) { return roles::is_reserved(op.key); });
    if (plain && removed.empty() && roles::removals_in(store, scope).empty()) {
        auto outcome = store.merge_checked(incoming, check, flush);
        if (!outcome) return std::unexpected(outcome.error());
        return outcome->merged;
    }
    std::vector<store::Op> rest;
    std::vector<store::Op> pending;
    for (const store::Op& op : incoming) (roles::is_reserved(op.key) ? pending : rest).push_back(op);
    std::size_t total = 0;
    while (!pending.empty()) {
        const roles::MemberList roster = roles::roster_of(store, scope);
        const space::Links links = space::links_in(store);
        const roles::Removals removals = removals_now();
        std::vector<store::Op> authorized;
        std::vector<store::Op> refused;
        for (store::Op& op : pending) {
            // A row dropped here joins neither list, so no later pass looks at it again.
            if (roles::after_removal(removals, op)) continue;
            bool ok = roles::row_authorized(op, scope, roster, owners);
            if (ok && op.key.starts_with(k_publish_files)) ok = publisher_may(op, links);
            (ok ? authorized : refused).push_back(std::move(op));
        }
        // The roster's own rows go first, so that a removal among them
        // judges the member's other rows of the same pass.
        const auto roster_row = [](const store::Op& op) {
            return op.key.starts_with(roles::k_member_prefix) || roles::is_owner_key(op.key);
        };
        std::vector<store::Op> roster_rows;
        std::vector<store::Op> others;
        for (store::Op& op : authorized) (roster_row(op) ? roster_rows : others).push_back(std::move(op));
        std::size_t merged = 0;
        if (!roster_rows.empty()) {
            // An error leaves at once, and nothing here undoes what earlier merges put in the
            // store.
            auto outcome = store.merge_checked(roster_rows, check, flush);
            if (!outcome) return std::unexpected(outcome.error());
            merged += outcome->merged;
        }
        if (!others.empty()) {
            // Read again because the merge above may have added removals that `removals` does not
            // hold.
            const roles::Removals after = removals_now();
            std::erase_if(others, [&](const store::Op& op) { return roles::after_removal(after, op); });
            auto outcome = store.merge_checked(others, check, flush);
            if (!outcome) return std::unexpected(outcome.error());
            merged += outcome->merged;
        }
        total += merged;
        // With nothing merged, the next pass would read the same rows and reach the same verdicts.
        // With something merged, `refused` is shorter than `pending` was, so the loop ends.
        if (merged == 0 || refused.empty()) break;
        pending = std::move(refused);
    }
    // Read after the last pass, so that the ordinary rows are judged by the removals the batch
    // itself brought in.
    const roles::Removals removals = removals_now();
    std::erase_if(rest, [&](const store::Op& op) { return roles::after_removal(removals, op); });
    if (rest.empty()) return total;
    auto outcome = store.merge_checked(rest, check, flush);
    if (!outcome) return std::unexpected(outcome.error());
    return total + outcome->merged;
}

}  // namespace tarnwick::door
