#include "door/sync_exchange.hpp"

#include <algorithm>
#include <iostream>
#include <optional>

#include "door/authorized_merge.hpp"
#include "door/shared_flush.hpp"
#include "door/signers.hpp"
#include "model/row_keys.hpp"
#include "model/space_paths.hpp"
#include "rows/row_auth.hpp"
#include "rows/seat_rows.hpp"
#include "store/own_files.hpp"
#include "store/sync_state.hpp"
#include "store/walk.hpp"
#include "util/encoding.hpp"
#include "util/utf8.hpp"

namespace tarnwick::door {

namespace {

constexpr std::string_view k_files_table = "_files";

Reply refuse(std::uint16_t status, std::string_view sentence) { return Reply::text(status, std::string(sentence)); }

std::uint64_t last_seq(const store::Store& store) {
    const auto ops = store.ops();
    return ops.empty() ? 0 : ops.back().seq;
}

// The answer, with `tail` (",\"marks\":..." or ",\"mark\":...") after `want`.
// The ops' text becomes the answer in place: copied after its head, a full
// answer (16 MiB of ops) stood in memory three times while the copy grew.
Reply answer_of(std::size_t merged, OpsAbove ops, const std::vector<std::string>& want, const std::string& tail) {
    const std::string head = "{\"merged\":" + std::to_string(merged) + ",\"ops\":";
    std::string after = ",\"high\":" + std::to_string(ops.high) + ",\"want\":";
    after += json(want).dump(-1, ' ', false, json::error_handler_t::replace);
    after += tail;
    after += '}';
    std::string out = std::move(ops.json);
    out.reserve(head.size() + out.size() + after.size());
    out.insert(0, head);
    out += after;
    return Reply::bytes(200, "application/json", std::move(out));
}

Reply empty_exchange(Marks& marks) {
    marks.idle = true;
    return answer_of(0, OpsAbove{}, {}, {});
}

// What the door lacks of the space's files, by the rows of its "_files"
// table, in key order and at most `k_want_max`.
std::vector<std::string> wanted_files(const LiveSpace& live, const store::Store& files) {
    Env& env = live.access->env();
    const auto kept = store::sync::State::shared(live.folder, env);
    const store::sync::State& state = *kept;
    std::vector<std::string> want;
    files.each_listed("", [&](const store::OpRef& op) {
        auto file = store::sync::FileOp::parse(*op.value);
        if (!file || file->del || file->table) return true;
        const std::string path(op.key);
        // A file this copy last knew at the row's hash and size is not
        // wanted, whatever the disk holds now: gone, it was deleted here;
        // at another size, it was edited here. Looking at the disk for each
        // such row made every exchange of a large space cost a stat per file.
        if (const auto seen = state.seen.find(path);
            file->h && seen != state.seen.end() && seen->second.h == *file->h && seen->second.n == file->n)
            return true;
        auto safe = space::safe_path(op.key);
        if (!safe) return true;
        auto info = env.info(space::disk(live.folder, space::wire_path(*safe)), Follow::links);
        const bool here = info && info->exists();
        bool wanted = false;
        if (!here) {
            auto seen = state.seen.find(path);
            wanted = seen == state.seen.end() || seen->second.h != file->h.value_or("");
        } else if (info->size != file->n) {
            wanted = !store::sync::edited_here(live.folder, path, store::sync::FileMeta::of(*info), state, env);
        }
        if (wanted) want.push_back(path);
        return want.size() < k_want_max;
    });
    return want;
}

std::string mark_tail(const LiveSpace& live, const Shelf& shelf, std::uint64_t mark) {
    const auto* table = std::get_if<Shelf::Table>(&shelf.value);
    if (!table) return {};
    Env& env = live.access->env();
    if (table->name == k_files_table && mark != k_push_only) {
        json marks = store::sync::table_marks(live.folder, env);
        return ",\"marks\":" + marks.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    auto one = store::sync::table_mark(live.folder, table->name, env);
    return ",\"mark\":" + (one ? json(*one).dump(-1, ' ', false, json::error_handler_t::replace) : std::string("null"));
}

// Only the rows a table's writers wrote themselves, and a viewer's only
// what a viewer may hand over.
std::vector<store::Op> taken_from(Asked& a, const Shelf& shelf, std::vector<store::Op> ops) {
    const auto* table = std::get_if<Shelf::Table>(&shelf.value);
    if (table) {
        const std::vector<std::string> scopes = a.live.signed_for();
        const std::size_t sent = ops.size();
        ops = roles::authored(std::move(ops), table->name, scopes, a.live.address);
        if (ops.size() < sent) {
            if (auto link = a.live.daemon.lock())
                (void)link->note_refused(a.live.address, a.signer.value_or(""), table->name, sent - ops.size());
        }
    }
    const bool viewer = a.role && a.role->role == roles::Role::viewer;
    const bool own = std::holds_alternative<Shelf::Own>(shelf.value) || std::holds_alternative<Shelf::OwnTable>(shelf.value);
    if (viewer && !own) {
        ops = roles::handed_over(false, table ? std::optional<std::string_view>(table->name) : std::nullopt,
                                 std::move(ops));
    }
    return ops;
}

void say_own_files(const Asked& a, std::string_view session, const Error& error) {
    std::cerr << a.live.address << ": " << session << "'s own files: " << error.message << "\n";
}

// The reader mark after an exchange; a reader mark that cannot be saved
// costs nothing but an earlier compaction's room.
void mark_reader(Asked& a, store::Store& store, const Shelf& shelf, std::uint64_t high) {
    if (!a.person) return;
    const std::string name = reader_name(*a.person, a.signer.value_or(*a.person));
    const auto* table = std::get_if<Shelf::Table>(&shelf.value);
    const bool large = table && a.live.space.read([&](const space::Space& record) {
        return record.holds_large(table->name);
    });
    const bool a_door = large && a.live.doors.read([&](const auto& doors) { return doors.contains(name); });
    if (a_door) (void)store.forget_reader(name);
    else (void)store.set_reader_mark(name, high);
}

}  // namespace

void note_reached(const LiveSpace& live) {
    const bool own = live.space.read([](const space::Space& record) { return !record.replica.has_value(); });
    if (!own) return;
    Env& env = live.access->env();
    auto held = store::sync::lock_state(live.folder);
    if (auto saved = store::sync::save_synced_at(live.folder, env.now_ms() / 1000, env); !saved)
        std::cerr << live.address << ": the sync time was not saved: " << saved.error().message << "\n";
}

namespace {

Reply library_exchange(Asked& a, std::uint64_t mark) {
    if (!a.live.is_home() || !a.owner) return refuse(403, "a frame's store is exchanged at home, by its person's devices");
    auto link = a.live.daemon.lock();
    if (!link) return refuse(503, "this space is not managed here");
    const std::string_view id = *a.line.d;
    if (!library_frame_ok(id)) return refuse(400, "d:" + std::string(id) + " names a frame of the library");
    auto library = link->library_folder();
    if (!library) return Reply::text(500, library.error().message);
    std::error_code ec;
    if (!std::filesystem::exists(*library / std::string(id) / "frame.json", ec)) return empty_exchange(a.marks);
    const std::vector<store::Op> ops = sync_ops(a.body);
    auto opened = link->library_store(id);
    link.reset();
    if (!opened) return Reply::text(500, opened.error().message);
    auto store = (*opened)->lock();
    Carried carried{last_seq(*store), 0, ops, {}};
    auto merged = store->merge_for(ops, "");
    if (!merged) return Reply::text(400, merged.error().text());
    carried.merged_upto = last_seq(*store);
    a.marks.changed = *merged > 0;
    OpsAbove out;
    out.high = last_seq(*store);
    // A push reads nothing back, so it moves no reader mark here either.
    if (mark != k_push_only) {
        out = ops_above(*store, mark, k_sync_ops_bytes, carried);
        if (a.person) (void)store->set_reader_mark(reader_name(*a.person, a.signer.value_or(*a.person)), out.high);
    }
    a.marks.idle = !a.marks.changed && out.count == 0;
    return answer_of(*merged, std::move(out), {}, {});
}

}  // namespace

std::uint64_t sync_mark(std::string_view word) {
    word = trim_unicode_space(word);
    if (word.starts_with('+')) word.remove_prefix(1);
    return decimal_u64(word).value_or(0);
}

std::vector<store::Op> sync_ops(std::string_view body) {
    std::vector<store::Op> ops;
    // Room for every line at once: a batch of 10,000 ops moved each op it
    // held at every growth, on fresh pages.
    ops.reserve(static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')) + 1);
    // Each line is copied into the reader's own padded buffer, which stays
    // warm from line to line; one padded copy of a large body would cost
    // fresh pages on every exchange.
    for (std::size_t at = 0; at < body.size();) {
        const std::size_t end = std::min(body.find('\n', at), body.size());
        const std::string_view line = body.substr(at, end - at);
        at = end + 1;
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
        if (auto op = store::read_op(line, false)) ops.push_back(std::move(*op));
    }
    return ops;
}

bool library_frame_ok(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

OpsAbove ops_above(const store::Store& store, std::uint64_t mark, std::size_t bound, const Carried& carried) {
    OpsAbove out;
    out.high = last_seq(store);
    out.json.clear();
    out.json += '[';
    // What the request carried that the log held before it: looked up by
    // id, and only built when such an op lies above the mark.
    std::optional<store::Held> held_before;
    auto pushed = carried.pushed.begin();
    for (const store::OpRef op : store.since(mark)) {
        if (op.seq > carried.merged_after && op.seq <= carried.merged_upto) {
            out.high = op.seq;
            continue;
        }
        while (pushed != carried.pushed.end() && pushed->upto < op.seq) ++pushed;
        if (pushed != carried.pushed.end() && op.seq > pushed->after) {
            out.high = op.seq;
            continue;
        }
        if (!carried.sent.empty() && op.seq <= carried.merged_after) {
            if (!held_before) {
                held_before.emplace();
                for (const store::Op& sent : carried.sent) held_before->insert({sent.by, sent.oseq});
            }
            if (held_before->contains({op.by, op.oseq})) {
                out.high = op.seq;
                continue;
            }
        }
        const std::size_t before = out.json.size();
        if (out.count > 0) out.json += ',';
        op.append_json_text(out.json);
        if (out.count > 0 && out.json.size() + 1 > bound) {
            out.json.resize(before);
            break;
        }
        ++out.count;
        out.high = op.seq;
    }
    out.json += ']';
    return out;
}

std::string reader_name(std::string_view person, std::string_view signer) {
    std::string_view device = signer;
    if (device.starts_with(roles::k_did_prefix)) device.remove_prefix(roles::k_did_prefix.size());
    return space::device_name(person, device);
}

Reply verb_sync(Asked& a) {
    if (!a.role) return refuse(401, "sign in first");
    const std::uint64_t mark = sync_mark(a.first_word);
    if (a.line.d) return library_exchange(a, mark);
    auto named = sync_shelf(a.line.words);
    if (!named) return refuse(400, named.error());
    const Shelf shelf = std::move(*named);
    const auto* table = std::get_if<Shelf::Table>(&shelf.value);
    const auto* own = std::get_if<Shelf::Own>(&shelf.value);
    const auto* own_table = std::get_if<Shelf::OwnTable>(&shelf.value);
    if (own || own_table) {
        const std::string& session = own ? own->session : own_table->session;
        if (!session_of(a.live, session, a.person))
            return refuse(403, "a session's own state is its person's devices' alone");
    }
    if (table) {
        auto link = a.live.daemon.lock();
        if (link && link->large_away(a.live.address, table->name)) return empty_exchange(a.marks);
    }
    if (!a.live.rows) return refuse(500, "this space has no row store");
    std::vector<store::Op> ops = sync_ops(a.body);
    const bool sent_any = !ops.empty();
    ops = taken_from(a, shelf, std::move(ops));

    const bool writer = a.role->role > roles::Role::viewer;
    auto opened = own || own_table || (writer && sent_any) ? a.live.shelf(shelf) : a.live.shelf_if_any(shelf);
    if (!opened) return Reply::text(500, opened.error().message);
    if (!*opened) return empty_exchange(a.marks);
    const std::vector<std::string> owners = a.live.access->owners.get();

    // The merge's flush is waited for once the store is let go, shared with
    // the writes and merges that came meanwhile; the answer goes after it.
    std::optional<RowStore::Held> guard;
    guard.emplace((*opened)->lock());
    auto& store = *guard;
    // Read under the store's guard: a taking back of a removed member's
    // changes makes the removal known first and rewrites the store under
    // the same guard, so no merge can bring back what it took out.
    const roles::Removals removals = a.live.access->removals.get();
    const std::uint64_t before = last_seq(*store);
    if (own) {
        for (const auto& name : store::sync::own_tables_on_disk(a.live.folder, own->session, a.live.access->env())) {
            const std::string key = "_tables/" + name;
            if (auto held = store->get(key); held && held->value) continue;
            (void)store->put_signed_as("frame:" + own->session, key, "1", nullptr, std::nullopt);
        }
        if (auto named_here = store::ownfiles::name_local(*store, a.live.folder, own->session); !named_here)
            say_own_files(a, own->session, named_here.error());
    }
    const std::string scope = a.live.address;
    Carried carried{last_seq(*store), 0, ops, {}};
    auto merged = merge_authorized(
        *store, scope, ops, owners, [&scope](const store::Op& op) { return op.verify(scope); }, removals,
        store::Flush::later);
    if (!merged) return Reply::text(400, merged.error().text());
    carried.merged_upto = last_seq(*store);
    a.marks.changed = last_seq(*store) != before;
    if (own) {
        if (auto dropped = store::ownfiles::apply_deletes(*store, a.live.folder, own->session); !dropped)
            say_own_files(a, own->session, dropped.error());
    }
    // The line's own earlier pushes are left out of what goes back; what
    // this one merged is noted once it is on disk.
    std::optional<std::string> log_name;
    if (a.line.s)
        if (auto log = shelf_log(a.live.folder, shelf)) log_name = log->string();
    OpsAbove out;
    if (mark != k_push_only) {
        std::vector<PushedRanges::Range> pushed;
        if (log_name) pushed = a.live.access->pushed.above(*a.line.s, *log_name, mark);
        carried.pushed = pushed;
        out = ops_above(*store, mark, k_sync_ops_bytes, carried);
        mark_reader(a, *store, shelf, out.high);
    } else {
        out.high = last_seq(*store);
    }
    std::vector<std::string> want;
    // A push reads nothing of its answer: working out what is wanted, a
    // look at every file row, would be thrown away at every push.
    if (table && table->name == k_files_table && writer && mark != k_push_only) want = wanted_files(a.live, *store);
    else if (own) want = store::ownfiles::want(*store, a.live.folder, own->session);
    a.marks.idle = !a.marks.changed && out.count == 0 && want.empty();
    Reply answer = answer_of(*merged, std::move(out), want, mark_tail(a.live, shelf, mark));
    const store::Owed owed = store->owed();
    guard.reset();
    // Noted once the rows are let go: the daemon's writers of file rows
    // take the sync state's lock first and the rows' guard under it.
    if (table && table->name == k_files_table && a.person && mark != k_push_only) note_reached(a.live);
    if (auto flushed = wait_flushed(**opened, owed); !flushed) return Reply::text(400, flushed.error().text());
    if (mark == k_push_only && log_name)
        a.live.access->pushed.note(*a.line.s, *log_name, {carried.merged_after, carried.merged_upto});
    return answer;
}

}  // namespace tarnwick::door
