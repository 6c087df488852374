/*
 * Carries out what a frame's worker asks of its space: rows and files. A request line first goes
 * through instance_of, which ties it to a served space and a running session and checks that the
 * worker belongs to that frame's code. The resulting Acting is then passed to kv_for_worker or
 * file_for_worker. Row requests are checked for grants and reserved keys, then written with the
 * author's proof, forwarded to the keeping device or served from a local shelf. File requests go
 * to the session's own folder or, after grant and link checks, to the space's folder.
 */
#include "door/worker_services.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "door/live_space.hpp"
#include "door/rows_verbs.hpp"
#include "frames/arbiter.hpp"
#include "frames/manifest.hpp"
#include "frames/worker_lines.hpp"
#include "model/listing.hpp"
#include "model/row_auth.hpp"
#include "model/roles.hpp"
#include "model/space.hpp"
#include "model/space_paths.hpp"
#include "rows/multihost.hpp"
#include "rows/row_auth.hpp"
#include "rows/row_readers.hpp"
#include "util/encoding.hpp"
#include "util/utf8.hpp"

namespace tarnwick::arbiter {

namespace fs = std::filesystem;
using door::LiveSpace;
using door::Shelf;

namespace {

json op_json(const store::OpRef& op, std::string_view presented) { return door::present(op, presented).to_json(); }

Result<json> stored(store::StoreResult<store::Op> written, std::string_view presented) {
    if (!written) return std::unexpected(written.error().to_error());
    return op_json(*written, presented);
}

// Rows and files changed on a frame's behalf are marked with its session id, which sets them apart
// from the "member:" writer of a proved row.
std::string writer_of(const Acting& acting) { return "frame:" + acting.run->id; }

// A row of a signed table, written as its author signed it.
Result<json> put_proved_row(const Acting& acting, const KvAsk& ask, const KvRoute& route) {
    // "add" there would write a deletion the author never asked for: the
    // worker core only ever sends "put" with a proof.
    if (ask.op == "add") return fail(ErrorKind::forbidden, std::string(k_needs_proof));
    const LiveSpace& live = *acting.live;
    const json* proof = ask.proof;
    // Gives a pointer into the proof, or null when the proof is absent, is not an object or lacks
    // the name, so the checks below need just one test for each field.
    const auto field = [&](const char* name) -> const json* {
        if (!proof || !proof->is_object()) return nullptr;
        const auto it = proof->find(name);
        return it == proof->end() ? nullptr : &*it;
    };
    const json* by = field("by");
    const json* at = field("at");
    const json* sig = field("sig");
    const json* dlg = field("dlg");
    // The instant must be an unsigned number, so a negative or fractional one is refused like a
    // missing field. The delegation in dlg is optional.
    if (!by || !by->is_string() || !at || !at->is_number_unsigned() || !sig || !sig->is_string())
        return fail(ErrorKind::forbidden, std::string(k_needs_proof));
    const std::uint64_t instant = at->get<std::uint64_t>();
    const std::uint64_t now = live.access->env().now_ms();
    // Both values are unsigned, so the smaller is taken from the larger; a plain subtraction would
    // wrap for an instant slightly ahead of this clock.
    if ((instant > now ? instant - now : now - instant) > k_proof_window_ms)
        return fail(ErrorKind::forbidden, "that proof's instant is too far from this computer's clock");

    // The op is rebuilt from the author's name, key, value and instant, because the signature is
    // checked over these. For a deletion the value stays unset, which differs from an empty text.
    store::Op op;
    op.writer = "member:" + by->get<std::string>();
    op.key = route.rest;
    if (ask.op == "put") op.value = ask.value.value_or("");
    op.hlc = instant;
    op.sig = sig->get<std::string>();
    if (dlg && dlg->is_string()) op.dlg = dlg->get<std::string>();
    const std::vector<std::string> scopes = live.signed_for();
    // The check comes before the shelf is opened and locked, so a bad proof never reaches the
    // store.
    if (!roles::signed_row_stands(*route.table, scopes, op))
        return fail(ErrorKind::forbidden, "that proof is not this row's author's, over this row");

    auto store = TRY(live.shelf(route.shelf));
    auto held = store->lock();
    // The author's instant and signature are passed on with the row instead of a fresh write being
    // made in the frame's name, so the stored row still matches what was signed.
    return stored(held->put_at(op.writer, op.key, op.value, op.hlc, *op.sig, op.dlg), route.presented);
}

// A table this device leaves to another: the same request as a door line.
Result<json> forwarded(const Acting& acting, door::DaemonLink& link, const KvAsk& ask, const KvRoute& route) {
    TRY(forwardable(ask, route));
    // The presented table name and the rest of the key were split by the routing; the keeper needs
    // them joined again as one key.
    const std::string wire = door::wire_key(route.presented + route.rest);
    std::string verb;
    std::string body;
    if (ask.op == "get") verb = "KV.GET";
    else if (ask.op == "put") verb = "KV.PUT", body = ask.value.value_or("");
    else if (ask.op == "del") verb = "KV.DEL";
    else if (ask.op == "add") verb = "KV.ADD", body = ask.value.value_or("0");
    else if (ask.op == "list") verb = "KV.LIST";
    else if (ask.op == "query") verb = "KV.QUERY", body = ask.value.value_or("{}");
    else return fail(ErrorKind::invalid, "unknown kv op " + ask.op);

    // Two failures are told apart: an error from the link is passed on as it is, while an empty
    // answer means that no device replied.
    auto answer = TRY(link.at_keeper(acting.live->address, verb + " " + wire, body));
    if (!answer) return fail(ErrorKind::unavailable, "this table is kept on another device, and none is answering");
    const auto& [status, text] = *answer;
    if (status == 200) return parse_json(text);
    // A missing row is null for a get, the same as served_here gives, so the worker can't tell
    // where the table is kept. For other ops a 404 is an error.
    if (status == 404 && ask.op == "get") return json(nullptr);
    // This exact reply to a query is taken to mean that the keeper doesn't know the verb, so the
    // worker gets a message that says what to do.
    if (status == 400 && ask.op == "query" && text == "bad request")
        return fail(ErrorKind::unavailable,
                    "the device that keeps this table needs an update before it can answer a query");
    // The text comes from another device and may hold bytes that are not UTF-8, so these are
    // replaced before it goes into an error message.
    return fail(ErrorKind::unavailable, utf8_replace_bad_bytes(text));
}

// Runs the op on a shelf of this device. The store stays locked for the whole op, and the block
// ends before the daemon is told, so the notice is not sent with the lock held.
Result<json> served_here(const Acting& acting, const KvAsk& ask, const KvRoute& route) {
    const LiveSpace& live = *acting.live;
    auto store = TRY(live.shelf(route.shelf));
    Result<json> out = json();
    {
        auto held = store->lock();
        const std::string writer = writer_of(acting);
        if (ask.op == "get") {
            const auto op = held->get(route.rest);
            // A key without a row gives null, not an error.
            out = op ? op_json(*op, route.presented) : json(nullptr);
        } else if (ask.op == "list") {
            json rows = json::array();
            for (const auto& op : held->list(route.rest)) rows.push_back(op_json(op, route.presented));
            out = std::move(rows);
        } else if (ask.op == "query") {
            const door::QueryAsked asked = door::query_asked(ask.value.value_or("{}"));
            const auto found = held->query(route.rest, asked.where, asked.limit, asked.offset);
            json rows = json::array();
            for (const auto& op : found.rows) rows.push_back(op_json(op, route.presented));
            // The total comes from the store beside the rows, since the limit and offset may have
            // cut the rows down to one page.
            out = json{{"rows", std::move(rows)}, {"total", found.total}};
        } else if (ask.op == "put") {
            out = stored(held->put(writer, route.rest, std::string_view(ask.value.value_or(""))), route.presented);
        } else if (ask.op == "del") {
            // A deletion is a put without a value, so it goes through the same store path as a
            // write and returns an op as well.
            out = stored(held->put(writer, route.rest, std::nullopt), route.presented);
        } else if (ask.op == "add") {
            // A missing amount counts as 0. An amount that can't be read returns from here, before
            // anything is written.
            const std::uint64_t amount = TRY(add_amount(ask.value.value_or("0")));
            out = stored(held->add(writer, route.rest, amount), route.presented);
        } else {
            return fail(ErrorKind::invalid, "unknown kv op " + ask.op);
        }
    }
    // A frame's store lies in the person's library, which the home space
    // offers; the other stores announce their ops to their own watchers.
    if (out && route.writes && std::holds_alternative<Shelf::FrameData>(route.shelf.value)) {
        // Reached only for a successful write to frame data. Without a daemon or a home space
        // there is nobody to tell, and the write still stands.
        if (auto link = live.daemon.lock())
            if (const auto home = link->home_address()) link->touched(*home, true, true);
    }
    return out;
}

// The daemon link answers with key-ordered JSON, while the worker's results use the plain type;
// writing it out and parsing it again converts one to the other.
json object_of(const ordered_json& value) { return json::parse(value.dump()); }

std::string read_whole(const fs::path& path, std::error_code& ec) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // A failed open may leave errno at zero, so a general I/O error stands in; otherwise the
        // code would read as success and the caller would take the empty text for the file.
        ec = std::error_code(errno ? errno : EIO, std::generic_category());
        return {};
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) ec = std::error_code(EIO, std::generic_category());
    return bytes;
}

