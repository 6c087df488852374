// A chat's rows between the two people's homes: the exchange that pulls the
// other home's rows (CHAT.SYNC) and pushes this device's own (CHAT.PUT), the
// door's side of both verbs, and the delivered mark each copy writes.
//
// No lock spans a request: the chat table's store is held only to read the
// marks, to merge and to build what goes out.

#include <algorithm>
#include <iostream>

#include "daemon/chats/chats.hpp"
#include "daemon/chats/wire.hpp"
#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/feed.hpp"
#include "daemon/people/people.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/sync.hpp"
#include "daemon/views.hpp"
#include "daemon/ways/ways.hpp"
#include "door/here.hpp"
#include "door/live_space.hpp"
#include "door/signers.hpp"
#include "door/sync_verbs.hpp"
#include "store/shelf.hpp"
#include "store/store.hpp"
#include "util/log.hpp"

namespace tarnwick::daemon {
namespace {

// Built on the first call and kept for the rest of the run, so the reference stays good. The
// exchange and the door's side both name the table through it.
const door::Shelf& chat_shelf() {
    static const door::Shelf shelf{door::Shelf::Table{std::string(chats::k_table)}};
    return shelf;
}

// An own space wins over a copy kept here. When the address is neither, the caller gets the copy
// lookup's error and the first one is dropped.
Result<KeptSpace> chat_record(Daemon& d, std::string_view address) {
    if (auto own = space(d, address)) return own;
    return replica_dir(d, address);
}

// Takes the number of the final op, so it relies on the store listing its ops in rising order. An
// empty table gives 0.
std::uint64_t last_seq(const store::Store& s) {
    const auto all = s.ops();
    return all.size() == 0 ? 0 : all[all.size() - 1].seq;
}

// A person or device without a mark reads as 0, which makes the first exchange start at the
// beginning.
std::uint64_t mark_in(const std::map<std::string, std::uint64_t>& marks, const std::string& key) {
    const auto found = marks.find(key);
    return found == marks.end() ? 0 : found->second;
}

// The reserved keys of a chat's table are its people's own rows, which the
// author filter has already checked.
bool any_key(const store::Op&) { return true; }

void print_failure(std::string_view address, const Error& error) {
    diag("chat " + std::string(address), error.message);
}

ChatAnswer refusal(std::uint16_t status, std::string text) { return ChatAnswer{status, std::move(text), 0}; }

// One person of the chat: pull, merge, push. Adds what it took to `total`.
Result<void> exchange_one(Daemon& d, const space::Space& record, door::RowStore& table, std::string_view did,
                          const ChatAsk& ask, std::uint64_t& total) {
    // Row keys are matched by address (`me`, `theirs`), but a row's writer (`op.by`) by this
    // device's full identity, so both forms are needed.
    const std::string me(chats::address_of(d.user_did()));
    const std::string device = device_did(d);
    // One key serves two maps: in `peers` it is how far their rows were pulled, in `pushed` how
    // far ours were sent. With "#" and a device added, it is the pull mark for that device alone.
    const std::string key = "chat:" + std::string(did);
    const std::string_view theirs = chats::address_of(did);

    // The plain key holds the mark of whichever device answered last, a first guess at who will
    // answer now.
    std::uint64_t mark = mark_in(table.lock()->meta().peers, key);
    chats::SyncAnswer answer;
    bool accepted = true;
    // Row numbers belong to the device that answers. Say the plain mark is 40 and the answer comes
    // from a device whose own mark is 12: the loop asks again from 12, and if that device answers
    // once more the marks agree and the loop ends. An answer that names no device is taken as it
    // is.
    for (int asked = 1;; ++asked) {
        const std::string line = "CHAT.SYNC " + *record.chat + " " + std::to_string(mark);
        const std::string body = TRY(ask(did, line, ""));
        answer = TRY(chats::read_sync(body));
        if (!answer.device) break;
        const std::uint64_t theirs_mark = mark_in(table.lock()->meta().peers, key + "#" + *answer.device);
        if (theirs_mark == mark) break;
        // Another device of their home answered: its own numbers count.
        mark = theirs_mark;
        // Two asks are the limit. If a third device with mark 5 answers the request made from 12,
        // its rows after 5 up to 12 are not in the answer. The rows that did come are still
        // merged, but recording its `high` would skip the others for good, so no mark moves.
        if (asked == 2) {
            accepted = false;
            break;
        }
    }
    // Must come before the merge, which accepts any key: a home may hand over rows of its own
    // person and nobody else's.
    std::erase_if(answer.ops, [&](const store::Op& op) { return !chats::authored_by(op.key, theirs); });

    std::uint64_t pushed = 0;
    std::uint64_t last = 0;
    std::vector<chats::PushBatch> batches;
    {
        // Merging, moving the pull marks and collecting what to send happen under one hold of the
        // lock. The batches carry their own text, so the lock is gone before the next request.
        auto held = table.lock();
        // Merged before the marks move: if this fails, the next exchange asks for the same rows
        // again.
        auto merged = held->merge_checked(answer.ops, any_key);
        if (!merged) return std::unexpected(Error(merged.error()));
        total += merged->merged;
        if (accepted) {
            // Both marks get the same number. Without the device's own mark, the next answer from
            // that device would not match the plain one and would cost a second request.
            if (auto set = held->set_peer_mark(key, answer.high); !set) return std::unexpected(Error(set.error()));
            if (answer.device)
                if (auto set = held->set_peer_mark(key + "#" + *answer.device, answer.high); !set)
                    return std::unexpected(Error(set.error()));
        }
        pushed = mark_in(held->meta().pushed, key);
        last = last_seq(*held);
        std::vector<store::OpRef> mine;
        // Rows the person wrote on another of their devices carry a different `by` and are left
        // out; so are rows this device wrote under someone else's key.
        for (const store::OpRef op : held->since(pushed))
            if (op.by == device && chats::authored_by(op.key, me)) mine.push_back(op);
        batches = chats::push_batches(mine);
    }
    // A pushed mark of 0 counts as a first exchange. If the table then holds just the other
    // person's rows up to 7, an empty batch goes out and the mark becomes 7, so the next quiet
    // exchange stops here. With an empty table the mark stays 0 and the chat is said again next
    // time.
    if (pushed != 0 && batches.empty()) return {};
    // A first exchange always says the chat, empty or not: the other home
    // makes its copy from it.
    if (batches.empty()) batches.push_back(chats::PushBatch{std::string(), last});
    const std::string line = "CHAT.PUT " + *record.chat;
    for (const auto& batch : batches) {
        // The first refusal ends the push. With batches ending at 10, 25 and 31 and the second
        // refused, the mark stays at 10 and the next exchange collects from there.
        TRY(ask(did, line, batch.body));
        // Each accepted batch moves the mark, so a later failure resends
        // only what did not arrive.
        if (auto set = table.lock()->set_pushed_mark(key, batch.last); !set) return std::unexpected(Error(set.error()));
    }
    return {};
}

}  // namespace

// The returned function keeps a reference to the daemon and must not outlive it. It looks up the
// person's doors anew for every request.
ChatAsk chat_ask_at_home(Daemon& d) {
    return [&d](std::string_view did, const std::string& line, std::string_view body) -> Result<std::string> {
        const HomeDoors home = TRY(home_doors_of(d, did));
        return ask_at_doors(d, home.ways, home.address, home.key, line, body, true);
    };
}

// Looks a second time after opening, so a failed open is printed and ends as null. An own space
// that is not live is not opened here: it has no copy folder, so the answer is null.
std::shared_ptr<door::LiveSpace> chat_live(Daemon& d, std::string_view address) {
    if (auto live = live_space(d, address)) return live;
    if (!replica_dir(d, address)) return nullptr;
    if (auto opened = open_replica(d, address); !opened) print_failure(address, opened.error());
    return live_space(d, address);
}

Result<std::uint64_t> chat_exchange_with(Daemon& d, std::string_view address, const ChatAsk& ask) {
    const KeptSpace kept = TRY(chat_record(d, address));
    if (!kept.record.chat) return fail(ErrorKind::invalid, std::string(address) + " is not a chat");
    // The id comes from synced data: one that could change the request
    // line is never sent.
    if (!word_ok_on_line(*kept.record.chat))
        return fail(ErrorKind::invalid, std::string(address) + "'s chat id cannot be sent");
    const auto live = chat_live(d, address);
    if (!live) return fail(ErrorKind::unavailable, std::string(address) + " is not served here");
    auto table = live->shelf(chat_shelf());
    if (!table) return std::unexpected(std::move(table.error()));
    std::uint64_t total = 0;
    // People are asked one after another, and each adds to the same total.
    for (const auto& did : kept.record.with) TRY(exchange_one(d, kept.record, **table, did, ask, total));
    // An exchange that merged nothing new announces no change.
    if (total != 0) (void)touched(d, address, Exchange::yes, Push::yes);
    return total;
}

Result<std::uint64_t> chat_exchange(Daemon& d, std::string_view address) {
    return chat_exchange_with(d, address, chat_ask_at_home(d));
}

// Takes any address: one that is unknown or no chat is passed over without a line.
void chat_say(Daemon& d, std::string_view address) {
    const auto kept = chat_record(d, address);
    if (!kept || !kept->record.chat) return;
    if (auto done = chat_exchange(d, address); !done) print_failure(address, done.error());
}

Result<void> push_chats_to(Daemon& d, std::string_view did) {
    // A chat whose exchange fails is printed by `chat_say` and does not hold up the next one, so
    // this function returns success either way.
    for (const auto& chat : every_chat(d))
        if (std::ranges::find(chat.record.with, did) != chat.record.with.end()) chat_say(d, chat.address);
    return {};
}

// ---- the door's side ----

ChatAnswer chat_put(Daemon& d, std::string_view caller, std::string_view id, std::string_view body) {
    // The id is worked out again from the two identities, so a caller can name just the one chat
    // it shares with the person. Checked before anything is looked up or made.
    if (!in_chat(d, id, caller)) return refusal(403, "that chat is not between you");
    const auto contacts = book(d);
    const auto contact = std::ranges::find(contacts, caller, &roles::Contact::did);
    if (contact == contacts.end()) return refusal(403, "a message comes from someone in your Book");
    auto chat = chat_by_id(d, id);
    // The person may be starting this chat at this moment: one of the two makes it.
    const auto starting = chat ? nullptr : hold_chat_start(d, id);
    // Whoever held the start before may have made the space while this call waited, so the first
    // lookup no longer counts. The handle lives until the function returns.
    if (!chat) chat = chat_by_id(d, id);
    if (!chat) {
        if (!home(d)) return refusal(503, "a new chat is made at the person's main computer");
        auto made = create_space_as(d, contact->name, ChatPart{std::string(id), {std::string(caller)}});
        if (!made) {
            diag("chat " + std::string(id), made.error().message);
            return refusal(500, "could not make the chat here");
        }
        // Read back from disk to get the new space's address and folder, in the same form as one
        // that was found.
        chat = chat_by_id(d, id);
        if (!chat) return refusal(500, "could not make the chat here");
    }
    // The caller's address goes in here because the merge further down accepts any key; authorship
    // has to be settled by then.
    chats::PutBody ops = chats::read_put(body, chats::address_of(caller));
    const auto live = chat_live(d, chat->address);
    if (!live) return refusal(503, "the chat is not served here");
    // Transient rows go to whoever has the chat open and not into the table. They are handled
    // before the check for stored rows, so a body holding nothing else still takes effect and
    // answers with 0 merged.
    for (const auto& op : ops.transient) {
        const std::string_view value = op.value ? std::string_view(*op.value) : std::string_view();
        if (op.key == chats::k_here_row) {
            live->access->here.say(caller, door::signer_of(op), value);
        } else {
            (void)door::deliver_push(*live, chat_shelf(), caller, value);
        }
    }
    if (ops.stored.empty()) return ChatAnswer{200, {}, 0};
    auto table = live->shelf(chat_shelf());
    if (!table) return refusal(500, "the chat's table");
    std::size_t merged = 0;
    {
        auto held = (*table)->lock();
        auto outcome = held->merge_checked(ops.stored, any_key);
        if (!outcome) return refusal(500, "the chat's table");
        merged = outcome->merged;
    }
    // A batch sent again after it had already arrived merges nothing and so announces nothing.
    if (merged != 0) (void)touched(d, chat->address, Exchange::yes, Push::yes);
    return ChatAnswer{200, {}, merged};
}

ChatAnswer chat_sync(Daemon& d, std::string_view caller, std::string_view id, std::uint64_t mark) {
    if (!in_chat(d, id, caller)) return refusal(403, "that chat is not between you");
    const auto contacts = book(d);
    if (std::ranges::find(contacts, caller, &roles::Contact::did) == contacts.end())
        return refusal(403, "a chat is read by someone in your Book");
    const auto chat = chat_by_id(d, id);
    // Unlike CHAT.PUT, reading does not make the chat: a missing one is a normal answer, not a
    // refusal.
    if (!chat) return ChatAnswer{200, std::string(chats::k_no_chat_answer), 0};
    const std::string me(chats::address_of(d.user_did()));
    const std::string device = device_did(d);
    // Rows and the table's last number are read under one lock, so the number fits the rows sent
    // with it. The device is named because the asker keeps a mark for each device.
    auto answer_from = [&](door::RowStore& table) {
        auto held = table.lock();
        std::vector<store::OpRef> above;
        for (const store::OpRef op : held->since(mark)) above.push_back(op);
        return chats::sync_answer(device, above, last_seq(*held), me);
    };
    // A live space is read through the store it already has open; the disk is used when there is
    // none.
    if (const auto live = live_space(d, chat->address)) {
        auto table = live->shelf(chat_shelf());
        if (!table) return refusal(500, "the chat's table");
        return ChatAnswer{200, answer_from(**table), 0};
    }
    auto table = store_on_disk(d, chat->address, chat_shelf());
    // A table that cannot be opened is answered as an empty one, with status 200.
    if (!table) return ChatAnswer{200, chats::sync_answer(device, {}, 0, me), 0};
    return ChatAnswer{200, answer_from(**table), 0};
}

// ---- the delivered mark ----

Result<void> mark_got(Daemon& d, std::string_view address, bool tell) {
    const auto kept = chat_record(d, address);
    if (!kept || !kept->record.chat) return {};
    const std::string prefix = door::table_key(chats::k_table);
    const std::string got_key = "got/" + std::string(chats::address_of(d.user_did()));
    std::uint64_t current = 0;
    std::uint64_t newest = 0;
    // Keys inside the table; a table that cannot be read has no rows.
    (void)with_cells(d, address, prefix, [&](std::span<const store::OpRef> ops, std::string_view) {
        for (const auto& op : ops) {
            if (!op.value) continue;
            auto value = parse_json(*op.value);
            if (!value) continue;
            const std::string_view key = op.key;
            const auto at = value->is_object() ? value->find("at") : value->end();
            // A missing, negative or non-integer `at` counts as 0, so such a row cannot move the
            // mark.
            const std::uint64_t at_value =
                value->is_object() && at != value->end() && at->is_number_unsigned() ? at->get<std::uint64_t>() : 0;
            // The mark's own row is taken out first, so it cannot count as a newer message.
            if (key == got_key) {
                current = at_value;
            } else if (chats::tells(*value)) {
                newest = std::max(newest, at_value);
            }
        }
    });
    // With telling rows at 100 and 140 and a mark of 100, the mark moves to 140; the next call
    // finds 140 on both sides and stops here unless `tell` is set. An empty table compares 0 with
    // 0.
    if (!tell && current >= newest) return {};
    auto waiting_now = waiting(d);
    // The pages are told before the write, so they hear of the new rows even if it fails. `chats`
    // returns ordered JSON, and the dump and parse turn it into the plain kind.
    tell_changed(d, "chats",
                 json{{"chats", json::parse(chats(d).dump())}, {"waiting", waiting_now ? *waiting_now : json::array()}});
    if (current >= newest) return {};
    const std::string value = R"({"at":)" + std::to_string(newest) + R"(,"kind":"got"})";
    // The keys read above were relative to the table, so the prefix goes back on here. After a
    // failed write the old mark stands, and the next call tries again.
    if (auto written = write_row_as(d, address, prefix + got_key, value, std::nullopt); !written) {
        diag("chat " + std::string(address), "delivered mark: " + written.error().message);
        return {};
    }
    (void)touched(d, address, Exchange::yes, Push::yes);
    return {};
}

}  // namespace tarnwick::daemon
