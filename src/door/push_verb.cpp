/*
 * Answers a push in one of three ways, chosen by the target word: no target means the named frame
 * session, the here key means the people present, and anything else must be a table. The checks
 * common to all three come first, cheapest before the limiter. The last two kinds are signed,
 * marked, delivered here and then handed to the daemon; a frame push is only broadcast on this
 * space's row store.
 */
#include "door/push_verb.hpp"

#include <iostream>

#include "door/row_writes.hpp"
#include "door/signers.hpp"
#include "door/sync_verbs.hpp"
#include "util/utf8.hpp"

namespace tarnwick::door {

namespace {

Reply refuse(std::uint16_t status, std::string_view sentence) { return Reply::text(status, std::string(sentence)); }

// The target word: the first positional word, unless it is an author word.
std::optional<std::string_view> target_of(const Line& line) {
    // An author word in first place means that no target was given: a line starting with "at:" or
    // "sig:" falls through to the frame session.
    if (line.words.empty()) return std::nullopt;
    const std::string_view first = line.words.front();
    if (first.starts_with("at:") || first.starts_with("sig:")) return std::nullopt;
    return first;
}

// The author's signature over the key and the text, taken once.
std::expected<store::Op, Reply> signed_once(Asked& a, std::string_view key) {
    auto op = signed_by_author(a.live.address, a.live.access->env().now_ms(), *a.person, *a.signer, a.delegation, key,
                               a.body, author_words(a.line));
    if (!op) return std::unexpected(refused_reply(op.error()));
    // Only a fresh mark lets the op through. Marking happens before delivery, so a second copy of
    // the same signature is refused even while the first is still being delivered.
    switch (a.live.access->mark_push(*op->sig, op->hlc, *a.person)) {
        case Access::PushMark::fresh: return std::move(*op);
        case Access::PushMark::author_full: return std::unexpected(refuse(429, k_push_slow));
        case Access::PushMark::seen:
        case Access::PushMark::full: break;
    }
    return std::unexpected(refuse(409, k_push_sent));
}

// Other doors of the space are told in the background; what they make of it
// is not the sender's to hear.
void pass_on(const Asked& a, const store::Op& op) {
    // The link is weak, so a push during shutdown is still delivered here and just not forwarded.
    // A failed forward is logged and does not change the reply.
    auto link = a.live.daemon.lock();
    if (!link) return;
    if (auto forwarded = link->forward_push(a.live.address, op); !forwarded)
        std::cerr << a.live.address << ": passing a push on: " << forwarded.error().message << "\n";
}

}  // namespace

Reply verb_push(Asked& a) {
    if (!a.person || !a.signer) return refuse(401, k_sign_in_first);
    if (a.body.size() > k_push_max) return refuse(413, "a push is a signal, not a payload");
    // One visitor is one signed-in device, whichever connection it uses.
    if (!a.live.access->pushes.take(*a.signer, k_push_burst, k_push_refill)) return refuse(429, k_push_slow);
    if (!utf8_valid(a.body)) return refuse(400, "a push is text");

    const auto target = target_of(a.line);
    if (!target) {
        if (!a.named_session) return refuse(400, "a push names its frame (f:) or a table");
        if (!a.live.rows) return refuse(500, "this space has no row store");
        // The guard is a temporary and is released at the end of this statement, before the reply
        // is built.
        a.live.rows->lock()->push_from("frame:" + a.named_session->id, a.body, *a.person);
        return Reply::text(200, "");
    }
    if (*target == k_here_key) {
        auto op = signed_once(a, k_here_key);
        if (!op) return std::move(op.error());
        a.live.access->here.say(*a.person, signer_of(*op), a.body);
        pass_on(a, *op);
        return Reply::text(200, "");
    }
    // For the target "t/notes" the key is "t/notes/" plus the push key. It must split back into a
    // table shelf and exactly that inner key, so a target reaching deeper into a table is refused.
    const std::string key = std::string(*target) + "/" + std::string(store::k_push_key);
    auto [shelf, inner] = shelf_of(std::nullopt, key);
    if (!std::holds_alternative<Shelf::Table>(shelf.value) || inner != store::k_push_key)
        return refuse(400, "a push goes to a table as t/<table>");
    if (!a.role || a.role->role <= roles::Role::viewer) return refuse(403, "a table's push is for whoever may write it");
    // Signing comes after the shape and role checks, so a push refused by those does not use up
    // its signature's mark.
    auto op = signed_once(a, key);
    if (!op) return std::move(op.error());
    deliver_push(a.live, shelf, *a.person, a.body);
    pass_on(a, *op);
    return Reply::text(200, "");
}

}  // namespace tarnwick::door
