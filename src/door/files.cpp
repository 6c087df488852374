#include "door/files.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "door/forward.hpp"
#include "door/gate.hpp"
#include "door/line.hpp"
#include "door/signers.hpp"
#include "model/listing.hpp"
#include "model/space.hpp"
#include "model/space_paths.hpp"
#include "rows/published.hpp"
#include "rows/row_readers.hpp"
#include "store/shelf.hpp"
#include "store/staged_room.hpp"
#include "store/staging.hpp"
#include "store/sync_state.hpp"
#include "store/walk.hpp"
#include "util/blake3.hpp"
#include "util/bytes.hpp"
#include "util/part_buffers.hpp"
#include "util/utf8.hpp"

namespace tarnwick::door {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_bad_name = "bad name";
constexpr std::string_view k_control_name = "a file name may not hold a control character";
constexpr std::string_view k_forbidden = "forbidden";
constexpr std::string_view k_not_found = "not found";
constexpr std::string_view k_not_managed = "this space is not managed here";
constexpr std::string_view k_changed = "that file changed here since you last synced";
constexpr std::string_view k_staged_usage = "PUT.PART /files/<path>?at=&n=&h=";

Reply text(std::uint16_t status, std::string_view sentence) { return Reply::text(status, std::string(sentence)); }

// A write the daemon refused: a file or folder of this space in its way
// (409) tells the sender to meet it first; the rest is a bad request.
std::uint16_t refused_status(const Error& e) { return e.kind == ErrorKind::conflict ? 409 : 400; }

bool hex_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool lower_hex(std::string_view h) {
    for (char c : h)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// What the row log says of the space for this request.
struct Seen {
    space::Published published;
    space::Links links;
};

Seen read_rows(const FileAsk& ask) {
    auto held = ask.live.rows->lock();
    Seen seen{space::Published::of(*held), space::links_in(*held)};
    if (ask.confined) {
        seen.published = std::move(seen.published).opened(ask.confined->first, ask.confined->second);
    } else if (stranger_in_open(ask.live, ask.owner || ask.member.has_value())) {
        seen.published = std::move(seen.published).in_open_space();
    }
    return seen;
}

// The `_files` row of a path, read from the live space's table when it has
// one here; none when it has none or it cannot be read.
std::optional<store::sync::FileOp> logged(const LiveSpace& live, std::string_view wire) {
    auto store = live.shelf_if_any(Shelf{Shelf::Table{"_files"}});
    if (!store || !*store) return std::nullopt;
    std::optional<std::string> value;
    {
        auto held = (*store)->lock();
        auto op = held->get(wire);
        if (!op || !op->value) return std::nullopt;
        value = std::string(*op->value);
    }
    auto parsed = store::sync::FileOp::parse(*value);
    if (!parsed) return std::nullopt;
    return *parsed;
}

Reply whole_file(const fs::path& file, std::string_view target) {
    std::error_code ec;
    const auto status = fs::status(file, ec);
    if (ec || !fs::is_regular_file(status)) return text(404, k_not_found);
    const auto size = fs::file_size(file, ec);
    if (ec) return text(404, k_not_found);
    Reply::File reply{file, std::string(content_type(file)), std::nullopt, size};
    if (query_piece(target, "dl=1")) {
        const std::string name = file.filename().string();
        reply.download_name = space::wire_path(fs::path(name));
    }
    return Reply{std::move(reply)};
}

Reply read_file(const FileAsk& ask, const Seen& seen, std::string_view wire) {
    const LiveSpace& live = ask.live;
    if (!ask.owner && !ask.member) {
        auto over = seen.published.row_over(wire);
        if (!over || over->second.kind() != space::Reach::Kind::open) return text(404, k_not_found);
    }
    // A symbolic link is read through only when the space links it in.
    if (!reachable_here(live, seen.links, wire)) return text(404, k_not_found);
    const fs::path disk = space::disk(live.folder, wire);
    std::error_code ec;
    const auto status = fs::status(disk, ec);
    if (ec || !fs::exists(status)) {
        if (logs_only(live) || out_of_room(live)) {
            auto row = logged(live, wire);
            if (row && !row->del) return from_a_door(live, wire);
        }
        return from_the_linker(live, seen.links, wire, false);
    }
    if (fs::is_directory(status)) {
        if (!reachable_here(live, seen.links, wire.empty() ? "index.html" : std::string(wire) + "/index.html"))
            return text(404, k_not_found);
        return whole_file(disk / "index.html", ask.target);
    }
    if (auto part = part_query(ask.target)) {
        auto bytes = store::sync::read_part(disk, part->at, part->len, live.access->env());
        if (!bytes) return Reply::text(500, bytes.error().message);
        std::string body = bytes->size() >= parts::k_kept_from ? parts::take_text(bytes->size()) : std::string();
        body.assign(as_text(*bytes));
        parts::give(std::move(*bytes));
        return Reply::bytes(200, "application/octet-stream", std::move(body));
    }
    if (logs_only(live)) {
        if (auto link = live.daemon.lock()) link->note_opened(live.address, wire);
    }
    return whole_file(disk, ask.target);
}

std::string writer_of(const FileAsk& ask) {
    if (!ask.member) return "owner:local";
    return (ask.owner ? "owner:" : "member:") + *ask.member;
}

// What the staged file holds, as the sender reads it: `have` from the first
// byte on, and `held`, the spans apart past it, which it need not send again.
json held_answer(const store::sync::Ranges& held) {
    json answer{{"have", held.prefix()}};
    json apart = json::array();
    for (const auto& span : held.spans())
        if (span.begin != 0) apart.push_back(json::array({span.begin, span.end}));
    if (!apart.empty()) answer["held"] = std::move(apart);
    return answer;
}

// The staged upload: one part written at its offset, the file placed once
// it holds every byte.
Reply staged_part(const FileAsk& ask, DaemonLink& link, std::string_view wire, const StagedQuery& staged,
                  const std::string& writer) {
    Env& env = ask.live.access->env();
    auto file = store::sync::writer_staging(ask.live.folder, writer, staged.h);
    if (!file) return Reply::text(500, file.error().message);
    // Parts may come in any order, a sender keeping several in flight; each
    // lands at its offset, within the file's size.
    if (!ask.body.empty()) {
        if (ask.body.size() > staged.n || staged.at > staged.n - ask.body.size())
            return text(400, "a part ends past the size of its file");
        const auto held = store::sync::held_ranges(*file, env);
        if (!held) return Reply::text(500, held.error().message);
        if (!held->covers(staged.at, staged.at + ask.body.size())) {
            const auto here = env.info(*file, Follow::no_links);
            const std::uint64_t has = here && here->kind == FileKind::file ? here->size : 0;
            const std::uint64_t all = store::sync::staged_by(ask.live.folder, writer, env);
            if (!store::sync::staging_fits(all, has, staged.n))
                return Reply::text(413, "your unfinished uploads here would pass " +
                                            std::to_string(store::sync::k_staged_per_writer >> 30) +
                                            " GiB: let one finish before starting another");
        }
    }
    auto held = store::sync::stage_part(*file, staged.at, as_bytes(ask.body), env);
    if (!held) return Reply::text(held.error().kind == ErrorKind::invalid ? 400 : 500, held.error().message);
    // Every part, and every ask of how much is here, keeps the upload from
    // the sweep of staging files untouched for a day.
    store::sync::touch_staged(*file, env);
    if (!held->covers(0, staged.n)) return Reply::json(202, held_answer(*held));
    store::sync::wait_for_writes(*file);
    const auto here = env.info(*file, Follow::no_links);
    if (here && here->size == staged.n) {
        std::optional<std::string> hash = store::sync::staged_digest(*file, staged.n);
        if (!hash)
            if (auto read = store::sync::hash_file(*file)) hash = std::move(read->hex);
        if (hash && *hash == staged.h) {
            auto kept = link.keep_staged(ask.live.address, wire, *file, staged.h, staged.n, writer);
            if (kept) return Reply::json(200, *kept);
            // A completion that cannot be placed starts again next time.
            (void)store::sync::drop_staged(*file, env);
            return Reply::text(refused_status(kept.error()), kept.error().message);
        }
    }
    (void)store::sync::drop_staged(*file, env);
    return text(400, "the parts did not make the file named");
}

Reply write_file(const FileAsk& ask, const Seen& seen, std::string_view wire) {
    const LiveSpace& live = ask.live;
    const std::string writer = writer_of(ask);
    auto link = live.daemon.lock();
    if (!link) return text(503, k_not_managed);
    if (!reachable_here(live, seen.links, wire))
        return text(403, "nothing is written through a link this space does not link in");
    if (auto linker = linker_of_reachable(seen.links, wire)) {
        if (person_of(live, ask.member) != linker->did)
            return text(403, "only the person who linked this in changes it");
        if (ask.frame && live.held(ask.frame->id))
            return text(403, "a frame kept in the space changes nothing linked in");
    }
    const bool put = ask.verb == "PUT";
    const bool part = ask.verb == "PUT.PART";
    if (put && query_piece(ask.target, "new=1")) {
        if (auto taken = link->name_free(live.address, wire); !taken) return Reply::text(409, taken.error().message);
    }
    const auto base = query_of(ask.target, "base");
    const fs::path disk = space::disk(live.folder, wire);
    // The base costs a hash of the whole file here: an upload in parts
    // checks it on the part that starts it and on the part that places it,
    // not on every part in between (a 1 GiB file comes in hundreds).
    bool check_base = base.has_value();
    if (part && check_base)
        if (const auto q = staged_query(ask.target); q && q->at != 0 && q->at + ask.body.size() < q->n)
            check_base = false;
    if (check_base) {
        std::error_code ec;
        if (fs::is_regular_file(fs::status(disk, ec))) {
            auto hash = store::sync::hash_file(disk);
            if (!hash || hash->hex != *base) return text(409, k_changed);
        } else if (fs::is_directory(fs::symlink_status(disk, ec))) {
            // A base names a file's content: a folder here now is not it.
            return text(409, k_changed);
        }
    }
    // An upper-case `h` would never equal the digest the last part is
    // checked against: such an upload is refused before anything is staged.
    std::optional<StagedQuery> staged;
    if (part) {
        staged = staged_query(ask.target);
        if (staged && !lower_hex(staged->h)) staged.reset();
    }
    if (ask.marked && (put || part)) {
        std::optional<std::string> fresh;
        if (put) fresh = blake3_hex(as_bytes(ask.body));
        if (staged) fresh = staged->h;
        auto row = logged(live, wire);
        if (row && !row->del && !row->table && row->h && row->h != fresh && base != std::string_view(*row->h))
            return text(409, k_changed);
        // Nothing logged, yet a file is here: one made or made again here
        // that the next scan has still to log. Another device's write that
        // knows no version of it would destroy it unseen; refused, the
        // sender meets the logged file at its next exchange and keeps its
        // own bytes beside it.
        if ((!row || row->del) && fresh && !base) {
            std::error_code ec;
            if (fs::is_regular_file(fs::symlink_status(disk, ec))) {
                auto hash = store::sync::hash_file(disk);
                if (!hash || hash->hex != *fresh) return text(409, k_changed);
            }
        }
    }
    if (put) {
        auto kept = link->keep_file(live.address, wire, ask.body, writer);
        if (!kept) return Reply::text(refused_status(kept.error()), kept.error().message);
        return Reply::json(200, *kept);
    }
    if (ask.verb == "POST") {
        auto made = link->make_folder(live.address, wire);
        if (!made) return Reply::text(400, made.error().message);
        return Reply::json(200, ordered_json{{"path", std::string(wire)}, {"dir", true}});
    }
    if (ask.verb == "DELETE") {
        auto dropped = link->drop_file(live.address, wire, writer);
        // Nothing there, a file above the path too, is what the sender
        // wants: it forgets the file rather than asking again.
        std::error_code ec;
        if (!dropped && dropped.error().kind == ErrorKind::not_found &&
            fs::symlink_status(disk, ec).type() == fs::file_type::not_found)
            return text(404, k_not_found);
        if (!dropped) return Reply::text(400, dropped.error().message);
        return Reply::json(200, *dropped);
    }
    if (part) {
        if (!staged) return text(400, k_staged_usage);
        return staged_part(ask, *link, wire, *staged, writer);
    }
    return text(405, "files take GET, PUT, POST and DELETE");
}

}  // namespace

std::optional<std::uint64_t> query_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<PartQuery> part_query(std::string_view target) {
    const auto at = query_of(target, "at");
    const auto len = query_of(target, "len");
    if (!at || !len) return std::nullopt;
    const auto a = query_number(*at);
    const auto l = query_number(*len);
    if (!a || !l) return std::nullopt;
    return PartQuery{*a, *l};
}

std::optional<StagedQuery> staged_query(std::string_view target) {
    const auto at = query_of(target, "at");
    const auto n = query_of(target, "n");
    const auto h = query_of(target, "h");
    if (!at || !n || !h || h->size() != 64) return std::nullopt;
    for (char c : *h)
        if (!hex_char(c)) return std::nullopt;
    const auto a = query_number(*at);
    const auto size = query_number(*n);
    if (!a || !size) return std::nullopt;
    return StagedQuery{*a, *size, std::string(*h)};
}

bool query_piece(std::string_view target, std::string_view word) {
    const std::size_t mark = target.find('?');
    if (mark == std::string_view::npos) return false;
    std::string_view rest = target.substr(mark + 1);
    while (true) {
        const std::size_t amp = rest.find('&');
        if (rest.substr(0, amp) == word) return true;
        if (amp == std::string_view::npos) return false;
        rest.remove_prefix(amp + 1);
    }
}

Reply files_request(const FileAsk& ask) {
    // 1. The path, decoded.
    const std::string_view path = ask.target.substr(0, ask.target.find('?'));
    constexpr std::string_view files = "/files/";
    if (path.size() < files.size() || !path.starts_with(files)) return text(400, k_bad_name);
    const auto decoded = percent_decode(path.substr(files.size()));
    if (!decoded) return text(400, k_bad_name);
    // 2. Safe within the space. A name with a control character is never
    // written: no row could carry it.
    const auto safe = space::safe_path(*decoded);
    if (!safe) return text(403, k_forbidden);
    if (ask.verb != "GET" && holds_control(*decoded)) return text(400, k_control_name);
    // 3. What the space publishes, and its links.
    const Seen seen = read_rows(ask);
    // 4. The wire path.
    const std::string wire = space::wire_path(*safe);
    // 5. What a frame may reach.
    if (ask.frame && !ask.live.draws(ask.frame->id)) {
        if (in_a_link(ask.live, seen.links, wire))
            return text(403, "a frame reaches nothing linked in: it lies on its linker's drive");
        const bool get = ask.verb == "GET";
        const bool granted = space::in_frame_data(wire) || (get && (ask.grant == "read" || ask.grant == "write")) ||
                             (!get && ask.grant == "write");
        if (!granted) return text(403, "this frame did not ask for the space's files");
    }
    // 6. Read or write.
    if (ask.verb == "GET") return read_file(ask, seen, wire);
    return write_file(ask, seen, wire);
}

Reply files_verb(Asked& a) {
    FileAsk ask{.live = a.live,
                .verb = a.line.verb,
                .target = a.first_word,
                .body = a.body,
                .owner = a.owner,
                .member = a.member ? a.person : std::nullopt,
                .frame = a.named_session,
                .grant = "none",
                .confined = std::nullopt,
                .marked = false};
    // A visitor who came through a link reads what that link opens, as
    // TREE lists it.
    if (a.ctx.scope) ask.confined.emplace(*a.ctx.scope, a.ctx.reach);
    if (ask.frame && !a.live.draws(ask.frame->id)) {
        // A frame whose manifest cannot be read is granted nothing.
        if (auto link = a.live.daemon.lock()) {
            if (auto grant = link->frame_grant(a.live.address, ask.frame->id)) ask.grant = std::move(*grant);
        }
    }
    ask.marked = a.line.s && a.live.access->has_synced(*a.line.s);
    return files_request(ask);
}

}  // namespace tarnwick::door