// File bytes can be anything, while JSON strings must be valid Unicode, so they travel as base64.
json b64_of(std::string_view bytes) {
    return json{{"b64", base64_encode(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))}};
}

std::string too_large_to_read(std::string_view trimmed) {
    return std::string(trimmed) + " is larger than a frame's server half reads at once";
}

// A read of at most the cap: null for what is not a regular file.
Result<json> read_capped(const fs::path& target, std::string_view trimmed, bool missing_is_null) {
    std::error_code ec;
    const auto status = fs::status(target, ec);
    if (ec || !fs::is_regular_file(status)) return json(nullptr);
    const auto size = fs::file_size(target, ec);
    if (ec) return missing_is_null ? Result<json>(json(nullptr)) : fail(ErrorKind::io, ec.message());
    // Checked before reading, so that an oversized file is not loaded into memory at all.
    if (size > k_worker_file_max) return fail(ErrorKind::too_large, too_large_to_read(trimmed));
    std::string bytes = read_whole(target, ec);
    if (ec) return missing_is_null ? Result<json>(json(nullptr)) : fail(ErrorKind::io, ec.message());
    // Checked again because the file may have grown between the size query and the read.
    if (bytes.size() > k_worker_file_max) return fail(ErrorKind::too_large, too_large_to_read(trimmed));
    return b64_of(bytes);
}

