/*
 * Keeps a log of ops in a file and, in memory, the winning op of each key. `open_with` claims the
 * log, parses it, mends its tail and rebuilds `held`, `view` and `next_seq`. Local writes and
 * merges both go through `commit`, which appends their lines and hands the ops that reached the
 * file to `take_in`, where memory is updated and subscribers are told. `compact` rewrites the log
 * without the ops no longer needed, guided by marks and checkpoints kept in a separate meta file.
 * `view` points into `ops`, so the two have to be replaced together.
 */
#include "store/store.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>
#include <set>

#include "model/roles.hpp"
#include "model/space_paths.hpp"
#include "store/log_reader.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

namespace tarnwick::store {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t k_u64_max = std::numeric_limits<std::uint64_t>::max();
// A merge writes its lines in pieces of about this size, so a large batch
// costs few system calls and little extra memory.
constexpr std::size_t k_merge_write_bytes = 1 << 20;

// Sticks at the top instead of wrapping round to 0: `sat_add(k_u64_max, 1)` is `k_u64_max`. The
// test subtracts, so it cannot overflow itself.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > k_u64_max - b ? k_u64_max : a + b; }

StoreError io(Error error) { return StoreError::io_failure(std::move(error)); }

// The text of a key as a double-quoted string with escapes.
std::string debug_quoted(std::string_view key) {
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out = "\"";
    std::size_t i = 0;
    while (i < key.size()) {
        char32_t cp = 0;
        const std::size_t n = utf8_sequence(key, i, cp);
        // A length of 0 means there is no valid sequence at `i`. That one byte is shown in hex,
        // 0xff as `\x{ff}`, and the walk goes on behind it, so a damaged key still prints to its
        // end.
        if (n == 0) {
            const auto b = static_cast<unsigned char>(key[i]);
            out += "\\x{";
            out.push_back(k_hex[b >> 4]);
            out.push_back(k_hex[b & 0xF]);
            out += "}";
            ++i;
            continue;
        }
        switch (cp) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\t': out += "\\t"; break;
            case U'\0': out += "\\0"; break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
                    char buf[16];
                    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(cp), 16);
                    (void)ec;
                    out += "\\u{";
                    out.append(buf, end);
                    out += "}";
                } else {
                    out.append(key.substr(i, n));
                }
        }
        i += n;
    }
    out += "\"";
    return out;
}

// Texts kept in an op must be UTF-8, or its line could not be read back.
std::string clean(std::string_view text) {
    return utf8_valid(text) ? std::string(text) : utf8_replace_invalid(text);
}

// A merged op with a bad text is left out, not mended as `clean` does for local ones. The key is
// not tested here because `key_ok` refuses invalid UTF-8 itself.
bool op_texts_ok(const Op& op) {
    return utf8_valid(op.writer) && utf8_valid(op.by) && (!op.value || utf8_valid(*op.value)) &&
           (!op.sig || utf8_valid(*op.sig)) && (!op.dlg || utf8_valid(*op.dlg));
}

// The nearest enclosing folder named `_meta`, the meta path itself first;
// the folder holding it is the space folder.
std::optional<fs::path> space_folder_of(const fs::path& meta) {
    // Climbs one folder at a time: `/s/_meta/log.json` gives `/s`. A path without such a folder
    // ends at the root or at an empty parent, with none.
    fs::path p = meta;
    while (true) {
        if (p.filename() == "_meta") return p.parent_path();
        if (!p.has_relative_path() || p.parent_path() == p) return std::nullopt;
        fs::path parent = p.parent_path();
        if (parent.empty()) return std::nullopt;
        p = parent;
    }
}

fs::path folder_of(const fs::path& file) { return file.parent_path().empty() ? fs::path(".") : file.parent_path(); }

// Compares whole path components, not characters, so `/s/ab` does not lie within `/s/a`, while a
// folder does lie within itself.
bool lies_within(const fs::path& root, const fs::path& folder) {
    auto r = root.begin();
    auto f = folder.begin();
    for (; r != root.end(); ++r, ++f) {
        if (r->empty()) continue;
        while (f != folder.end() && f->empty()) ++f;
        if (f == folder.end() || *r != *f) return false;
    }
    return true;
}

StoreResult<void> create_folder(const std::optional<fs::path>& space, const fs::path& folder, Env& env) {
    // An empty folder is the parent of a bare file name, that is the current folder, and needs no
    // making.
    if (folder.empty()) return {};
    auto made = space && lies_within(*space, folder) ? space::make_within(*space, folder, env) : make_folders(folder, env);
    if (!made) return std::unexpected(io(made.error()));
    return {};
}

// Cuts a torn tail off an open log and ends a last line left without its
// line feed, so the next append starts on a line of its own.
StoreResult<void> mend_tail(WritableFile& file, const LogParse& parsed) {
    if (!parsed.torn && !parsed.unterminated) return {};
    // The cut comes before the line feed: the callers open the file for appending, so what is
    // written lands at its end, which must by then be the end of the last whole line.
    if (parsed.torn) {
        if (auto cut = file.truncate(parsed.whole_bytes); !cut) return std::unexpected(io(cut.error()));
    }
    if (parsed.unterminated) {
        if (auto w = file.write("\n"); !w.status) return std::unexpected(io(w.status.error()));
    }
    if (auto synced = file.sync(); !synced) return std::unexpected(io(synced.error()));
    return {};
}

