#include "store/sync_state.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "model/space.hpp"
#include "model/space_paths.hpp"
#include "util/files.hpp"
#include "util/json_fields.hpp"
#include "util/utf8.hpp"

namespace tarnwick::store::sync {
namespace fs = std::filesystem;

namespace {

// The state file's own sentences: "sync state: \"error\" is not text".
const Voice& state_voice() {
    static const Voice voice = Voice::plain_words(ErrorKind::corrupt, "sync state: ", "\"", "\"");
    return voice;
}

Result<TableMarks> read_marks(const json& value) {
    const auto r = TRY(JsonFields::of(value, state_voice().within("marks"), "\"marks\""));
    TableMarks marks;
    TRY(r.read("door", marks.door));
    if (const json* tables = r.find("tables")) {
        TRY(r.object(*tables, "\"tables\""));
        for (const auto& [name, pair] : tables->items()) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
                return std::unexpected(r.refuse("a table-mark pair is not two texts"));
            marks.tables.emplace(name, std::make_pair(pair[0].get<std::string>(), pair[1].get<std::string>()));
        }
    }
    return marks;
}

Result<Level> read_level(const json& value) {
    const auto r = TRY(JsonFields::of(value, state_voice().within("level"), "\"level\""));
    Level level;
    TRY(r.read("door", level.door));
    TRY(r.read("theirs", level.theirs));
    TRY(r.read("ours", level.ours));
    TRY(r.read("full_at", level.full_at));
    return level;
}

// A file row's own sentences: "a file row's \"n\" is not a whole number".
const Voice& file_row_voice() {
    static const Voice voice = Voice::plain_words(ErrorKind::invalid, "", "a file row's \"", "\"");
    return voice;
}

// An object of a map's entries in key order. Keys of a map are unique, so
// each entry is appended without the search an ordered object's insertion
// makes, which would cost a pass over every key before it (a state with
// ten thousand files would take seconds to write).
template <class Map, class ToJson>
ordered_json map_json(const Map& map, const ToJson& to_json) {
    ordered_json out = ordered_json::object();
    auto& entries = static_cast<ordered_json::object_t::Container&>(*out.get_ptr<ordered_json::object_t*>());
    entries.reserve(map.size());
    for (const auto& [key, value] : map) entries.emplace_back(key, to_json(value));
    return out;
}

template <class Map>
ordered_json map_json(const Map& map) {
    return map_json(map, [](const auto& value) { return ordered_json(value); });
}

// One mutex per canonical space folder, kept for the life of the process: a
// process serves a bounded number of spaces.
std::mutex g_locks_guard;
std::map<std::string, std::unique_ptr<std::mutex>> g_locks;

std::string lock_key(const fs::path& folder) {
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(folder, ec);
    if (ec) canonical = fs::absolute(folder, ec).lexically_normal();
    std::string key = canonical.string();
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

// Three-way choice for one value: keep ours when we changed it, else theirs.
template <class T>
void merge_value(T& mine, const T& disk, const T& base) {
    if (mine == base) mine = disk;
}

template <class V>
void merge_map(std::map<std::string, V>& mine, const std::map<std::string, V>& disk,
               const std::map<std::string, V>& base) {
    std::set<std::string> keys;
    for (const auto& [k, v] : disk) keys.insert(k);
    for (const auto& [k, v] : base) keys.insert(k);
    for (const auto& key : keys) {
        auto d = disk.find(key);
        auto b = base.find(key);
        const bool d_has = d != disk.end();
        const bool b_has = b != base.end();
        if (d_has == b_has && (!d_has || d->second == b->second)) continue;  // nobody else changed it
        auto m = mine.find(key);
        const bool m_has = m != mine.end();
        const bool mine_as_base = m_has == b_has && (!m_has || m->second == b->second);
        if (!mine_as_base) continue;  // changed here too: ours wins
        if (d_has) mine[key] = d->second;
        else mine.erase(key);
    }
}

void merge_set(std::set<std::string>& mine, const std::set<std::string>& disk, const std::set<std::string>& base) {
    std::set<std::string> keys = disk;
    keys.insert(base.begin(), base.end());
    for (const auto& key : keys) {
        const bool d_has = disk.contains(key);
        const bool b_has = base.contains(key);
        if (d_has == b_has) continue;
        if (mine.contains(key) != b_has) continue;
        if (d_has) mine.insert(key);
        else mine.erase(key);
    }
}

}  // namespace

std::uint64_t millis(std::int64_t seconds, std::int64_t nanoseconds) {
    if (seconds < 0) return 0;
    return static_cast<std::uint64_t>(seconds) * 1000 + static_cast<std::uint64_t>(nanoseconds) / 1'000'000;
}

ordered_json Seen::to_json() const {
    ordered_json out = ordered_json::object();
    out["h"] = h;
    out["n"] = n;
    out["mtime"] = mtime;
    return out;
}

Result<Seen> Seen::from_json(const json& value) {
    const auto r = TRY(JsonFields::of(value, state_voice(), "a seen entry"));
    if (!r.find("h") || !r.find("n") || !r.find("mtime"))
        return std::unexpected(r.refuse("a seen entry needs \"h\", \"n\" and \"mtime\""));
    Seen seen;
    TRY(r.read("h", seen.h));
    TRY(r.read("n", seen.n));
    TRY(r.read("mtime", seen.mtime));
    return seen;
}

bool is_default_marks(const TableMarks& marks) { return marks.door.empty() && marks.tables.empty(); }

fs::path State::file(const fs::path& space_folder) { return space::sync_dir(space_folder) / "state.json"; }

fs::path State::synced_file(const fs::path& space_folder) { return space::sync_dir(space_folder) / "synced.json"; }

Result<State> State::parse(std::string_view text) {
    auto parsed = parse_json_strict(text);
    if (!parsed) return std::unexpected(Error{ErrorKind::corrupt, "sync state: " + parsed.error().message});
    const auto r = TRY(JsonFields::of(*parsed, state_voice(), "the state"));
    constexpr auto k_max = std::numeric_limits<std::uint64_t>::max();
    auto number = [&](const json& item) { return r.number(item, "a value", k_max); };
    auto text_of = [&](const json& item) { return r.text(item, "a value"); };
    State s;
    TRY(r.read_map("seen", s.seen, Seen::from_json));
    TRY(r.read_map("applied", s.applied, number));
    TRY(r.read_list("missing", [&](const json& item) { return r.text(item, "a missing path"); },
                    [&](std::string path) { s.missing.insert(std::move(path)); }));
    TRY(r.read_map("opened", s.opened, number));
    TRY(r.read_map("over", s.over, number));
    TRY(r.read_map("sent", s.sent, text_of));
    TRY(r.read_with("marks", s.marks, read_marks));
    TRY(r.read_with("level", s.level, read_level));
    TRY(r.read("conflicts", s.conflicts));
    TRY(r.read("synced_at", s.synced_at));
    TRY(r.read("error", s.error));
    TRY(r.read_map("ways", s.ways, text_of));
    TRY(r.read("via", s.via));
    TRY(r.read("lapsed", s.lapsed));
    TRY(r.read_map("refused", s.refused, text_of));
    return s;
}

namespace {

// The last state read or written per state file, with its text: a state
// of many files takes far longer to parse than to read and compare, and it
// is read again by every batch that changes it. Kept behind a shared
// pointer, so that a reader holds the global lock only to take the pointer:
// a copy of ten thousand entries made under it held up every other state
// file's reader and writer.
struct Known {
    std::string text;
    std::shared_ptr<State> state;
    std::uint64_t version = 0;  // one more for every text kept, whichever file
};
std::mutex g_known_guard;
std::map<std::string, Known> g_known;
std::uint64_t g_versions = 0;

std::uint64_t remember(const fs::path& path, std::string text, std::shared_ptr<State> state) {
    std::lock_guard lock(g_known_guard);
    const std::uint64_t version = ++g_versions;
    g_known[path.string()] = Known{std::move(text), std::move(state), version};
    return version;
}

// The version of the file's text when it is the one kept, without a copy.
std::optional<std::uint64_t> known_version(const fs::path& path, Env& env) {
    const auto text = read_file(path, env);
    if (!text) return std::nullopt;
    std::lock_guard lock(g_known_guard);
    const auto found = g_known.find(path.string());
    if (found == g_known.end() || found->second.text != *text) return std::nullopt;
    return found->second.version;
}

// The file's state, kept when its text is the file's, else parsed and
// kept; an empty one for a missing or damaged file. With `take_it` the
// kept one is let go, so that its holder may move it out. `version`, when
// given, receives the kept text's version (0 when let go or not kept).
std::shared_ptr<State> kept_state(const fs::path& path, Env& env, bool take_it, std::uint64_t* version = nullptr) {
    if (version) *version = 0;
    auto text = read_file(path, env);
    if (!text) return std::make_shared<State>();
    {
        std::lock_guard lock(g_known_guard);
        if (const auto found = g_known.find(path.string()); found != g_known.end() && found->second.text == *text) {
            if (!take_it) {
                if (version) *version = found->second.version;
                return found->second.state;
            }
            std::shared_ptr<State> state = std::move(found->second.state);
            g_known.erase(found);
            return state;
        }
    }
    auto state = State::parse(*text);
    if (!state) return std::make_shared<State>();
    auto parsed = std::make_shared<State>(std::move(*state));
    if (!take_it) {
        const std::uint64_t kept = remember(path, std::move(*text), parsed);
        if (version) *version = kept;
    }
    return parsed;
}

// The file's state as a value of its own: moved out when nobody else holds
// the kept one (taken), else copied, outside the global lock.
State read_state(const fs::path& path, Env& env, bool take_it, std::uint64_t* version = nullptr) {
    std::shared_ptr<State> state = kept_state(path, env, take_it, version);
    if (take_it && state.use_count() == 1) return std::move(*state);
    return *state;
}

// The `synced_at` saved apart, when its file is there and whole.
std::optional<std::uint64_t> read_synced(const fs::path& space_folder, Env& env) {
    const auto text = read_file(State::synced_file(space_folder), env);
    if (!text) return std::nullopt;
    const auto value = parse_json_strict(*text);
    if (!value || !value->is_object()) return std::nullopt;
    const auto at = value->find("synced_at");
    if (at == value->end() || !at->is_number_unsigned()) return std::nullopt;
    return at->get<std::uint64_t>();
}

State with_synced(State state, const fs::path& space_folder, Env& env) {
    if (const auto at = read_synced(space_folder, env)) state.synced_at = *at;
    return state;
}

}  // namespace

State State::load(const fs::path& space_folder, Env& env) {
    return with_synced(read_state(file(space_folder), env, false), space_folder, env);
}

State State::take(const fs::path& space_folder, Env& env) {
    return with_synced(read_state(file(space_folder), env, true), space_folder, env);
}

std::shared_ptr<const State> State::shared(const fs::path& space_folder, Env& env) {
    return kept_state(file(space_folder), env, false);
}

Result<void> save_synced_at(const fs::path& space_folder, std::uint64_t at, Env& env) {
    TRY(space::make_within(space_folder, space::sync_dir(space_folder), env));
    WriteOptions unflushed;
    unflushed.flush = false;
    return write_whole(State::synced_file(space_folder), "{\"synced_at\":" + std::to_string(at) + "}", unflushed, env);
}

namespace {

// The state's text as the JSON library's pretty dump (two-space indent)
// would write it, written straight into one string: a state of ten
// thousand files is saved once per batch of files placed, and building the
// library's values first cost most of a busy door's time.
class PrettyText {
public:
    explicit PrettyText(std::size_t reserve) { out_.reserve(reserve); }