json entry_json(const space::Entry& entry) {
    return json{{"name", entry.name}, {"dir", entry.dir}, {"bytes", entry.bytes}};
}

}  // namespace

// Turns the line's frame name into the space and session it acts for. The steps fail one by one,
// so the message says whether the name, the space or the session was wrong.
Result<Acting> instance_of(const LiveAt& live_at, const json& line) {
    const auto frame_at = line.find("frame");
    const std::string frame = frame_at != line.end() && frame_at->is_string() ? frame_at->get<std::string>() : "";
    const auto parts = split_instance(frame);
    if (!parts) return fail(ErrorKind::not_found, frame + " is not an instance");
    const auto& [address, session] = *parts;
    auto live = live_at(address);
    if (!live) return fail(ErrorKind::not_found, address + " is not being served here");
    auto run = live->session(session);
    if (!run) return fail(ErrorKind::not_found, session + " is not running in " + address);
    const auto code = line.find("code");
    // The session was named by the worker itself, so its code key is compared with the one of the
    // running source. A worker started for one frame is refused when it names an instance of
    // another.
    if (code == line.end() || !code->is_string() || code->get<std::string>() != code_key(run->source))
        return fail(ErrorKind::forbidden, "a worker may only act for instances of its own frame");
    return Acting{std::move(live), std::move(run)};
}

// The order of the checks matters: grants and reserved keys come before any path that writes, and
// each later step assumes that the earlier ones passed.
Result<json> kv_for_worker(const Acting& acting, const json& line) {
    const LiveSpace& live = *acting.live;
    const KvAsk ask = read_kv(line);
    // Leading is a question about this device, not a row, so it is answered before routing. The
    // device is named by the user's DID and this door, and without a daemon it doesn't lead.
    if (ask.op == "lead") {
        const auto link = live.daemon.lock();
        if (!link) return json(false);
        const std::string device = link->user_did() + "#" + live.door;
        const std::uint64_t now_s = live.access->env().now_ms() / 1000;
        auto rows = live.rows->lock();
        return json(multihost::leads(*rows, acting.run->id, device, now_s));
    }
    const KvRoute route = route_kv(acting.run->id, ask);
    if (route.table) TRY(grants(acting.run->parsed.get(), route.writes, space::in_frame_data(*route.table)));
    if (route.writes && roles::is_reserved(route.rest)) return fail(ErrorKind::forbidden, std::string(k_reserved_write));
    // A row that belongs to an author can't be written in the frame's own name, even with a grant.
    // This comes before the test for large tables, so such a row is put on this device's shelf.
    if (route.writes && route.table && roles::signed_row_author(*route.table, route.rest))
        return put_proved_row(acting, ask, route);
    if (route.table) {
        // The locked link stays in scope until the forwarded call returns, which keeps the daemon
        // alive while it is used by reference.
        if (auto link = live.daemon.lock(); link && link->large_away(live.address, *route.table))
            return forwarded(acting, *link, ask, route);
    }
    return served_here(acting, ask, route);
}