// Guards the set that `registry()` returns, the logs open in this process. `Claim` locks it both
// when it takes a key and when it gives one back.
std::mutex g_registry_mutex;
std::set<std::string>& registry() {
    static std::set<std::string> open;
    return open;
}

// Two spellings of one file, through a link or `..`, must give the same key, or one log could be
// claimed twice. `weakly_canonical` also accepts a path whose end does not exist yet, as with a
// new log.
std::string registry_key(const fs::path& log) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(log, ec);
    if (ec) p = fs::absolute(log, ec).lexically_normal();
    return p.string();
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so `n` cannot wrap. With n = 1844674407370955161 the digit 5
        // still fits and gives `k_u64_max`, while for 6 the limit is one lower and the text is
        // refused.
        if (n > (k_u64_max - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

}  // namespace

// ---- errors ----

StoreError StoreError::bad_key(std::string_view key) {
    // Counts characters, not bytes, so the shortened key is not cut inside a sequence; a byte that
    // is not valid UTF-8 counts as one. `i` ends as the number of bytes to keep.
    std::size_t i = 0;
    std::size_t chars = 0;
    while (i < key.size() && chars < k_bad_key_shown) {
        char32_t cp;
        const std::size_t n = utf8_sequence(key, i, cp);
        i += n == 0 ? 1 : n;
        ++chars;
    }
    StoreError e;
    e.kind = BadKey;
    e.key = std::string(key.substr(0, i));
    return e;
}

StoreError StoreError::value_too_large() {
    StoreError e;
    e.kind = ValueTooLarge;
    return e;
}

StoreError StoreError::corrupt(std::uint64_t line, std::string message) {
    StoreError e;
    e.kind = Corrupt;
    e.line = line;
    e.message = std::move(message);
    return e;
}

std::string StoreError::text() const {
    switch (kind) {
        case BadKey:
            return "key " + debug_quoted(key) + " must be 1..=" + std::to_string(k_max_key_bytes) +
                   " bytes without control characters, and not ephemeral";
        case ValueTooLarge: return "value exceeds " + std::to_string(k_max_value_bytes) + " bytes";
        case Io: return io.message;
        case Corrupt: return "corrupt op-log line " + std::to_string(line) + ": " + message;
    }
    return {};
}

const char* StoreError::name() const {
    switch (kind) {
        case BadKey: return "BadKey";
        case ValueTooLarge: return "ValueTooLarge";
        case Io: return "Io";
        case Corrupt: return "Corrupt";
    }
    return "";
}

// An I/O failure keeps the kind it came with, so a caller can still tell one such failure from
// another; the other kinds each map to a fixed one.
Error StoreError::to_error() const {
    switch (kind) {
        case BadKey: return Error{ErrorKind::invalid, text()};
        case ValueTooLarge: return Error{ErrorKind::too_large, text()};
        case Io: return Error{io.kind, text()};
        case Corrupt: return Error{ErrorKind::corrupt, text()};
    }
    return Error{ErrorKind::internal, text()};
}

// ---- meta ----

std::string Meta::to_text() const {
    // `ordered_json` keeps the members in the order they are set here, where plain `json` would
    // sort them by name.
    ordered_json j = ordered_json::object();
    j["version"] = version;
    j["compacted_to"] = compacted_to;
    j["compacted_at"] = compacted_at;
    j["folded"] = folded;
    j["next_seq"] = next_seq;
    auto map_of = [](const std::map<std::string, std::uint64_t>& m) {
        ordered_json o = ordered_json::object();
        for (const auto& [k, v] : m) o[k] = v;
        return o;
    };
    j["peers"] = map_of(peers);
    j["synced_at"] = synced_at;
    j["readers"] = map_of(readers);
    j["pushed"] = map_of(pushed);
    ordered_json m = ordered_json::array();
    for (const auto& [seq, at] : marks) m.push_back(ordered_json::array({seq, at}));
    j["marks"] = std::move(m);
    return to_pretty(j);
}

Result<Meta> Meta::from_text(std::string_view text) {
    const json j = TRY(parse_json_strict(text));
    if (!j.is_object()) return fail(ErrorKind::corrupt, "invalid type: expected struct Meta");
    auto number = [&](const json& v, std::string_view name, std::uint64_t max) -> Result<std::uint64_t> {
        // The JSON library may hold a whole number as signed or unsigned, so a signed one passes
        // too unless it is negative.
        if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
            return fail(ErrorKind::corrupt, "invalid type for `" + std::string(name) + "`: expected an unsigned integer");
        const std::uint64_t n = v.get<std::uint64_t>();
        if (n > max) return fail(ErrorKind::corrupt, "invalid value for `" + std::string(name) + "`: out of range");
        return n;
    };
    auto required = [&](std::string_view name, std::uint64_t max) -> Result<std::uint64_t> {
        const auto it = j.find(std::string(name));
        if (it == j.end()) return fail(ErrorKind::corrupt, "missing field `" + std::string(name) + "`");
        return number(*it, name, max);
    };
    auto marks_map = [&](std::string_view name) -> Result<std::map<std::string, std::uint64_t>> {
        std::map<std::string, std::uint64_t> out;
        const auto it = j.find(std::string(name));
        // A missing map reads as empty, while one of the wrong type is an error. `synced_at` and
        // `marks` may be missing as well; the five fields read through `required` may not.
        if (it == j.end()) return out;
        if (!it->is_object()) return fail(ErrorKind::corrupt, "invalid type for `" + std::string(name) + "`: expected a map");
        for (auto e = it->begin(); e != it->end(); ++e) out[e.key()] = TRY(number(e.value(), name, k_u64_max));
        return out;
    };
    Meta m;
    // The range is tested against 32 bits before the cast, so a larger version is an error and not
    // a shortened number.
    m.version = static_cast<std::uint32_t>(TRY(required("version", std::numeric_limits<std::uint32_t>::max())));
    m.compacted_to = TRY(required("compacted_to", k_u64_max));
    m.compacted_at = TRY(required("compacted_at", k_u64_max));
    m.folded = TRY(required("folded", k_u64_max));
    m.next_seq = TRY(required("next_seq", k_u64_max));
    m.peers = TRY(marks_map("peers"));
    if (const auto it = j.find("synced_at"); it != j.end()) m.synced_at = TRY(number(*it, "synced_at", k_u64_max));
    m.readers = TRY(marks_map("readers"));
    m.pushed = TRY(marks_map("pushed"));
    if (const auto it = j.find("marks"); it != j.end()) {
        if (!it->is_array()) return fail(ErrorKind::corrupt, "invalid type for `marks`: expected a sequence");
        for (const auto& e : *it) {
            if (!e.is_array() || e.size() != 2)
                return fail(ErrorKind::corrupt, "invalid value for `marks`: expected pairs of [seq, time]");
            m.marks.emplace_back(TRY(number(e[0], "marks", k_u64_max)), TRY(number(e[1], "marks", k_u64_max)));
        }
    }
    return m;
}

// ---- free functions ----

bool Held::contains(const HeldId& id) const {
    // Each origin maps to runs of numbers, first to last. With runs 1..5 and 9..9, asking for 7
    // finds 9 as the next run and 1..5 as the one before it; 5 is below 7, so 7 is not held.
    const auto origin = origins_.find(id.by);
    if (origin == origins_.end()) return false;
    const Runs& runs = origin->second;
    auto after = runs.upper_bound(id.oseq);
    if (after == runs.begin()) return false;
    return std::prev(after)->second >= id.oseq;
}

// An iterator to `end()` does not travel with the map's contents, so `last_` is set anew on both
// sides. The source is left empty with a count of 0.
Held::Held(Held&& other) noexcept
    : origins_(std::move(other.origins_)), count_(std::exchange(other.count_, 0)), last_(origins_.end()) {
    other.origins_.clear();
    other.last_ = other.origins_.end();
}

Held& Held::operator=(Held&& other) noexcept {
    // Without this test a move onto itself would reach the `clear()` below and lose everything
    // held.
    if (this != &other) {
        origins_ = std::move(other.origins_);
        count_ = std::exchange(other.count_, 0);
        last_ = origins_.end();
        other.origins_.clear();
        other.last_ = other.origins_.end();
    }
    return *this;
}

bool Held::insert(const HeldId& id) {
    // `last_` remembers the origin of the previous insert, so a row of ops from one origin needs
    // no search for each.
    auto origin = last_ != origins_.end() && last_->first == id.by ? last_ : origins_.find(id.by);
    if (origin == origins_.end()) origin = origins_.emplace(std::string(id.by), Runs{}).first;
    last_ = origin;
    Runs& runs = origin->second;
    const std::uint64_t n = id.oseq;
    auto next = runs.upper_bound(n);
    if (next != runs.begin()) {
        auto run = std::prev(next);
        if (run->second >= n) return false;
        // With runs 1..5 and 7..9, inserting 4 has already returned false above. 6 stretches the
        // first run to 1..6 and then joins it with the next into 1..9, while 11 would start a run
        // of its own.
        if (run->second + 1 == n) {
            run->second = n;
            // Joins the following run when it starts right after.
            if (next != runs.end() && n != k_u64_max && next->first == n + 1) {
                run->second = next->second;
                runs.erase(next);
            }
            ++count_;
            return true;
        }
    }
    // A run is stored under its first number, which cannot be changed in place: 6 in front of 7..9
    // erases that run and adds 6..9. The test against `k_u64_max` keeps `n + 1` from wrapping to
    // 0.
    if (next != runs.end() && n != k_u64_max && next->first == n + 1) {
        const std::uint64_t last = next->second;
        runs.erase(next);
        runs.emplace(n, last);
    } else {
        runs.emplace_hint(next, n, n);
    }
    ++count_;
    return true;
}

void Held::clear() {
    origins_.clear();
    last_ = origins_.end();
    count_ = 0;
}

StoreResult<Ops> read_log(std::string_view bytes) {
    auto parsed = TRY(parse_log(bytes, 0));
    return std::move(parsed.ops);
}

// The view holds pointers to the elements of `ops`, so it is good only while they stay where they
// are.
View view_of(const Ops& ops) {
    // Sorting a flat array and filling the map in key order (each insert at
    // the end, hinted) is several times faster than inserting in log order;
    // opening a large log spends its time here and in parsing.
    struct Entry {
        std::string_view key;
        std::size_t at;  // place in the log: among tied ops the first stays
        const Op* op;
    };
    std::vector<Entry> order;
    order.reserve(ops.size());
    std::size_t at = 0;
    for (const Op& op : ops) order.push_back(Entry{op.key, at++, &op});
    std::sort(order.begin(), order.end(), [](const Entry& a, const Entry& b) {
        const int c = a.key.compare(b.key);
        return c < 0 || (c == 0 && a.at < b.at);
    });
    View view;
    // Each round handles one group of equal keys: `i` stands on its first op, `j` runs on to the
    // next key, and `best` changes when a later op wins over it.
    for (std::size_t i = 0; i < order.size();) {
        const Op* best = order[i].op;
        std::size_t j = i + 1;
        for (; j < order.size() && order[j].key == order[i].key; ++j)
            if (wins_over(*order[j].op, *best)) best = order[j].op;
        view.emplace_hint(view.end(), order[i].key, best);
        i = j;
    }
    return view;
}

std::string line_of(const Op& op) {
    std::string out = op.to_json_text();
    out.push_back('\n');
    return out;
}

// A null pointer and a JSON null both give an empty text, a string gives its characters without
// quotes, and any other value its compact JSON.
std::string as_text(const json* value) {
    if (!value || value->is_null()) return {};
    if (value->is_string()) return value->get<std::string>();
    return to_compact(*value);
}

// The limit counts bytes, not characters. Invalid UTF-8 is refused as well, and so are the control
// characters from 0x7F to 0x9F, not just those below 0x20.
bool key_ok(std::string_view key) {
    if (key.empty() || key.size() > k_max_key_bytes || key.front() == '~') return false;
    std::size_t i = 0;
    while (i < key.size()) {
        char32_t cp;
        const std::size_t n = utf8_sequence(key, i, cp);
        if (n == 0) return false;
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
        i += n;
    }
    return true;
}

// ---- descriptors and the registry of open logs ----

Store::Claim& Store::Claim::operator=(Claim&& other) noexcept {
    if (this != &other) {
        // `dropped` takes over the key held so far and gives it back at the end of this block, so
        // assigning over a claim frees the log it stood for.
        Claim dropped(std::move(*this));
        key_ = std::exchange(other.key_, std::string());
    }
    return *this;
}

Store::Claim::~Claim() {
    // An empty key marks a claim that holds nothing, for instance after its key was moved to
    // another claim; it must not release anything.
    if (key_.empty()) return;
    std::lock_guard lock(g_registry_mutex);
    registry().erase(key_);
}

std::optional<Store::Claim> Store::Claim::take(const fs::path& log) {
    std::string key = registry_key(log);
    std::lock_guard lock(g_registry_mutex);
    // Testing and entering are one step under the lock, so of two threads opening the same log
    // just one gets the claim.
    if (!registry().insert(key).second) return std::nullopt;
    return Claim(std::move(key));
}

Store::~Store() = default;

// ---- opening ----

StoreResult<Store> Store::open(const fs::path& log, std::string_view replica, Env& env) {
    return open_with(log, log.parent_path() / k_space_meta_name, replica, true, env);
}

StoreResult<Store> Store::open_at(const fs::path& log, const fs::path& meta, std::string_view replica, Env& env) {
    return open_with(log, meta, replica, true, env);
}

StoreResult<Store> Store::open_as_is(const fs::path& log, const fs::path& meta, std::string_view replica, Env& env) {
    // `false` withholds compaction and nothing else: a torn tail is still cut, and a missing meta
    // file or a new checkpoint is still written.
    return open_with(log, meta, replica, false, env);
}

StoreResult<Store> Store::open_with(const fs::path& log, const fs::path& meta_file, std::string_view replica,
                                    bool compaction_allowed, Env& env) {
    auto claim = Claim::take(log);
    // A second open value of one log would hand out the same seq twice.
    if (!claim)
        return std::unexpected(StoreError::io_failure(
            Error{ErrorKind::conflict, "the op log " + log.string() + " is already open in this process"}));

    Store s;
    s.env_ = &env;
    // From here on `s` owns the claim, so an early return below releases the log again.
    s.claim_ = std::move(*claim);
    s.path = log;
    s.meta_path = meta_file;
    s.replica = std::string(replica);

    const auto space = space_folder_of(meta_file);
    TRY(create_folder(space, log.parent_path(), env));
    TRY(create_folder(space, meta_file.parent_path(), env));

    const bool meta_missing = !TRY(env.info(meta_file, Follow::links)).exists();
    if (!meta_missing) {
        const std::string text = TRY(env.read_file(meta_file));
        auto parsed = Meta::from_text(text);
        if (!parsed) return std::unexpected(StoreError::corrupt(0, "log meta: " + parsed.error().message));
        s.meta = std::move(*parsed);
    }

    LogParse parsed;
    const bool log_missing = !TRY(env.info(log, Follow::links)).exists();
    if (!log_missing) {
        // The mapping ends with this block, before `mend_tail` may shorten the file beneath it.
        const MappedFile file = TRY(env.map_file(log));
        parsed = TRY(parse_log_file(file));
    }
    s.ops = std::move(parsed.ops);

    // A line without an origin counts as this replica's own, numbered by its `seq`. `held` and
    // merging tell ops apart by `by` and `oseq`, so both must be filled in before `rebuild_held`.
    for (Op& op : s.ops) {
        if (op.by.empty()) {
            op.by = s.replica;
            op.oseq = op.seq;
        }
    }

    s.file_ = TRY(env.open_writable(log, OpenMode::append, 0666));
    // A new log is there after a power cut only once its folder says so.
    if (log_missing) TRY(env.sync_folder(folder_of(log)));
    TRY(mend_tail(*s.file_, parsed));

    std::uint64_t top = 0;
    for (const Op& op : s.ops) {
        top = std::max(top, op.seq);
        s.hlc = std::max(s.hlc, op.hlc);
    }
    // The log alone is not enough, since compaction can drop its newest op. If a delete with seq 9
    // was dropped and 8 is now the last, the log says 9, but the meta still says 10, and 9 is not
    // given out twice.
    s.next_seq = std::max(s.meta.next_seq, s.ops.empty() ? std::uint64_t{1} : sat_add(top, 1));
    s.meta.next_seq = s.next_seq;
    s.rebuild_held();
    s.recompute();

    if (meta_missing) TRY(s.save_meta());
    TRY(s.checkpoint());
    // Both tests must hold: enough ops in all, and at least two per key on average. With 600 keys
    // the second one is met from 1200 ops on.
    if (compaction_allowed && s.ops.size() >= k_compact_min_ops && s.ops.size() >= 2 * s.view.size())
        TRY(s.compact());
    return s;
}

StoreResult<std::vector<Op>> Store::peek(const fs::path& log, std::string_view prefix, Env& env) {
    // Works on a parse of its own, without a claim, and writes to neither log nor meta. Keys are
    // sorted, so those with the prefix lie side by side from `lower_bound` on. The ops are copied
    // out because `parsed` ends with the call.
    const MappedFile file = TRY(env.map_file(log));
    const auto parsed = TRY(parse_log_file(file));
    const View view = view_of(parsed.ops);
    std::vector<Op> out;
    for (auto it = view.lower_bound(prefix); it != view.end() && it->first.starts_with(prefix); ++it)
        out.push_back(*it->second);
    return out;
}

void Store::rebuild_held() {
    held.clear();
    for (const Op& op : ops) held.insert(HeldId{op.by, op.oseq});
}

void Store::recompute() { view = view_of(ops); }

StoreResult<void> Store::save_meta() {
    // `next_seq` moves on with the ops taken in; the copy in `meta` is brought up to it before the
    // file is written.
    meta.next_seq = next_seq;
    TRY(write_whole(meta_path, meta.to_text(), {}, *env_));
    return {};
}

StoreResult<void> Store::checkpoint() {
    const std::uint64_t last = ops.empty() ? 0 : ops.back().seq;
    // When no op came since the last checkpoint, the older time is kept: opening an unchanged log
    // again and again must not make its ops look young to `compact`.
    if (!meta.marks.empty() && meta.marks.back().first == last) return {};
    meta.marks.emplace_back(last, env_->now_ms());
    // Drops from the front, so the oldest checkpoints go first.
    if (meta.marks.size() > k_max_checkpoints)
        meta.marks.erase(meta.marks.begin(), meta.marks.end() - static_cast<std::ptrdiff_t>(k_max_checkpoints));
    return save_meta();
}

StoreResult<std::size_t> Store::compact() {
    // The highest seq up to which deletes may go as far as readers matter: the lowest mark of
    // those known. Without readers it is the whole log if every op is this replica's own;
    // otherwise it stays 0.
    std::uint64_t lowest = 0;
    if (!meta.readers.empty()) {
        lowest = k_u64_max;
        for (const auto& [name, mark] : meta.readers) lowest = std::min(lowest, mark);
    } else if (std::ranges::all_of(ops, [&](const Op& op) { return op.by == replica; })) {
        lowest = ops.empty() ? 0 : ops.back().seq;
    }
    const std::uint64_t now = env_->now_ms();
    // A clock that reads less than the age limit gives 0 instead of wrapping round to a huge time
    // that would make every checkpoint look old.
    const std::uint64_t threshold = now >= k_compact_age_ms ? now - k_compact_age_ms : 0;
    std::uint64_t old_checkpoint = 0;
    for (const auto& [seq, at] : meta.marks)
        if (at <= threshold) old_checkpoint = std::max(old_checkpoint, seq);
    // With readers at 40 and 70 and seq 55 as the highest checkpoint old enough, the cut is 40: a
    // winning delete with seq 38 goes, one with 41 stays.
    const std::uint64_t cut = std::min(lowest, old_checkpoint);

    // Ops that lost their key are not in `view` and so drop out whatever their seq; a winner that
    // has a value stays whatever its seq.
    std::vector<const Op*> kept;
    kept.reserve(view.size());
    for (const auto& [key, op] : view)
        if (op->value || op->seq > cut) kept.push_back(op);
    // `view` yields them by key, but the log is kept in seq order, and `checkpoint` reads the last
    // seq from `ops.back()`.
    std::ranges::sort(kept, {}, [](const Op* op) { return op->seq; });
    if (kept.size() == ops.size()) return std::size_t{0};

    const std::size_t removed = ops.size() - kept.size();
    const std::uint64_t last_seq = ops.empty() ? 0 : ops.back().seq;

    fs::path rewriting = path;
    rewriting.replace_extension(k_rewriting_extension);
    {
        // A failed rewrite takes its half-written file with it, so nothing
        // stray stays among the members' files.
        auto rewrite = [&]() -> StoreResult<void> {
            // The new log is written under another name, then synced and closed before the rename,
            // so that `path` does not come to name lines that are not on disk yet.
            auto out = TRY(env_->open_writable(rewriting, OpenMode::truncate, 0666));
            std::string buffer;
            for (const Op* op : kept) {
                op->append_json_text(buffer);
                buffer.push_back('\n');
                if (buffer.size() >= k_merge_write_bytes) {
                    TRY(write_all(*out, buffer));
                    buffer.clear();
                }
            }
            TRY(write_all(*out, buffer));
            TRY(out->sync());
            TRY(out->close());
            TRY(env_->rename(rewriting, path));
            return {};
        };
        if (auto done = rewrite(); !done) {
            (void)env_->remove(rewriting);
            return std::unexpected(done.error());
        }
    }
    TRY(env_->sync_folder(folder_of(path)));
    // The old handle still belongs to the file that was replaced, so appends through it would not
    // reach the new log.
    file_ = TRY(env_->open_writable(path, OpenMode::append_existing, 0666));

    // Copied while the old `ops` are still there, since `kept` points into them. `view` points
    // there too and is emptied before they go.
    Ops fresh;
    for (const Op* op : kept) fresh.push_back(*op);
    view.clear();
    held.clear();
    ops = std::move(fresh);
    rebuild_held();
    recompute();
    TRY(save_meta());

    // The last seq before the rewrite, which can be higher than the last one kept.
    meta.compacted_to = last_seq;
    meta.compacted_at = env_->now_ms();
    meta.folded = sat_add(meta.folded, removed);
    TRY(save_meta());
    return removed;
}

// ---- appending ----

StoreResult<void> Store::ensure_attached() {
    // The same device and inode mean that `path` still names the file this store has open; only
    // then may it go on appending there.
    const auto open_info = file_->info();
    const auto path_info = env_->info(path, Follow::links);
    if (open_info && path_info && path_info->exists() && open_info->device == path_info->device &&
        open_info->inode == path_info->inode)
        return {};

    // The log was replaced, moved or deleted behind the store: write what
    // the file there lacks, then append to it.
    LogParse found;
    if (auto file = env_->map_file(path)) {
        if (auto parsed = parse_log_file(*file))
            found = std::move(*parsed);
    }
    // What the file there already has, by origin and number. Lines without an origin are given the
    // same identity as in `open_with`, or they would be written a second time.
    std::set<std::pair<std::string, std::uint64_t>> there;
    for (const Op& op : found.ops)
        there.emplace(op.by.empty() ? replica : op.by, op.by.empty() ? op.seq : op.oseq);

    const bool missing = !path_info || !path_info->exists();
    auto fresh = TRY(env_->open_writable(path, OpenMode::append, 0666));
    TRY(mend_tail(*fresh, found));
    std::string lines;
    for (const Op& op : ops) {
        if (there.contains({op.by, op.oseq})) continue;
        op.append_json_text(lines);
        lines.push_back('\n');
    }
    TRY(write_all(*fresh, lines));
    TRY(fresh->sync());
    if (missing) TRY(env_->sync_folder(folder_of(path)));
    // Swapped in last: after an error above, `file_` is still the old handle, so the next `commit`
    // sees the mismatch and tries again.
    file_ = std::move(fresh);
    return {};
}

void Store::take_in(Op op, std::optional<View::iterator> hint) {
    // Stored first, because `view` must point at the element in `ops` and not at the argument. By
    // the time an op comes here its line is already in the file.
    ops.push_back(std::move(op));
    const Op& o = ops.back();
    next_seq = std::max(next_seq, sat_add(o.seq, 1));
    held.insert(HeldId{o.by, o.oseq});
    hlc = std::max(hlc, o.hlc);
    // The hint was looked up before the batch was taken in. It may stand on the key itself, or the
    // key may have been added since by an earlier op of the batch; then `emplace_hint` returns
    // that entry and the two ops are compared.
    if (hint && *hint != view.end() && (*hint)->first == o.key) {
        if (wins_over(o, *(*hint)->second)) (*hint)->second = &o;
    } else if (hint) {
        auto it = view.emplace_hint(*hint, o.key, &o);
        if (it->second != &o && wins_over(o, *it->second)) it->second = &o;
    } else {
        auto [it, inserted] = view.try_emplace(o.key, &o);
        if (!inserted && wins_over(o, *it->second)) it->second = &o;
    }
    // Sent last, so the op is already in `ops`, `held` and `view` when subscribers are told of it.
    tx.send(o);
}

// `lines` must hold one line for each op of `batch`, in the same order. `hints` may be shorter or
// empty; ops without one are looked up by key.
StoreResult<void> Store::commit(std::vector<Op>& batch, std::string& lines, const std::vector<View::iterator>& hints) {
    if (batch.empty()) return {};
    TRY(ensure_attached());
    // The size before the write is the base for the cut further down, so it has to be read first.
    const auto before = file_->info();
    const auto w = file_->write(lines);
    auto hint = [&](std::size_t i) {
        return i < hints.size() ? std::optional<View::iterator>(hints[i]) : std::nullopt;
    };
    if (w.status) {
        for (std::size_t i = 0; i < batch.size(); ++i) take_in(std::move(batch[i]), hint(i));
        batch.clear();
        lines.clear();
        return {};
    }
    // Keep the operations whose lines reached the file whole; cut off the
    // part of a line after them so the next append starts cleanly.
    std::size_t whole = 0;
    std::size_t count = 0;
    // For three lines of 10 bytes each with 24 bytes written, the first two end at 10 and 20, and
    // the third would end at 30. So `whole` is 20 and `count` is 2, and the 4 bytes beyond are cut
    // off.
    for (std::size_t pos = 0; pos < w.written;) {
        const std::size_t nl = lines.find('\n', pos);
        if (nl == std::string::npos || nl >= w.written) break;
        whole = nl + 1;
        pos = whole;
        ++count;
    }
    // Should the cut fail too, the next opening drops the cut line.
    if (before && whole < w.written) (void)file_->truncate(before->size + whole);
    // An error from here can therefore still mean that some ops were taken in; `merge_checked`
    // counts them by how much `ops` grew.
    for (std::size_t i = 0; i < count; ++i) take_in(std::move(batch[i]), hint(i));
    batch.clear();
    lines.clear();
    return std::unexpected(w.status.error());
}

StoreResult<void> Store::sync_file() {
    TRY(file_->sync());
    return {};
}

// The line is written but not forced to disk. Until `sync_file` has run, a power cut can still
// lose it; `write_local` calls both.
StoreResult<void> Store::append_unsynced(const Op& op) {
    std::vector<Op> batch{op};
    std::string lines = line_of(op);
    return commit(batch, lines);
}

StoreResult<Op> Store::write_local(Op op) {
    TRY(append_unsynced(op));
    TRY(sync_file());
    return op;
}

StoreResult<Op> Store::put_signed_as(std::string_view writer, std::string_view key, std::optional<std::string_view> value,
                                     const Signer& signer, std::optional<std::string_view> dlg) {
    if (!key_ok(key)) return std::unexpected(StoreError::bad_key(key));
    if (value && value->size() > k_max_value_bytes) return std::unexpected(StoreError::value_too_large());
    // Rises with each local op even when the system clock stands still or goes back: with a clock
    // of 1000 and `hlc` at 1005, the op gets 1006.
    hlc = std::max(env_->now_ms(), sat_add(hlc, 1));
    Op op;
    // The two numbers are equal for an op made here. A merged op is given a new `seq` and keeps
    // the `oseq` of its origin.
    op.seq = op.oseq = next_seq;
    op.hlc = hlc;
    op.writer = clean(writer);
    op.key = std::string(key);
    if (value) op.value = clean(*value);
    if (dlg) op.dlg = clean(*dlg);
    op.by = replica;
    // Signed last, so the signer sees the op with all its other fields filled in, the cleaned
    // texts included.
    if (signer) op.sig = clean(signer(op));
    return write_local(std::move(op));
}

StoreResult<Op> Store::put(std::string_view writer, std::string_view key, std::optional<std::string_view> value) {
    return put_signed_as(writer, key, value, Signer{}, std::nullopt);
}

StoreResult<Op> Store::put_at(std::string_view writer, std::string_view key, std::optional<std::string_view> value,
                              std::uint64_t at, std::string_view sig, std::optional<std::string_view> dlg) {
    if (!key_ok(key)) return std::unexpected(StoreError::bad_key(key));
    if (value && value->size() > k_max_value_bytes) return std::unexpected(StoreError::value_too_large());
    // The op keeps the time it was given, even one earlier than ops already held; the store's own
    // clock is raised to that time but never set back.
    hlc = std::max(hlc, at);
    Op op;
    op.seq = op.oseq = next_seq;
    op.hlc = at;
    op.writer = clean(writer);
    op.key = std::string(key);
    if (value) op.value = clean(*value);
    op.by = replica;
    op.sig = clean(sig);
    if (dlg) op.dlg = clean(*dlg);
    return write_local(std::move(op));
}

StoreResult<Op> Store::add(std::string_view writer, std::string_view key, std::uint64_t delta) {
    // Each replica counts in a row of its own, so adds made on two replicas do not overwrite each
    // other. The key is tested with the replica's name attached, since that is what gets stored.
    std::string row = std::string(key) + "/" + replica;
    if (!key_ok(row)) return std::unexpected(StoreError::bad_key(row));
    std::uint64_t count = delta;
    // With "7" in the row, adding 3 writes "10". A row that is missing, deleted or not a number
    // starts from `delta` alone, and a sum too large stays at the top value.
    if (const auto it = view.find(row); it != view.end() && it->second->value)
        if (const auto held_count = parse_count(*it->second->value)) count = sat_add(*held_count, delta);
    return put_signed_as(writer, row, std::to_string(count), Signer{}, std::nullopt);
}

StoreResult<MergeOutcome> Store::merge_checked(std::span<const Op> incoming, const Check& check) {
    const std::uint64_t horizon = sat_add(env_->now_ms(), k_max_clock_ahead_ms);
    std::vector<const Op*> kept;
    kept.reserve(incoming.size());
    for (const Op& op : incoming) {
        // Ops that fail these tests are passed over silently; they do not appear in `refused`.
        if (op.by.empty() || held.contains(HeldId{op.by, op.oseq}) || !key_ok(op.key)) continue;
        if (op.value && op.value->size() > k_max_value_bytes) continue;
        if (op.hlc > horizon || !op_texts_ok(op)) continue;
        kept.push_back(&op);
    }
    // Stable, so ops that compare as equal keep the order in which they came.
    std::ranges::stable_sort(kept, [](const Op* a, const Op* b) { return compare_winner(*a, *b) < 0; });

    MergeOutcome outcome;
    std::unordered_map<std::string_view, const Op*> latest_in_batch;
    latest_in_batch.reserve(kept.size());
    Held in_batch;
    std::vector<Op> pending;
    std::vector<View::iterator> hints;
    pending.reserve(std::min<std::size_t>(kept.size(), 4096));
    hints.reserve(pending.capacity());
    std::string lines;
    // Counted here because `next_seq` moves on only when pending ops are taken in, while the lines
    // waiting in `lines` already need their final numbers.
    std::uint64_t seq = next_seq;
    std::optional<StoreError> failure;
    auto flush_pending = [&]() {
        const std::size_t before = ops.size();
        auto r = commit(pending, lines, hints);
        hints.clear();
        // Counts by the growth of `ops`, not by the size of `pending`, so a write that stopped
        // halfway is counted right.
        outcome.merged += ops.size() - before;
        if (!r) failure = r.error();
    };
    for (const Op* p : kept) {
        const Op* current = nullptr;
        const auto place = view.lower_bound(p->key);
        // Ops still pending are not in `view` yet, so the last one accepted from this batch is
        // looked up first and takes its place in the comparison.
        if (auto it = latest_in_batch.find(p->key); it != latest_in_batch.end()) current = it->second;
        else if (place != view.end() && place->first == p->key) current = place->second;
        if (current && !wins_over(*p, *current)) continue;
        // One (by, oseq) under two keys in one batch: only the first counts.
        if (in_batch.contains(HeldId{p->by, p->oseq})) continue;
        // A reserved key needs a `check` that agrees; with no check given, such an op is refused.
        // It is not entered in `latest_in_batch`, so later ops of the key are not measured against
        // it.
        if (roles::is_reserved(p->key) && !(check && check(*p))) {
            outcome.refused.push_back(*p);
            continue;
        }
        latest_in_batch[p->key] = p;
        in_batch.insert(HeldId{p->by, p->oseq});
        Op copy = *p;
        // Only the place in this log is new; origin and `oseq` stay, so the same op arriving again
        // is recognised through `held`.
        copy.seq = seq++;
        copy.append_json_text(lines);
        lines.push_back('\n');
        pending.push_back(std::move(copy));
        hints.push_back(place);
        if (lines.size() >= k_merge_write_bytes) {
            flush_pending();
            if (failure) break;
        }
    }
    if (!failure) flush_pending();
    // One sync covers the whole merge, however many pieces it was written in. It also runs after a
    // failed write, for the ops that did reach the file.
    if (outcome.merged > 0) {
        if (auto synced = sync_file(); !synced) return std::unexpected(synced.error());
    }
    if (failure) return std::unexpected(*failure);
    return outcome;
}

StoreResult<std::size_t> Store::merge_for(std::span<const Op> incoming, std::string_view scope) {
    const std::string scope_text(scope);
    // `verify` is asked only about reserved keys, and only for ops that would win. Refused ones
    // are left out of the number returned.
    auto outcome = TRY(merge_checked(incoming, [&](const Op& op) { return op.verify(scope_text); }));
    return outcome.merged;
}

// ---- marks ----

StoreResult<void> Store::set_peer_mark(std::string_view name, std::uint64_t mark) {
    // A mark of 0 is not stored but removes the entry.
    if (mark == 0) meta.peers.erase(std::string(name));
    else meta.peers[std::string(name)] = mark;
    return save_meta();
}

StoreResult<void> Store::set_pushed_mark(std::string_view name, std::uint64_t mark) {
    if (mark == 0) meta.pushed.erase(std::string(name));
    else meta.pushed[std::string(name)] = mark;
    return save_meta();
}

StoreResult<void> Store::set_reader_mark(std::string_view name, std::uint64_t mark) {
    const std::string n(name);
    // A reader's mark only moves forward, and an equal or lower one writes nothing. Here 0 is
    // stored for a new reader, and it then holds the cut in `compact` at 0.
    if (auto it = meta.readers.find(n); it != meta.readers.end() && it->second >= mark) return {};
    meta.readers[n] = mark;
    return save_meta();
}

StoreResult<void> Store::forget_reader(std::string_view name) {
    // An unknown name costs no write. A forgotten reader no longer holds back `compact`, and once
    // the last is gone its rule for a log without readers applies.
    if (meta.readers.erase(std::string(name)) == 0) return {};
    return save_meta();
}

StoreResult<void> Store::forget_peers() {
    meta.peers.clear();
    meta.pushed.clear();
    meta.readers.clear();
    return save_meta();
}

StoreResult<void> Store::adopt_marks(std::string_view old_name, std::string_view new_name) {
    if (old_name == new_name) return {};
    bool changed = false;
    for (auto* marks : {&meta.peers, &meta.pushed}) {
        auto it = marks->find(std::string(old_name));
        if (it == marks->end()) continue;
        // Read before the erase, which ends the iterator. A mark already there under the new name
        // wins: {a:5, b:9} with a renamed to b gives {b:9}. Reader marks are not touched.
        const std::uint64_t mark = it->second;
        marks->erase(it);
        marks->try_emplace(std::string(new_name), mark);
        changed = true;
    }
    if (!changed) return {};
    return save_meta();
}

StoreResult<void> Store::mark_synced() {
    meta.synced_at = env_->now_ms();
    return save_meta();
}

std::optional<std::uint64_t> Store::taken() const {
    // The highest mark in either map: readers at 4 and pushed at 9 give 9. None at all is told
    // apart from a mark of 0.
    std::optional<std::uint64_t> top;
    for (const auto* marks : {&meta.readers, &meta.pushed})
        for (const auto& [name, mark] : *marks) top = std::max(top.value_or(0), mark);
    return top;
}

// ---- broadcast ----

Broadcast<Op>::Receiver Store::subscribe() { return tx.subscribe(); }

void Store::push_from(std::string_view writer, std::string_view value, std::optional<std::string_view> sender) {
    // Made for subscribers alone: it is not written to the log or taken into `view`, and it is
    // given no `seq` here. It carries the store's clock without moving it on.
    Op op;
    op.hlc = hlc;
    op.writer = std::string(writer);
    op.key = std::string(k_push_key);
    op.value = std::string(value);
    if (sender) op.extra["from"] = std::string(*sender);
    tx.send(op);
}

// The same without a sender, so the op has no `from` member.
void Store::push_event(std::string_view writer, std::string_view value) { push_from(writer, value, std::nullopt); }

}  // namespace tarnwick::store