    void open_object() {
        out_ += '{';
        firsts_.push_back(true);
    }
    void close_object() { close('}'); }
    void open_array() {
        out_ += '[';
        firsts_.push_back(true);
    }
    void close_array() { close(']'); }
    // Starts an object's member; its value follows.
    void key(std::string_view name) {
        next();
        text(name);
        out_ += ": ";
    }
    // Starts an array's element.
    void element() { next(); }
    // A member whose value is a text or a number.
    void text_member(std::string_view name, std::string_view value) {
        key(name);
        text(value);
    }
    void number_member(std::string_view name, std::uint64_t value) {
        key(name);
        number(value);
    }
    void text(std::string_view value) {
        if (plain(value)) {
            out_ += '"';
            out_ += value;
            out_ += '"';
        } else {
            // Escapes and bad bytes exactly as the library writes them.
            out_ += ordered_json(std::string(value)).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
        }
    }
    void number(std::uint64_t value) {
        char digits[24];
        char* end = digits + sizeof digits;
        char* at = end;
        do {
            *--at = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        out_.append(at, end);
    }
    std::string take() { return std::move(out_); }

private:
    // Valid UTF-8 with nothing the library would escape.
    static bool plain(std::string_view value) {
        bool ascii = true;
        for (const char c : value) {
            const auto u = static_cast<unsigned char>(c);
            if (u < 0x20 || c == '"' || c == '\\') return false;
            ascii = ascii && u < 0x80;
        }
        return ascii || utf8_valid(value);
    }
    void next() {
        if (!firsts_.back()) out_ += ',';
        firsts_.back() = false;
        out_ += '\n';
        out_.append(2 * firsts_.size(), ' ');
    }
    void close(char bracket) {
        const bool empty = firsts_.back();
        firsts_.pop_back();
        if (!empty) {
            out_ += '\n';
            out_.append(2 * firsts_.size(), ' ');
        }
        out_ += bracket;
    }

    std::string out_;
    std::vector<bool> firsts_;  // per open object or array: no member yet
};

void numbers(PrettyText& out, const std::map<std::string, std::uint64_t>& map) {
    out.open_object();
    for (const auto& [key, value] : map) out.number_member(key, value);
    out.close_object();
}

void texts(PrettyText& out, const std::map<std::string, std::string>& map) {
    out.open_object();
    for (const auto& [key, value] : map) out.text_member(key, value);
    out.close_object();
}

}  // namespace

std::string State::to_text() const {
    PrettyText out(160 * (seen.size() + applied.size()) + 1024);
    out.open_object();
    out.key("seen");
    out.open_object();
    for (const auto& [path, entry] : seen) {
        out.key(path);
        out.open_object();
        out.text_member("h", entry.h);
        out.number_member("n", entry.n);
        out.number_member("mtime", entry.mtime);
        out.close_object();
    }
    out.close_object();
    out.key("applied");
    numbers(out, applied);
    out.key("missing");
    out.open_array();
    for (const auto& path : missing) {
        out.element();
        out.text(path);
    }
    out.close_array();
    if (!opened.empty()) {
        out.key("opened");
        numbers(out, opened);
    }
    if (!over.empty()) {
        out.key("over");
        numbers(out, over);
    }
    if (!sent.empty()) {
        out.key("sent");
        texts(out, sent);
    }
    if (!is_default_marks(marks)) {
        out.key("marks");
        out.open_object();
        out.text_member("door", marks.door);
        out.key("tables");
        out.open_object();
        for (const auto& [name, pair] : marks.tables) {
            out.key(name);
            out.open_array();
            out.element();
            out.text(pair.first);
            out.element();
            out.text(pair.second);
            out.close_array();
        }
        out.close_object();
        out.close_object();
    }
    if (!level.door.empty() || !level.theirs.empty() || !level.ours.empty() || level.full_at != 0) {
        out.key("level");
        out.open_object();
        out.text_member("door", level.door);
        out.text_member("theirs", level.theirs);
        out.text_member("ours", level.ours);
        out.number_member("full_at", level.full_at);
        out.close_object();
    }
    out.number_member("conflicts", conflicts);
    out.number_member("synced_at", synced_at);
    if (!error.empty()) out.text_member("error", error);
    if (!ways.empty()) {
        out.key("ways");
        texts(out, ways);
    }
    if (!via.empty()) out.text_member("via", via);
    if (lapsed != 0) out.number_member("lapsed", lapsed);
    if (!refused.empty()) {
        out.key("refused");
        texts(out, refused);
    }
    out.close_object();
    return out.take();
}

namespace {

// Writes the state's text to its file; the text written.
Result<std::string> write_text(const State& state, const fs::path& space_folder, Env& env) {
    TRY(space::make_within(space_folder, space::sync_dir(space_folder), env));
    // Flushed like every whole write: a state file whose name reached the
    // disk before its bytes would read as empty after a power cut.
    std::string text = state.to_text();
    TRY(write_whole(State::file(space_folder), text, {}, env));
    // The time saved apart is in the text now. Should the removal be lost,
    // the older time it held costs one more exchange at worst.
    const fs::path synced = State::synced_file(space_folder);
    if (const auto info = env.info(synced, Follow::no_links); info && info->exists()) (void)env.remove(synced);
    return text;
}

}  // namespace

Result<void> State::save(const fs::path& space_folder, Env& env) const {
    std::string text = TRY(write_text(*this, space_folder, env));
    remember(file(space_folder), std::move(text), std::make_shared<State>(*this));
    return {};
}

Result<void> State::keep(const fs::path& space_folder, Env& env) && {
    std::string text = TRY(write_text(*this, space_folder, env));
    remember(file(space_folder), std::move(text), std::make_shared<State>(std::move(*this)));
    *this = State{};
    return {};
}

void State::take_others(const fs::path& space_folder, SeenMap& base, std::uint64_t* looked) {
    // The file as it was at the last look: nobody saved since, and the
    // merge would change nothing (a copy of ten thousand entries per batch
    // of sends was most of a sender's work).
    if (looked && *looked != 0 && known_version(file(space_folder), Env::system()) == *looked) return;
    std::uint64_t version = 0;
    State disk = read_state(file(space_folder), Env::system(), false, &version);
    merge_map(seen, disk.seen, base);
    base = std::move(disk.seen);
    if (looked) *looked = version;
}

void State::merge_from(const State& disk, const State& b) {
    merge_map(seen, disk.seen, b.seen);
    merge_map(applied, disk.applied, b.applied);
    merge_set(missing, disk.missing, b.missing);
    merge_map(opened, disk.opened, b.opened);
    merge_map(over, disk.over, b.over);
    merge_map(sent, disk.sent, b.sent);
    merge_value(marks, disk.marks, b.marks);
    merge_value(level, disk.level, b.level);
    // A count only grows: others' additions are added to ours.
    if (disk.conflicts > b.conflicts) conflicts += disk.conflicts - b.conflicts;
    merge_value(synced_at, disk.synced_at, b.synced_at);
    merge_value(error, disk.error, b.error);
    merge_map(ways, disk.ways, b.ways);
    merge_value(via, disk.via, b.via);
    merge_value(lapsed, disk.lapsed, b.lapsed);
    merge_map(refused, disk.refused, b.refused);
}

Result<void> State::save_merged(const fs::path& space_folder, State& base, Env& env) {
    auto lock = lock_state(space_folder);
    merge_from(load(space_folder, env), base);
    TRY(save(space_folder, env));
    base = *this;
    return {};
}

std::unique_lock<std::mutex> lock_state(const fs::path& space_folder) {
    const std::string key = lock_key(space_folder);
    std::mutex* mutex = nullptr;
    {
        std::lock_guard guard(g_locks_guard);
        auto& slot = g_locks[key];
        if (!slot) slot = std::make_unique<std::mutex>();
        mutex = slot.get();
    }
    return std::unique_lock<std::mutex>(*mutex);
}

Result<void> update_state(const fs::path& space_folder, const std::function<void(State&)>& change) {
    auto lock = lock_state(space_folder);
    State state = State::load(space_folder);
    change(state);
    return state.save(space_folder);
}

void note_seen(State& state, const fs::path& space_folder, std::string_view space_path, std::string_view hash,
               Env& env) {
    const auto info = env.info(space::disk(space_folder, space_path), Follow::links);
    if (!info || !info->exists()) return;
    state.seen[std::string(space_path)] = Seen{std::string(hash), info->size, millis(info->mtime_s, info->mtime_ns)};
}

std::string FileOp::to_text() const {
    ordered_json out = ordered_json::object();
    if (h) out["h"] = *h;
    out["n"] = n;
    if (del) out["del"] = true;
    if (table) out["table"] = true;
    return to_compact(out);
}

namespace {

// The text `FileOp::to_text` writes, read without the JSON parser: every
// row of a space's files is read on each exchange of its files, and the
// parser took most of that for ten thousand rows. Anything else, however
// small the difference, is left to the parser.
std::optional<FileOp> compact_file_op(std::string_view text) {
    const auto eat = [&text](std::string_view word) {
        if (!text.starts_with(word)) return false;
        text.remove_prefix(word.size());
        return true;
    };
    FileOp op;
    if (!eat("{")) return std::nullopt;
    if (eat("\"h\":\"")) {
        const auto end = text.find('"');
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view h = text.substr(0, end);
        if (!std::ranges::all_of(h, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
            return std::nullopt;
        op.h = std::string(h);
        text.remove_prefix(end + 1);
        if (!eat(",")) return std::nullopt;
    }
    if (!eat("\"n\":")) return std::nullopt;
    std::size_t count = 0;
    while (count < text.size() && text[count] >= '0' && text[count] <= '9') ++count;
    // Nineteen digits always fit; a leading zero is not JSON.
    if (count == 0 || count > 19 || (count > 1 && text[0] == '0')) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i) op.n = op.n * 10 + static_cast<std::uint64_t>(text[i] - '0');
    text.remove_prefix(count);
    op.del = eat(",\"del\":true");
    op.table = eat(",\"table\":true");
    if (text != "}") return std::nullopt;
    return op;
}

}  // namespace

Result<FileOp> FileOp::parse(std::string_view text) {
    if (auto op = compact_file_op(text)) return std::move(*op);
    const json value = TRY(parse_json_strict(text));
    const auto r = TRY(JsonFields::of(value, file_row_voice(), "a file row"));
    FileOp op;
    TRY(r.read("h", op.h));
    TRY(r.read("n", op.n));
    TRY(r.read("del", op.del));
    TRY(r.read("table", op.table));
    return op;
}

std::optional<FileOp> FileOp::content(std::string_view text) {
    auto op = parse(text);
    if (!op || op->table) return std::nullopt;
    return *op;
}

ordered_json Status::to_json() const {
    ordered_json out = ordered_json::object();
    out["synced_at"] = synced_at;
    out["pending"] = pending;
    out["conflicts"] = conflicts;
    out["missing"] = missing;
    if (!error.empty()) out["error"] = error;
    if (!ways.empty()) out["ways"] = map_json(ways);
    if (!via.empty()) out["via"] = via;
    if (lapsed != 0) out["lapsed"] = lapsed;
    return out;
}

namespace {

bool digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// ", YYYY-MM-DD)" at the start of `text`.
bool dated_close(std::string_view text) {
    return text.size() >= 13 && text.starts_with(", ") && digits(text.substr(2, 4)) && text[6] == '-' &&
           digits(text.substr(7, 2)) && text[9] == '-' && digits(text.substr(10, 2)) && text[12] == ')';
}

// What may follow the closing parenthesis: " <n>" or not, then "." and an
// extension without a dot, or nothing.
bool copy_tail(std::string_view tail) {
    if (tail.starts_with(' ')) {
        const auto dot = tail.find('.');
        if (!digits(tail.substr(1, dot == std::string_view::npos ? std::string_view::npos : dot - 1))) return false;
        tail = dot == std::string_view::npos ? std::string_view{} : tail.substr(dot);
    }
    return tail.empty() || (tail.front() == '.' && tail.find('.', 1) == std::string_view::npos);
}

}  // namespace

bool is_conflict_copy(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    constexpr std::string_view k_open = " (conflict, ";
    const auto at = name.rfind(k_open);
    if (at == std::string_view::npos || at == 0) return false;
    const std::string_view rest = name.substr(at + k_open.size());
    // The label is not empty and may hold commas of its own.
    for (std::size_t p = 1; p < rest.size(); ++p)
        if (dated_close(rest.substr(p)) && copy_tail(rest.substr(p + 13))) return true;
    return false;
}

Status summary_of(const State& state) {
    Status s;
    s.synced_at = state.synced_at;
    for (const auto& [path, seen] : state.seen)
        if (is_conflict_copy(path)) ++s.conflicts;
    for (const auto& path : state.missing)
        if (!state.seen.contains(path) && is_conflict_copy(path)) ++s.conflicts;
    s.missing = state.missing.size();
    s.error = state.error;
    s.ways = state.ways;
    s.via = state.via;
    s.lapsed = state.lapsed;
    return s;
}

std::string Status::to_body() const { return to_compact(to_json()); }

}  // namespace tarnwick::store::sync
