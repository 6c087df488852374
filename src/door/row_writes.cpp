/*
 * Takes a row write that has passed the gate and turns it into a stored operation and a reply. A
 * key held elsewhere is refused at once; a reserved key goes to the space's own row log and must
 * be signed by its author, while any other key goes to the shelf that its text and the named
 * session select and needs a signature only in some tables. Both ways settle who may write before
 * they append, and both check signatures through the same function. The roster, the new member and
 * the link are seen to only after a reserved row has been flushed.
 */
#include "door/row_writes.hpp"

#include <iostream>

#include "door/rows_verbs.hpp"
#include "door/shared_flush.hpp"
#include "door/signers.hpp"
#include "model/identity_mark.hpp"
#include "model/reach.hpp"
#include "model/row_auth.hpp"
#include "model/row_keys.hpp"
#include "model/settings.hpp"
#include "model/space_paths.hpp"
#include "rows/roster.hpp"
#include "rows/row_readers.hpp"
#include "rows/seat_rows.hpp"
#include "store/walk.hpp"
#include "util/utf8.hpp"

namespace tarnwick::door {

namespace {

using policy::Verb;

constexpr std::string_view k_held_elsewhere = "links, doors and the owner are written by the device that holds them";
constexpr std::string_view k_owners_place = "the owner's place is nobody else's to change";
constexpr std::string_view k_manager_role = "changing people takes the manager role";
constexpr std::string_view k_editor_role = "changing settings or publishing takes the editor role";
constexpr std::string_view k_own_allow = "what a device allows is written by its own person";
constexpr std::string_view k_own_session = "a session row is written by the device it names, for its own person";
constexpr std::string_view k_whole_rows =
    "a space's people and settings are put and removed whole: nothing is added to them";
constexpr std::string_view k_newer_here = "a newer version of this row is already here";
constexpr std::string_view k_not_utf8 = "value must be utf-8";
constexpr std::string_view k_not_this_author = "that signature is not this author's, over this row";
constexpr std::string_view k_writes_publish_files = "publish/files/";

Reply writes_refuse(std::uint16_t status, std::string_view sentence) { return Reply::text(status, std::string(sentence)); }

// The smaller is taken from the larger because unsigned subtraction would wrap: 5 and 8 give 3 in
// either order.
std::uint64_t writes_distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// Written only where they are held, never through the door.
bool held_elsewhere(std::string_view key) {
    // The slash is part of each prefix, so "link/a" is held elsewhere while "links/a" is not.
    for (std::string_view prefix : {"link/", "door/", "offer/", "host/", "seat/"})
        if (key.starts_with(prefix)) return true;
    return roles::is_owner_key(key);
}

std::optional<std::string> session_id(const Asked& a) {
    return a.named_session ? std::optional<std::string>(a.named_session->id) : std::nullopt;
}

// Text without the prefix comes back unchanged, so both forms of an identity can be compared with
// an author named without it.
std::string without_did(std::string_view did) {
    if (did.starts_with(roles::k_did_prefix)) did.remove_prefix(roles::k_did_prefix.size());
    return std::string(did);
}

// "<user>#<device>" right after the prefix names the session's own person.
bool names_own_person(std::string_view key, std::string_view prefix, const std::optional<std::string>& person) {
    // The key must begin with the prefix, which callers test first; substr throws when the key is
    // shorter than the prefix.
    std::string_view rest = key.substr(prefix.size());
    // Only the first segment counts: "u#d/x" and "u#d" both leave "u#d", since a missing slash
    // makes find give npos and substr then keeps everything.
    rest = rest.substr(0, rest.find('/'));
    const auto parts = space::device_parts(rest);
    // A segment that does not split into user and device, or a request without a person, names
    // nobody's own row and gives false.
    return parts && person && parts->first == *person;
}

// Whether the person running a session on another person's device lets
// members drop it there; the refusal when not. A session not running passes.
std::optional<Reply> drop_refused(const Asked& a, std::string_view session) {
    std::optional<space::SessionRow> runner;
    bool allowed = false;
    {
        // The runner is copied out inside this block, so the row guard is let go before the roster
        // is read for the name.
        auto rows = a.live.rows->lock();
        auto runners = space::runners_in(*rows, a.live.address);
        if (auto found = runners.find(std::string(session)); found != runners.end()) {
            runner = found->second;
            // Permission is looked up under the runner's own person and device; with no such row,
            // removal counts as not allowed.
            const auto allows = space::allows_in(*rows);
            auto allow = allows.find(space::device_name(runner->by, runner->device));
            allowed = allow != allows.end() && allow->second.remove;
        }
    }
    if (!runner || (a.person && *a.person == runner->by) || allowed) return std::nullopt;
    std::string name = a.live.access->roster.read([&](const roles::MemberList& roster) {
        const roles::Member* member = roster.role_of(runner->by);
        return member ? member->name : std::string();
    });
    // A runner who is not on the roster, or is there without a name, is shown by the mark made
    // from their identity.
    if (name.empty()) name = mark::of_did(runner->by);
    return writes_refuse(400, name + " has not allowed members to remove frames from that computer");
}

// The person who linked in the folder that holds a published path, if any.
std::optional<std::string> linker_of(const LiveSpace& live, std::string_view path) {
    // None stands both for a path that safe_path does not accept and for one that no link covers.
    auto safe = space::safe_path(path);
    if (!safe) return std::nullopt;
    const std::string wire = space::wire_path(*safe);
    auto rows = live.rows->lock();
    auto over = space::link_over(space::links_in(*rows), wire);
    if (!over) return std::nullopt;
    return over->second.linked_by;
}

// Steps that decide whether a reserved row may be written at all; nothing
// is written and nothing is held after them.
std::optional<Reply> reserved_refusal(const Asked& a, bool put) {
    // The first refusal wins, so the order decides what the caller is told: with too low a role
    // and a bad value, the answer is the 403 and not the 400.
    const std::string& key = a.key;
    const std::optional<roles::Role> role = a.role ? std::optional(a.role->role) : std::nullopt;
    if (key.starts_with(roles::k_member_prefix)) {
        auto target = a.live.access->role_of(roles::trim_identity(key.substr(roles::k_member_prefix.size())));
        // This comes before the role test, so a role that may write member rows still does not
        // reach the owner's row. Removals are stopped here as well as puts.
        if (target && target->role == roles::Role::owner && !a.owner) return writes_refuse(403, k_owners_place);
    }
    if (!roles::may_write_row(key, role))
        return writes_refuse(403, key.starts_with(roles::k_member_prefix) ? k_manager_role : k_editor_role);
    // A sufficient role is not enough for the next two kinds of row: the key must also name the
    // person who is asking.
    if (key.starts_with(space::k_allow_rows) && !names_own_person(key, space::k_allow_rows, a.person))
        return writes_refuse(403, k_own_allow);
    if (key.starts_with(space::k_session_rows) && !names_own_person(key, space::k_session_rows, a.person))
        return writes_refuse(403, k_own_session);
    // The steps below, and member_change and reserved_write after them, use the row store without
    // testing it again, so this must stay ahead of them.
    if (!a.live.rows) return writes_refuse(500, "this space has no row store");
    if (key.starts_with(space::k_dropped_rows)) {
        if (auto refusal = drop_refused(a, std::string_view(key).substr(space::k_dropped_rows.size())))
            return refusal;
    }
    const bool publish = key.starts_with("publish/");
    // Only a put is stopped: a publish row can still be removed while the space is a trial.
    if (put && publish && a.live.space.read([](const space::Space& record) { return record.trial; }))
        return writes_refuse(403, "nothing in a trial is published");
    if (put) {
        // The value is judged on a repaired copy, but the body itself is what gets signed and
        // written. The strict test further down refuses a body that needed repair, so a body with
        // bad bytes may first be refused for its value.
        const std::string value = utf8_replace_bad_bytes(a.body);
        auto checked = publish ? space::check_publish(value) : space::check_setting(key, value);
        if (!checked) return writes_refuse(400, checked.error().message);
        if (key == space::k_setting_tier && value == "own") return writes_refuse(400, "a space is open or members only");
        if (key == space::k_setting_name && a.live.is_home()) return writes_refuse(400, "your home keeps its name");
    }
    // This holds for puts and removals alike. Both identities are trimmed before they are
    // compared, and a path without a linker passes.
    if (key.starts_with(k_writes_publish_files)) {
        if (auto linker = linker_of(a.live, std::string_view(key).substr(k_writes_publish_files.size()));
            linker && roles::trim_identity(*linker) != roles::trim_identity(person_of(a.live, a.person)))
            return writes_refuse(403, "only the person who linked this in publishes it");
    }
    // Signing and naming the writer both dereference the person, so a reserved write must not get
    // past this point without one.
    if (!a.person) return writes_refuse(401, k_sign_in_first);
    if (put && !utf8_valid(a.body)) return writes_refuse(400, k_not_utf8);
    return std::nullopt;
}

// Whom the write concerns on the roster: a member who was there before a
// removal, or one who is new with a put.
struct MemberChange {
    // True only when the row had a value before the removal, so removing a member who is already
    // gone does not reset the link again.
    bool removed_one = false;
    std::optional<roles::Member> added;
};

// Compares the write with the row as it stands, so it has to run before the append. A put over an
// existing member sets neither field, nor does removing an absent one; at most one field is set
// per write.
MemberChange member_change(const Asked& a, std::optional<std::string_view> value) {
    MemberChange change;
    if (!a.key.starts_with(roles::k_member_prefix)) return change;
    bool held = false;
    {
        auto rows = a.live.rows->lock();
        auto current = rows->get(a.key);
        held = current && current->value;
    }
    if (!value) change.removed_one = held;
    else if (!held) change.added = roles::member_from_row(a.key, value);
    return change;
}

// The follow-ups of a reserved write, once every guard is let go. None is
// the visitor's to see: the write stands whatever they come to.
void after_reserved(const Asked& a, const MemberChange& change) {
    // The daemon may be gone by now; the follow-ups are then skipped and the reply stays the same.
    auto link = a.live.daemon.lock();
    if (!link) return;
    // Runs for every reserved write, settings included, and before a new member is told. A failure
    // is logged and does not stop the steps after it.
    if (auto applied = link->apply_roster(a.live.address); !applied)
        std::cerr << a.live.address << ": the roster after " << a.key << ": " << applied.error().message << "\n";
    if (change.added) {
        if (auto told = link->tell_member(a.live.address, *change.added); !told)
            std::cerr << a.live.address << ": telling " << change.added->did << ": " << told.error().message << "\n";
    }
    if (change.removed_one) {
        if (auto rotated = link->rotate(a.live.address); !rotated)
            std::cerr << a.live.address << ": a member was removed and the link was not reset: "
                      << rotated.error().message << "\n";
    }
}

// Needs a signed-in person. It gives the same form of writer that signed_by_author puts into an
// operation.
std::string writer_of(const Asked& a) { return "member:" + *a.person; }

// Without a separate signer the person stands as signer too, and then only the author's own key is
// tried. The person must be present.
std::expected<store::Op, Refused> signed_by_request(const Asked& a, std::optional<std::string_view> value) {
    return signed_by_author(a.live.address, a.live.access->env().now_ms(), *a.person, a.signer.value_or(*a.person),
                            a.delegation, a.key, value, author_words(a.line));
}

Reply reserved_write(Asked& a) {
    const bool put = a.verb == Verb::KV_PUT;
    // An addition would pass the steps below with no value and be written
    // as a removal, a member's included, with none of a removal's follow-ups.
    if (a.verb == Verb::KV_ADD) return writes_refuse(400, k_whole_rows);
    if (auto refusal = reserved_refusal(a, put)) return std::move(*refusal);
    // A removal is signed and stored like a put, as an operation with no value.
    const std::optional<std::string_view> value = put ? std::optional(a.body) : std::nullopt;
    const MemberChange change = member_change(a, value);
    // The signature is checked before the row guard is taken, so the guard is not held during that
    // work.
    auto op = signed_by_request(a, value);
    if (!op) return refused_reply(op.error());

    store::Op written;
    store::Owed owed;
    {
        auto rows = a.live.rows->lock();
        // With a current value at 2000, a write at 1500 or 2000 gets the 409 and one at 2001 goes
        // on. Equal instants count as not newer.
        if (auto current = rows->winner(a.key); current && current->value && current->hlc >= op->hlc)
            return writes_refuse(409, k_newer_here);
        // The author's own instant is stored, not a fresh one, because the signature covers it.
        // The signature is present whenever signed_by_author gives an operation.
        auto put_at = rows->put_at(op->writer, op->key, op->value, op->hlc, *op->sig, op->dlg, store::Flush::later);
        if (!put_at) return Reply::text(400, put_at.error().text());
        written = std::move(*put_at);
        // Read under the same hold as the append, so that the wait below is for a debt that
        // includes this row.
        owed = rows->owed();
    }
    if (auto flushed = wait_flushed(*a.live.rows, owed); !flushed) return Reply::text(400, flushed.error().text());
    after_reserved(a, change);
    return Reply::bytes(200, "application/json", written.to_json_text());
}

// A read mark in a chat the keeper made quiet is not written.
bool quiet_read_mark(const Asked& a, const Shelf& shelf, std::string_view inner) {
    // Every condition must hold: a table row under "read/", written by the person it names, in a
    // space with a chat that the daemon lists as quiet. When one fails, the mark is written as
    // usual.
    const auto* table = std::get_if<Shelf::Table>(&shelf.value);
    if (!table || !inner.starts_with("read/")) return false;
    auto author = roles::chat_row_author(table->name, inner);
    if (!author || !a.person || without_did(*a.person) != *author) return false;
    auto chat = a.live.space.read([](const space::Space& record) { return record.chat; });
    if (!chat) return false;
    auto link = a.live.daemon.lock();
    if (!link) return false;
    // Unknown quiet chats leave the mark to be written, as for any chat.
    auto quiet = link->quiet_chats();
    return quiet && quiet->contains(*chat);
}

void say_store_error(const Asked& a, const std::string& error) {
    std::cerr << a.live.address << ": " << a.verb.as_str() << " \"" << a.key << "\" as "
              << (a.named_session ? "\"" + a.named_session->id + "\"" : std::string("no frame session")) << ": "
              << error << "\n";
}

Reply shelf_write(Asked& a) {
    if (!a.person) return writes_refuse(401, k_sign_in_first);
    // The store works with the inner key; the shelf's prefix is put back only on the operation
    // shown in the reply.
    auto [shelf, inner] = shelf_of(session_id(a), a.key);
    // The whole key was not reserved, or it would have gone the other way, but what is left
    // without the shelf's prefix can be.
    if (std::holds_alternative<Shelf::FrameData>(shelf.value) && roles::is_reserved(inner))
        return writes_refuse(400, "a frame's store keeps no row named as a space's people or settings");
    const auto* table = std::get_if<Shelf::Table>(&shelf.value);
    const auto signed_author = table ? roles::signed_row_author(table->name, inner) : std::nullopt;
    if (signed_author && *a.person != std::string(roles::k_did_prefix) + std::string(*signed_author))
        return writes_refuse(403, "a signed table's row is its author's alone: its id begins with their ID");
    // A file row whose path the sync rules refuse would be taken here and
    // passed over by every device that reads it.
    if (table && table->name == "_files")
        if (const auto why = store::sync::not_synced(inner))
            return writes_refuse(400, "a file row's path is refused: " + std::string(*why));

    // A removal sets neither of these, so it passes the add branch and reaches the append with no
    // value.
    std::optional<std::uint64_t> amount;
    std::optional<std::string_view> value;
    if (a.verb == Verb::KV_PUT) {
        if (!utf8_valid(a.body)) return writes_refuse(400, k_not_utf8);
        value = a.body;
    } else if (a.verb == Verb::KV_ADD) {
        // An add is finished before the signing step below, so it would leave a signed table's row
        // without a signature.
        if (signed_author) return writes_refuse(400, "a signed table's row is put whole, signed by its author");
        amount = add_amount(a.body);
        if (!amount) return writes_refuse(400, "add takes a whole number, zero or more");
    }
    const std::string presented = shelf.presented();
    const std::string writer = writer_of(a);

    if (amount) {
        auto store = a.live.shelf(shelf);
        if (!store) return Reply::text(500, store.error().message);
        auto added = write_flushed_apart(**store, [&](store::Store& rows) {
            return rows.add(writer, inner, *amount, store::Flush::later);
        });
        if (!added) return Reply::text(400, added.error().text());
        return Reply::bytes(200, "application/json", present(*added, presented).to_json_text());
    }
    // The sender gets a 200 marked quiet although nothing is stored. This stands before the shelf
    // is opened, so a quiet mark does not open it either.
    if (quiet_read_mark(a, shelf, inner)) {
        json quiet{{"key", a.key}, {"quiet", true}};
        return Reply::json(200, quiet);
    }
    const bool chat_row = table && roles::chat_row_author(table->name, inner).has_value();
    const bool in_chat_space = a.live.space.read([](const space::Space& record) { return record.chat.has_value(); });
    // A signed table demands a signature, and a missing one is refused in the check below. A chat
    // row is checked only if its line brings a "sig:" word and the space is not itself a chat;
    // otherwise that word has no effect.
    const bool signs = signed_author || (author_words(a.line).sig && chat_row && !in_chat_space);

    std::optional<store::Op> op;
    if (signs) {
        // The signature is checked over the full key from the line, while the row is stored under
        // the inner key.
        auto checked = signed_by_request(a, value);
        if (!checked) return refused_reply(checked.error());
        op = std::move(*checked);
    }
    auto store = a.live.shelf(shelf);
    if (!store) return Reply::text(500, store.error().message);
    auto written = write_flushed_apart(**store, [&](store::Store& rows) {
        // A checked operation keeps its author's instant, signature and delegation; any other row
        // is written without a signer.
        return op ? rows.put_at(writer, inner, value, op->hlc, *op->sig, op->dlg, store::Flush::later)
                  : rows.put_signed_as(writer, inner, value, nullptr, std::nullopt, store::Flush::later);
    });
    if (!written) {
        const std::string error = written.error().text();
        say_store_error(a, error);
        return Reply::text(400, error);
    }
    return Reply::bytes(200, "application/json", present(*written, presented).to_json_text());
}

}  // namespace

// The two words may come in either order, and "at:5 at:9" gives 5. A bare "at:" counts as present
// but empty, which whole_number then refuses. The views point into the line's words, so they must
// not outlive them.
AuthorWords author_words(const Line& line) {
    AuthorWords words;
    for (std::string_view word : line.words) {
        if (!words.at && word.starts_with("at:")) words.at = word.substr(3);
        if (!words.sig && word.starts_with("sig:")) words.sig = word.substr(4);
    }
    return words;
}

std::optional<std::uint64_t> whole_number(std::string_view text) {
    // One sign is dropped and no more: "+5" gives 5, "++5" fails at the second sign, and "+" alone
    // fails as empty.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so nothing wraps. After 1844674407370955161 a final 5 is
        // accepted, giving the largest 64-bit number, while a final 6 lowers the limit to
        // 1844674407370955160 and gives none.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::uint64_t> add_amount(std::string_view body) {
    return whole_number(trim_unicode_space(body));
}

Reply refused_reply(const Refused& refused) { return Reply::text(refused.status, refused.sentence); }

std::expected<store::Op, Refused> signed_by_author(std::string_view scope, std::uint64_t now_ms,
                                                   std::string_view author, std::string_view signer,
                                                   const std::optional<std::string>& delegation, std::string_view key,
                                                   std::optional<std::string_view> value, const AuthorWords& words) {
    if (!words.at || !words.sig) return std::unexpected(Refused{400, std::string(k_author_words_missing)});
    const auto at = whole_number(*words.at);
    if (!at) return std::unexpected(Refused{400, "at: is milliseconds since the epoch"});
    // The edge is included: with the clock at 1,000,000, an instant of 700,000 passes and 699,999
    // is refused.
    if (const std::uint64_t off = writes_distance(*at, now_ms); off > k_fresh_window_ms)
        return std::unexpected(Refused{400, "at: is " + std::to_string(off) + " ms from this door's clock"});

    // The fields the signature covers are filled in before the first check. The delegation is left
    // unset, so that check is of the author's own key.
    store::Op op;
    op.writer = "member:" + std::string(author);
    op.key = std::string(key);
    if (value) op.value = std::string(*value);
    op.hlc = *at;
    op.sig = std::string(*words.sig);
    if (op.verify(scope)) return op;
    // When signer and author are the same there is no second key to try.
    if (signer == author) return std::unexpected(Refused{403, std::string(k_not_this_author)});
    const auto device = did_key(signer);
    // The device's key is tried before the delegation is looked at, so only a row that the device
    // really signed gets the sentence about a missing delegation.
    if (!device || !op.verify_with(scope, *device)) return std::unexpected(Refused{403, std::string(k_not_this_author)});
    if (!delegation)
        return std::unexpected(Refused{
            403, "a device's row travels with the delegation it signed in with, and this session has none"});
    op.dlg = *delegation;
    // The second full check now carries the delegation: a good device signature is still refused
    // if the delegation does not cover this row.
    if (!op.verify(scope)) return std::unexpected(Refused{403, "this session's delegation does not cover that row"});
    return op;
}

Reply verb_kv_put(Asked& a) {
    // Tested before the reserved way, so no role, the owner's included, gets past it.
    if (held_elsewhere(a.key)) return writes_refuse(403, k_held_elsewhere);
    if (roles::is_reserved(a.key)) return reserved_write(a);
    return shelf_write(a);
}

}  // namespace tarnwick::door
