// What a door answers to the requests of one exchange, as this device reads
// it: the space's view (whether it says owner, whether it names a session
// whose seat is new here), an op exchange and a level question. The same
// bytes go to each reader; what they read must hold what they promise.

#include "daemon/sync/steps.hpp"
#include "fuzz_util.hpp"
#include "peer/answers.hpp"
#include "util/json.hpp"

namespace tarnwick::fuzz::target_sync_answers {

using namespace tarnwick;

TARNWICK_FUZZ_TARGET(sync_answers) {
    if (size > 64 * 1024) return -1;
    const std::string_view body = fuzz::text_of(data, size);

    if (auto view = peer::read_space(body)) {
        const bool owner = daemon::owner_in(*view);
        // A view without sessions has none new; with every id held, none new.
        std::set<std::string> ids;
        if (view->is_object() && view->contains("sessions") && (*view)["sessions"].is_array())
            for (const auto& item : (*view)["sessions"])
                if (item.is_object() && item.contains("id") && item["id"].is_string()) ids.insert(item["id"].get<std::string>());
        fuzz::require(!daemon::new_session_in(*view, ids), "space: a new session among the held ones");
        if (owner) fuzz::require(view->is_object() && view->contains("role"), "space: owner without a role");
    }
    const auto synced = peer::read_sync(body);
    if (synced) {
        for (const auto& op : synced->ops) {
            auto again = store::read_op(op.to_json_text());
            fuzz::require(again && *again == op, "sync: an operation that does not write back as it read");
        }
    }
    // The answer is read as it streams; its operations are those a tree of
    // it gives (the last "ops" of the top object), refused where the tree's
    // are, and it is refused whenever the tree does not read.
    const auto tree = parse_json(body);
    if (!tree) {
        fuzz::require(!synced && synced.error().message == tree.error().message, "sync: read where its tree is not");
    } else if (synced) {
        const json* ops = tree->contains("ops") ? &(*tree)["ops"] : nullptr;
        fuzz::require(ops ? ops->size() == synced->ops.size() : synced->ops.empty(), "sync: another count of ops");
        for (std::size_t i = 0; ops && i < synced->ops.size(); ++i) {
            auto op = store::op_from_json((*ops)[i]);
            fuzz::require(op && *op == synced->ops[i], "sync: an operation its tree does not give");
        }
    } else if (tree->is_object() && tree->contains("ops") && (*tree)["ops"].is_array() && tree->contains("high")) {
        bool all_read = true;
        for (const auto& item : (*tree)["ops"]) all_read = all_read && store::op_from_json(item).has_value();
        fuzz::require(!all_read || !peer::whole_of(*tree, "high"), "sync: refused where its tree reads");
    }
    if (auto level = peer::read_level(body); level && level->level) {
        auto parsed = parse_json(body);
        fuzz::require(parsed && parsed->is_object() && (*parsed)["level"] == true, "level: true from no true");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_sync_answers