Result<json> file_for_worker(const Acting& acting, const json& line) {
    const LiveSpace& live = *acting.live;
    const FileAsk ask = read_file(line);
    const fs::path path = TRY(file_path(ask.path));
    // A session's own files need no grant and can't be reached through another session's id, since
    // the folder is built from the acting run's id.
    if (ask.own) {
        const fs::path root = TRY(space::session_dir(live.folder, acting.run->id)) / "files";
        return own_file(root, path, ask.op, line);
    }
    // An empty path means the top of the space, and its wire form is empty too.
    const std::string wire = path.empty() ? std::string() : space::wire_path(path);
    TRY(grants(acting.run->parsed.get(), ask.writes, space::in_frame_data(wire)));
    const fs::path target = path.empty() ? live.folder : live.folder / path;
    // The links are copied out under the lock, which is released before any disk work, so a slow
    // drive doesn't hold up the rows.
    space::Links links;
    {
        auto rows = live.rows->lock();
        links = space::links_in(*rows);
    }
    // Both sources are asked: the links recorded in the rows and those found on the disk. Either
    // one is enough to refuse the request.
    if (!wire.empty() && (space::link_over(links, wire) || space::linked_on_disk(live.folder, wire)))
        return fail(ErrorKind::forbidden, "a frame reaches nothing linked in: it lies on its linker's drive");

    const std::string writer = writer_of(acting);
    // Changes to the space's files go through the daemon link with the frame as writer, not
    // straight to the disk, so without a daemon they fail while reads and lists still work.
    if (ask.op == "write" || ask.op == "remove") {
        const auto link = live.daemon.lock();
        if (!link) return fail(ErrorKind::unavailable, "this space is not managed here");
        if (ask.op == "remove") return object_of(TRY(link->drop_file(live.address, wire, writer)));
        const std::string bytes = TRY(file_body(line));
        return object_of(TRY(link->keep_file(live.address, wire, bytes, writer)));
    }
    if (ask.op == "read") return read_capped(target, ask.path, false);
    if (ask.op == "list") {
        json out = json::array();
        for (const auto& entry : space::list_level(target)) {
            // Links are left out of the listing because a request for one would be refused above.
            // Entries that are links on disk go first, then those covered by a recorded link:
            // "a.txt" in "docs" is tested as "docs/a.txt".
            if (entry.kind == space::Entry::Kind::link) continue;
            const std::string at = ask.path.empty() ? entry.name : ask.path + "/" + entry.name;
            if (space::link_over(links, at)) continue;
            out.push_back(entry_json(entry));
        }
        return out;
    }
    return fail(ErrorKind::invalid, "unknown file op " + ask.op);
}

// Works straight on the disk below the session's folder, with no daemon and no grants. The path
// must already have passed file_path, as it has when file_for_worker calls this.
Result<json> own_file(const fs::path& root, const fs::path& path, std::string_view op, const json& line) {
    const fs::path target = path.empty() ? root : root / path;
    const std::string wire = path.empty() ? std::string() : space::wire_path(path);
    std::error_code ec;
    if (op == "remove") {
        // The status is that of the link itself, not of its target, so removing a link to a folder
        // deletes the link and leaves the folder's contents alone. A target that doesn't exist
        // answers like a removed one, so a repeated remove succeeds.
        const auto status = fs::symlink_status(target, ec);
        if (ec || !fs::exists(status)) return json{{"path", wire}};
        if (fs::is_directory(status)) fs::remove_all(target, ec);
        else fs::remove(target, ec);
        if (ec) return fail(ErrorKind::io, ec.message());
        return json{{"path", wire}};
    }
    if (op == "write") {
        const std::string bytes = TRY(file_body(line));
        // The session's folder may not exist before its first write, so the parents are made on
        // demand.
        fs::create_directories(target.parent_path(), ec);
        if (ec) return fail(ErrorKind::io, ec.message());
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closing before the last test flushes the buffer, so a full disk is reported as an error
        // and not as a finished write. The file was emptied on opening, so a failed write doesn't
        // bring the old contents back.
        if (out) out.close();
        if (!out) return fail(ErrorKind::io, std::error_code(errno ? errno : EIO, std::generic_category()).message());
        return json{{"path", wire}, {"bytes", bytes.size()}};
    }
    // The path is read from the line again just for the text of a size error; the file itself is
    // found through target.
    if (op == "read") return read_capped(target, read_file(line).path, true);
    if (op == "list") {
        json out = json::array();
        for (const auto& entry : space::list_level(target)) out.push_back(entry_json(entry));
        return out;
    }
    return fail(ErrorKind::invalid, "unknown file op " + std::string(op));
}

}  // namespace tarnwick::arbiter
