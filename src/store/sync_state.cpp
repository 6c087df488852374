#include "store/sync_state.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "model/space.hpp"
#include "model/space_paths.hpp"
#include "util/blake3.hpp"
#include "util/bytes.hpp"
#include "util/files.hpp"
#include "util/json_fields.hpp"
#include "util/utf8.hpp"
#include "store/state_log.hpp"

namespace tarnwick::store::sync {
namespace fs = std::filesystem;

namespace {

// The state file's own sentences: "sync state: \"error\" is not text".
const Voice& state_voice() {
    static const Voice voice = Voice::plain_words(ErrorKind::corrupt, "sync state: ", "\"", "\"");
    return voice;
}

}  // namespace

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

namespace {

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
void merge_map(Noted<std::map<std::string, V>>& mine, const std::map<std::string, V>& disk,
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

void merge_set(Noted<std::set<std::string>>& mine, const std::set<std::string>& disk,
               const std::set<std::string>& base) {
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
    out["h"] = h.str();
    out["n"] = n;
    out["mtime"] = mtime;
    return out;
}

Result<Seen> Seen::from_json(const json& value) {
    const auto r = TRY(JsonFields::of(value, state_voice(), "a seen entry"));
    if (!r.find("h") || !r.find("n") || !r.find("mtime"))
        return std::unexpected(r.refuse("a seen entry needs \"h\", \"n\" and \"mtime\""));
    Seen seen;
    std::string h;
    TRY(r.read("h", h));
    seen.h = h;
    TRY(r.read("n", seen.n));
    TRY(r.read("mtime", seen.mtime));
    return seen;
}

bool is_default_marks(const TableMarks& marks) { return marks.door.empty() && marks.tables.empty(); }

fs::path State::file(const fs::path& space_folder) { return space::sync_dir(space_folder) / "state.json"; }

fs::path State::log_file(const fs::path& space_folder) { return space::sync_dir(space_folder) / "state.log"; }

fs::path State::synced_file(const fs::path& space_folder) { return space::sync_dir(space_folder) / "synced.json"; }

namespace {

// A state's text read as `parse_json_strict` reads it (every object's keys
// checked for one given twice), but with each entry of the top "seen"
// object made into its `Seen` as soon as it is read: a tree of every entry
// held several times the state's size at once, hundreds of MiB at a million
// files. The rest is read into a tree, "seen" there an empty object when it
// was an object; anything else there is left for the field's reader to
// refuse.
class StateReader {
    using Dom = nlohmann::detail::json_sax_dom_parser<json>;

public:
    explicit StateReader(SeenMap& seen) : seen_(seen), rest_dom_(rest, true) {}

    json rest;
    std::string duplicate;  // the first key given twice, in the text's order
    // The first refused entry in the order of the paths, as the map's
    // reader would have met it.
    std::optional<std::pair<std::string, Error>> refused;

    bool null() {
        return scalar([](Dom& d) { return d.null(); });
    }
    bool boolean(bool value) {
        return scalar([&](Dom& d) { return d.boolean(value); });
    }
    bool number_integer(json::number_integer_t value) {
        return scalar([&](Dom& d) { return d.number_integer(value); });
    }
    bool number_unsigned(json::number_unsigned_t value) {
        return scalar([&](Dom& d) { return d.number_unsigned(value); });
    }
    bool number_float(json::number_float_t value, const json::string_t& text) {
        return scalar([&](Dom& d) { return d.number_float(value, text); });
    }
    bool string(json::string_t& value) {
        return scalar([&](Dom& d) { return d.string(value); });
    }
    bool binary(json::binary_t& value) {
        return scalar([&](Dom& d) { return d.binary(value); });
    }

    bool start_object(std::size_t size) {
        if (where_ == Where::rest && seen_next_) {
            seen_next_ = false;
            where_ = Where::seen;
            open_.push_back(Open{true, {}});
            return rest_dom_.start_object(size);
        }
        seen_next_ = false;
        if (where_ == Where::seen) begin_entry();
        open_.push_back(Open{false, {}});
        return dom().start_object(size);
    }
    bool start_array(std::size_t size) {
        seen_next_ = false;
        if (where_ == Where::seen) begin_entry();
        open_.push_back(Open{false, {}});
        return dom().start_array(size);
    }
    bool end_object() {
        open_.pop_back();
        if (where_ == Where::seen) {
            where_ = Where::rest;
            return rest_dom_.end_object();
        }
        const bool done = dom().end_object();
        if (where_ == Where::entry && open_.back().seen) finish_entry();
        return done;
    }
    bool end_array() {
        open_.pop_back();
        const bool done = dom().end_array();
        if (where_ == Where::entry && open_.back().seen) finish_entry();
        return done;
    }
    bool key(json::string_t& name) {
        Open& object = open_.back();
        if (object.seen) {
            if (!seen_.try_emplace(name).second && duplicate.empty()) duplicate = name;
            entry_path_ = name;
            return true;
        }
        if (!object.keys.insert(name).second && duplicate.empty()) duplicate = name;
        seen_next_ = where_ == Where::rest && open_.size() == 1 && name == "seen";
        return dom().key(name);
    }
    template <class Exception>
    bool parse_error(std::size_t at, const std::string& token, const Exception& error) {
        return rest_dom_.parse_error(at, token, error);  // throws it
    }

private:
    enum class Where { rest, seen, entry };
    // One per open object or list: the keys seen, but in the top "seen"
    // object, whose keys the map checks.
    struct Open {
        bool seen = false;
        std::set<std::string> keys;
    };

    Dom& dom() { return where_ == Where::entry ? *entry_dom_ : rest_dom_; }
    template <class Add>
    bool scalar(Add&& add) {
        seen_next_ = false;
        if (where_ != Where::seen) return add(dom());
        begin_entry();
        const bool done = add(dom());
        finish_entry();
        return done;
    }
    void begin_entry() {
        entry_.emplace();
        entry_dom_.emplace(*entry_, true);
        where_ = Where::entry;
    }
    void finish_entry() {
        auto read = Seen::from_json(*entry_);
        if (read) seen_[entry_path_] = std::move(*read);
        else if (!refused || entry_path_ < refused->first) refused.emplace(entry_path_, std::move(read.error()));
        entry_dom_.reset();
        entry_.reset();
        where_ = Where::seen;
    }

    SeenMap& seen_;
    Dom rest_dom_;
    Where where_ = Where::rest;
    bool seen_next_ = false;  // the last key was the top object's "seen"
    std::vector<Open> open_;
    std::string entry_path_;
    std::optional<json> entry_;
    std::optional<Dom> entry_dom_;
};

}  // namespace

Result<State> State::parse(std::string_view text) {
    const auto corrupt = [](std::string sentence) {
        return std::unexpected(Error{ErrorKind::corrupt, "sync state: " + std::move(sentence)});
    };
    if (auto problem = json_text_problem(text); !problem.empty()) return corrupt(std::move(problem));
    State s;
    StateReader reader(s.seen.whole());
    try {
        json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, true);
    } catch (const nlohmann::json::exception& e) {
        // The reader's text quotes what it last read, which may be any bytes.
        if (reader.duplicate.empty()) return corrupt("invalid JSON: " + utf8_replace_bad_bytes(e.what()));
    }
    if (!reader.duplicate.empty()) return corrupt("duplicate field `" + reader.duplicate + "`");
    const auto r = TRY(JsonFields::of(reader.rest, state_voice(), "the state"));
    if (reader.refused) return std::unexpected(std::move(reader.refused->second));
    constexpr auto k_max = std::numeric_limits<std::uint64_t>::max();
    auto number = [&](const json& item) { return r.number(item, "a value", k_max); };
    auto text_of = [&](const json& item) { return r.text(item, "a value"); };
    // Its entries are read already when it was an object; else refused here.
    TRY(r.read_map("seen", s.seen.whole(), Seen::from_json));
    TRY(r.read_map("applied", s.applied.whole(), number));
    TRY(r.read_list("missing", [&](const json& item) { return r.text(item, "a missing path"); },
                    [&](std::string path) { s.missing.insert(std::move(path)); }));
    TRY(r.read_map("opened", s.opened.whole(), number));
    TRY(r.read_map("over", s.over.whole(), number));
    TRY(r.read_map("sent", s.sent.whole(), text_of));
    TRY(r.read_with("marks", s.marks, read_marks));
    TRY(r.read_with("level", s.level, read_level));
    TRY(r.read("conflicts", s.conflicts));
    TRY(r.read("synced_at", s.synced_at));
    TRY(r.read("error", s.error));
    TRY(r.read_map("ways", s.ways.whole(), text_of));
    TRY(r.read("via", s.via));
    TRY(r.read("lapsed", s.lapsed));
    TRY(r.read_map("refused", s.refused.whole(), text_of));
    return s;
}

namespace {

// Marks a file's identity as a stat call gives it: a whole write puts a new
// file in place, an append moves its size, so either shows here. The
// status change time moves with every write (no call sets it back), so a
// file that last changed strictly before another one did and keeps its
// stamp still holds what was read of it then.
struct Stamp {
    bool exists = false;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_s = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_s = 0;
    std::int64_t ctime_ns = 0;

    bool operator==(const Stamp&) const = default;

    bool changed_before(const Stamp& other) const {
        return exists && other.exists && std::pair(ctime_s, ctime_ns) < std::pair(other.ctime_s, other.ctime_ns);
    }
};

Stamp stamp_of(const fs::path& path, Env& env) {
    const auto info = env.info(path, Follow::no_links);
    if (!info || !info->exists()) return {};
    return Stamp{true, info->inode, info->size, info->mtime_s, info->mtime_ns, info->ctime_s, info->ctime_ns};
}

// The state file and its log as read, with their stamps; `stamped` only
// when neither moved while they were read.
struct Texts {
    // None when the kept entry's settled state file stands for it.
    std::optional<std::string> base;
    std::string log;
    Stamp base_stamp;
    Stamp log_stamp;
    bool stamped = false;
    // The state file had last changed before the log or the folder did
    // when they were looked at, before the read: the clock had passed its
    // last write, so any later write moves its stamp, and while the stamp
    // stays, what was read of it stands without reading it again.
    bool base_settled = false;
};

// Reads the files; the state file only when `trusted`, the stamp of a
// settled state file known, is not its stamp now.
std::optional<Texts> read_texts(const fs::path& space_folder, Env& env, const Stamp* trusted = nullptr) {
    const fs::path base_path = State::file(space_folder);
    const fs::path log_path = State::log_file(space_folder);
    const Stamp base_before = stamp_of(base_path, env);
    const Stamp log_before = stamp_of(log_path, env);
    // The folder's change time moves with every name put in it, as each
    // whole write of the time saved apart does.
    const Stamp folder_before = stamp_of(space::sync_dir(space_folder), env);
    const bool trust = trusted && base_before.exists && *trusted == base_before;
    Texts texts;
    if (!trust) {
        auto base = read_file(base_path, env);
        if (!base) return std::nullopt;
        texts.base = std::move(*base);
    }
    if (auto log = read_file(log_path, env)) texts.log = std::move(*log);
    texts.base_stamp = stamp_of(base_path, env);
    texts.log_stamp = stamp_of(log_path, env);
    // A state file trusted that moved meanwhile is read after all.
    if (trust && texts.base_stamp != base_before) return read_texts(space_folder, env);
    texts.stamped = texts.base_stamp == base_before && texts.log_stamp == log_before;
    texts.base_settled =
        texts.stamped && (base_before.changed_before(log_before) || base_before.changed_before(folder_before));
    return texts;
}

std::string hash_of(std::string_view text) { return blake3_hex(as_bytes(text)); }

// The last state read or written per state file, with what identifies the
// texts of the file and its log: a state of many files takes far longer to
// parse than to read and compare, and it is read again by every batch that
// changes it. The state file is known by its hash (it is as large as the
// state), the log by its text (bounded far below it). Kept behind a shared
// pointer, so that a reader holds the global lock only to take the pointer:
// a copy of ten thousand entries made under it held up every other state
// file's reader and writer. A writer that has the state taken out saves
// what its maps noted; any other save compares its state with this one.
struct Known {
    std::string base_hash;
    std::size_t base_size = 0;
    std::string log;
    std::shared_ptr<State> state;  // none while a writer has it taken out
    Stamp base_stamp;
    Stamp log_stamp;
    // The state file is settled at `base_stamp` (see `Texts`): a read may
    // take it as known without reading it.
    bool base_settled = false;
    // The log follows the base and holds no change yet, or only changes
    // this process appended: a save may append to it. A log found with
    // changes is folded into the state file at the first save instead.
    bool appendable = false;
    std::uint64_t version = 0;  // one more for every text kept, whichever file
};
std::mutex g_known_guard;
std::map<std::string, Known> g_known;
std::uint64_t g_versions = 0;

std::string known_key(const fs::path& space_folder) { return State::file(space_folder).string(); }

// Keeps the entry as a new version, which `parsed`, the state its files
// give, is then a copy of.
std::uint64_t remember(const fs::path& space_folder, Known known, const State& parsed) {
    std::lock_guard lock(g_known_guard);
    known.version = ++g_versions;
    const std::uint64_t version = known.version;
    parsed.saved_as(version);
    g_known.insert_or_assign(known_key(space_folder), std::move(known));
    return version;
}

// The files read, trusting a settled state file the kept entry knows; with
// the version of that entry (0 for none trusted).
struct Look {
    std::optional<Texts> texts;
    std::uint64_t trusted = 0;
    std::string base_hash;  // of the state file read, when it was
};

Look look(const fs::path& space_folder, Env& env, bool may_trust) {
    Look out;
    std::optional<Stamp> settled;
    if (may_trust) {
        std::lock_guard lock(g_known_guard);
        if (const auto found = g_known.find(known_key(space_folder));
            found != g_known.end() && found->second.base_settled) {
            settled = found->second.base_stamp;
            out.trusted = found->second.version;
        }
    }
    out.texts = read_texts(space_folder, env, settled ? &*settled : nullptr);
    if (!out.texts || out.texts->base) out.trusted = 0;
    if (out.texts && out.texts->base) out.base_hash = hash_of(*out.texts->base);
    return out;
}

// Whether the kept entry holds what was read. Hold `g_known_guard`. A
// match read whole and unmoved refreshes the entry's stamps.
bool matches(Known& known, const Look& looked) {
    const Texts& texts = *looked.texts;
    if (known.log != texts.log) return false;
    if (texts.base ? known.base_hash != looked.base_hash || known.base_size != texts.base->size()
                   : known.version != looked.trusted)
        return false;
    if (texts.stamped) {
        if (known.base_stamp != texts.base_stamp) known.base_settled = false;
        known.base_stamp = texts.base_stamp;
        known.log_stamp = texts.log_stamp;
        known.base_settled = known.base_settled || texts.base_settled;
    }
    return true;
}

// The version of the files' texts when they are the ones kept, without a copy.
std::optional<std::uint64_t> known_version(const fs::path& space_folder, Env& env) {
    const Look looked = look(space_folder, env, true);
    if (!looked.texts) return std::nullopt;
    std::lock_guard lock(g_known_guard);
    const auto found = g_known.find(known_key(space_folder));
    if (found == g_known.end() || !matches(found->second, looked)) return std::nullopt;
    return found->second.version;
}

// The state a base and its log give, and whether the log may take appends.
Result<State> parse_texts(std::string_view base, std::string_view log, bool* appendable) {
    State state = TRY(State::parse(base));
    const state_log::Read read = state_log::read(log, base);
    for (const std::string_view change : read.changes)
        if (!state_log::apply(state, change)) break;
    if (appendable) *appendable = read.follows && !read.stopped && read.changes.empty();
    return state;
}

// The folder's state, kept when its texts are the files', else parsed and
// kept; an empty one for a missing or damaged state file. With `take_it`
// the kept one is let go, so that its holder may move it out. `version`,
// when given, receives the kept texts' version (0 when let go).
std::shared_ptr<State> kept_state(const fs::path& space_folder, Env& env, bool take_it,
                                  std::uint64_t* version = nullptr) {
    if (version) *version = 0;
    // A settled state file is trusted at first; should the entry it was
    // trusted for be gone by the time the log is compared, it is read.
    for (bool may_trust : {true, false}) {
        Look looked = look(space_folder, env, may_trust);
        if (!looked.texts) return std::make_shared<State>();
        Texts& texts = *looked.texts;
        // Set when the kept texts are the files' but their state is taken
        // out: it is parsed again, and the entry (whether it may take
        // appends, whether its state file is settled) stays as it is.
        std::optional<std::uint64_t> matched;
        {
            std::lock_guard lock(g_known_guard);
            if (const auto found = g_known.find(known_key(space_folder));
                found != g_known.end() && matches(found->second, looked)) {
                if (!found->second.state) matched = found->second.version;
                else if (!take_it) {
                    if (version) *version = found->second.version;
                    return found->second.state;
                } else {
                    return std::move(found->second.state);
                }
            }
        }
        // Not read, so not parsed: the next look reads it.
        if (!texts.base) continue;
        bool appendable = false;
        auto state = parse_texts(*texts.base, texts.log, &appendable);
        if (!state) return std::make_shared<State>();
        auto parsed = std::make_shared<State>(std::move(*state));
        if (matched) {
            parsed->saved_as(*matched);
            std::lock_guard lock(g_known_guard);
            const auto found = g_known.find(known_key(space_folder));
            if (!take_it && found != g_known.end() && found->second.version == *matched && !found->second.state) {
                found->second.state = parsed;
                if (version) *version = *matched;
            }
            return parsed;
        }
        Known known;
        known.state = take_it ? nullptr : parsed;
        known.appendable = appendable && texts.stamped;
        known.base_stamp = texts.base_stamp;
        known.log_stamp = texts.log_stamp;
        known.base_settled = texts.base_settled;
        known.base_hash = std::move(looked.base_hash);
        known.base_size = texts.base->size();
        known.log = std::move(texts.log);
        const std::uint64_t kept = remember(space_folder, std::move(known), *parsed);
        if (version && !take_it) *version = kept;
        return parsed;
    }
    return std::make_shared<State>();  // not reached: the second look reads the state file
}

// The file's state as a value of its own: moved out when nobody else holds
// the kept one (taken), else copied, outside the global lock.
State read_state(const fs::path& space_folder, Env& env, bool take_it, std::uint64_t* version = nullptr) {
    std::shared_ptr<State> state = kept_state(space_folder, env, take_it, version);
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

Result<State> State::parse(std::string_view base, std::string_view log) { return parse_texts(base, log, nullptr); }

State State::load(const fs::path& space_folder, Env& env) {
    return with_synced(read_state(space_folder, env, false), space_folder, env);
}

State State::take(const fs::path& space_folder, Env& env) {
    return with_synced(read_state(space_folder, env, true), space_folder, env);
}

std::shared_ptr<const State> State::shared(const fs::path& space_folder, Env& env) {
    return kept_state(space_folder, env, false);
}

std::shared_ptr<const State> State::shared_when_kept(const fs::path& space_folder, Env& env) {
    const auto held = lock_state(space_folder);
    return kept_state(space_folder, env, false);
}

std::uint64_t State::synced_at_of(const fs::path& space_folder, Env& env) {
    if (const auto at = read_synced(space_folder, env)) return *at;
    return shared_when_kept(space_folder, env)->synced_at;
}

Result<void> save_synced_at(const fs::path& space_folder, std::uint64_t at, Env& env) {
    TRY(space::make_within(space_folder, space::sync_dir(space_folder), env));
    WriteOptions unflushed;
    unflushed.flush = false;
    return write_whole(State::synced_file(space_folder), "{\"synced_at\":" + std::to_string(at) + "}", unflushed, env);
}

namespace {

// The least a log may grow to before it is folded into the state file: a
// small state would otherwise be written whole every few saves.
constexpr std::size_t k_log_floor = 64 * 1024;
// Past the floor, the log is folded in once it holds this share of the
// state file's size. Every read compares the log whole, and a fold writes
// the state file whole: a log as large as the state file made each batch
// of a large space read half the state's size again.
constexpr std::size_t k_log_share = 32;

// What a save needs of the kept entry, copied out under the global lock
// so that readers keep finding the entry while the save writes.
struct Basis {
    bool found = false;
    std::uint64_t version = 0;
    std::shared_ptr<const State> kept;  // none while taken out
    bool appendable = false;
    Stamp base_stamp;
    Stamp log_stamp;
    std::size_t base_size = 0;
    std::size_t log_size = 0;
};

Basis basis_of(const fs::path& space_folder) {
    std::lock_guard lock(g_known_guard);
    const auto found = g_known.find(known_key(space_folder));
    if (found == g_known.end()) return {};
    const Known& k = found->second;
    return Basis{true, k.version, k.state, k.appendable, k.base_stamp, k.log_stamp, k.base_size, k.log.size()};
}

// The change from the saved state the entry knows to `state`: from what
// its maps noted when it is a copy of that version, else by comparing it
// with the kept state; none when neither can tell.
std::optional<std::string> change_from(const State& state, const Basis& basis) {
    if (basis.version != 0 && state.origin.version == basis.version)
        if (auto noted = state_log::noted_change(state)) return noted;
    if (basis.kept) return state_log::change_between(*basis.kept, state);
    return std::nullopt;
}

// Appends the change from what the files hold to `state`, when the kept
// entry may take it: the files are still the ones it knows, and the log
// stays within its bound. The line appended (empty when nothing changed),
// or none when the state must be written whole.
Result<std::optional<std::string>> append_change(const State& state, const fs::path& space_folder, const Basis& basis,
                                                 Env& env) {
    if (!basis.found || !basis.appendable) return std::nullopt;
    const fs::path log_path = State::log_file(space_folder);
    if (stamp_of(State::file(space_folder), env) != basis.base_stamp || stamp_of(log_path, env) != basis.log_stamp)
        return std::nullopt;
    const std::optional<std::string> change = change_from(state, basis);
    if (!change) return std::nullopt;
    if (change->empty()) return std::string{};
    std::string line = state_log::line(*change);
    // Past the bound first: a first sync's change of every file, read as a
    // tree below only to be written whole after, held several times the
    // state's size.
    if (basis.log_size + line.size() > std::max(basis.base_size / k_log_share, k_log_floor)) return std::nullopt;
    // A change that would not read back would end the log there and take
    // every later one with it; the whole write keeps such a state as the
    // state file always has.
    if (!parse_json_strict(*change)) return std::nullopt;
    auto file = TRY(env.open_writable(log_path, OpenMode::append_existing, 0644));
    TRY(file->write(line).status);
    // The save counts only once its line is on disk: a change reported
    // saved outlives a power cut, as with the whole write.
    TRY(file->sync());
    TRY(file->close());
    return line;
}

// Writes the state file whole and a fresh log that follows it; the entry
// that keeps them. The state file goes first: a cut between the two leaves
// the old log, which names the old state file and is passed over.
Result<Known> write_whole_state(const State& state, const fs::path& space_folder, Env& env) {
    Known known;
    // Flushed like every whole write: a state file whose name reached the
    // disk before its bytes would read as empty after a power cut.
    std::string text = state_log::marked(state.to_text());
    TRY(write_whole(State::file(space_folder), text, {}, env));
    known.base_stamp = stamp_of(State::file(space_folder), env);
    std::string header = state_log::header(text);
    known.base_hash = hash_of(text);
    known.base_size = text.size();
    // Without a fresh log the old one stays, naming the old state file:
    // the state is saved all the same, and the next save writes whole again.
    known.appendable = static_cast<bool>(write_whole(State::log_file(space_folder), header, {}, env));
    if (known.appendable) known.log = std::move(header);
    else if (auto log = read_file(State::log_file(space_folder), env)) known.log = std::move(*log);
    known.log_stamp = stamp_of(State::log_file(space_folder), env);
    return known;
}

// Saves the state: its change appended to the log when the kept entry
// allows, else written whole; then keeps it through `keep_it` (which makes
// the shared state to keep), and `state` is a copy of that version.
template <class KeepIt>
Result<void> store_state(const State& state, const fs::path& space_folder, Env& env, KeepIt&& keep_it) {
    TRY(space::make_within(space_folder, space::sync_dir(space_folder), env));
    const Basis basis = basis_of(space_folder);
    const std::optional<std::string> line = TRY(append_change(state, space_folder, basis, env));
    std::optional<Known> whole;
    if (!line) whole = TRY(write_whole_state(state, space_folder, env));
    // The time saved apart is in the files now. Should the removal be
    // lost, the older time it held costs one more exchange at worst.
    const fs::path synced = State::synced_file(space_folder);
    if (const auto info = env.info(synced, Follow::no_links); info && info->exists()) (void)env.remove(synced);
    const Stamp log_stamp = line ? stamp_of(State::log_file(space_folder), env) : Stamp{};
    std::shared_ptr<State> kept = keep_it();
    std::lock_guard lock(g_known_guard);
    const std::string key = known_key(space_folder);
    if (whole) {
        whole->version = ++g_versions;
        kept->saved_as(whole->version);
        state.saved_as(whole->version);
        whole->state = std::move(kept);
        g_known.insert_or_assign(key, std::move(*whole));
        return {};
    }
    const auto found = g_known.find(key);
    // A reader that parsed the files meanwhile put an entry of its own in
    // place, which may know the log as it was before or after the append:
    // let it go, and the next read parses the files.
    if (found == g_known.end() || found->second.version != basis.version) {
        if (found != g_known.end()) g_known.erase(found);
        state.saved_as(0);
        return {};
    }
    Known& k = found->second;
    k.log += *line;
    k.log_stamp = log_stamp;
    k.version = ++g_versions;
    kept->saved_as(k.version);
    state.saved_as(k.version);
    k.state = std::move(kept);
    return {};
}

}  // namespace

Result<void> State::save(const fs::path& space_folder, Env& env) const {
    return store_state(*this, space_folder, env, [this] { return std::make_shared<State>(*this); });
}

Result<void> State::keep(const fs::path& space_folder, Env& env) && {
    TRY(store_state(*this, space_folder, env, [this] { return std::make_shared<State>(std::move(*this)); }));
    *this = State{};
    return {};
}

State State::load_held(const fs::path& space_folder, Base& base, Env& env) {
    const auto kept = kept_state(space_folder, env, false);
    State state = with_synced(*kept, space_folder, env);
    base = Base{kept, kept, state.synced_at};
    return state;
}

Base Base::of(State state) {
    const std::uint64_t at = state.synced_at;
    auto shared = std::make_shared<const State>(std::move(state));
    return Base{shared, shared, at};
}

void State::take_others(const fs::path& space_folder, Base& base, std::uint64_t* looked) {
    // The file as it was at the last look: nobody saved since, and the
    // merge would change nothing (a copy of ten thousand entries per batch
    // of sends was most of a sender's work).
    if (looked && *looked != 0 && known_version(space_folder, Env::system()) == *looked) return;
    std::uint64_t version = 0;
    // The kept state itself: a copy of every map of a large space's state
    // was made here for its `seen`.
    auto disk = kept_state(space_folder, Env::system(), false, &version);
    merge_map(seen, disk->seen.items(), base.seen->seen.items());
    base.seen = std::move(disk);
    if (looked) *looked = version;
}

State::Origin State::Origin::of(const State& state, std::uint64_t version) {
    return Origin{version, state.marks, state.level, state.conflicts, state.synced_at, state.error, state.via,
                  state.lapsed};
}

void State::saved_as(std::uint64_t version) const {
    seen.saved_as(version);
    applied.saved_as(version);
    missing.saved_as(version);
    opened.saved_as(version);
    over.saved_as(version);
    sent.saved_as(version);
    ways.saved_as(version);
    refused.saved_as(version);
    origin = Origin::of(*this, version);
}

void State::merge_from(const State& disk, std::uint64_t disk_synced_at, const Base& base) {
    const State& b = *base.rest;
    merge_map(seen, disk.seen.items(), base.seen->seen.items());
    merge_map(applied, disk.applied.items(), b.applied.items());
    merge_set(missing, disk.missing.items(), b.missing.items());
    merge_map(opened, disk.opened.items(), b.opened.items());
    merge_map(over, disk.over.items(), b.over.items());
    merge_map(sent, disk.sent.items(), b.sent.items());
    merge_value(marks, disk.marks, b.marks);
    merge_value(level, disk.level, b.level);
    // A count only grows: others' additions are added to ours.
    if (disk.conflicts > b.conflicts) conflicts += disk.conflicts - b.conflicts;
    merge_value(synced_at, disk_synced_at, base.synced_at);
    merge_value(error, disk.error, b.error);
    merge_map(ways, disk.ways.items(), b.ways.items());
    merge_value(via, disk.via, b.via);
    merge_value(lapsed, disk.lapsed, b.lapsed);
    merge_map(refused, disk.refused.items(), b.refused.items());
}

namespace {

// What others saved since `base`, merged into `state`: the kept state rather
// than a copy of it (`load`), with the time saved apart as `load` takes it
// in, let go once merged, so that it goes as soon as the state saved next
// takes its place.
void merge_kept(State& state, const fs::path& space_folder, const Base& base, Env& env) {
    const auto disk = kept_state(space_folder, env, false);
    state.merge_from(*disk, read_synced(space_folder, env).value_or(disk->synced_at), base);
}

}  // namespace

Result<void> State::save_merged(const fs::path& space_folder, Base& base, Env& env) {
    auto lock = lock_state(space_folder);
    merge_kept(*this, space_folder, base, env);
    std::shared_ptr<const State> saved;
    TRY(store_state(*this, space_folder, env, [&] {
        auto kept = std::make_shared<State>(*this);
        saved = kept;
        return kept;
    }));
    // The base is the state kept for the save, itself.
    base = Base{saved, saved, synced_at};
    return {};
}

Result<void> State::keep_merged(const fs::path& space_folder, const Base& base, Env& env) && {
    auto lock = lock_state(space_folder);
    merge_kept(*this, space_folder, base, env);
    return std::move(*this).keep(space_folder, env);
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
    State state = State::take(space_folder);
    change(state);
    return std::move(state).keep(space_folder);
}

void note_seen(State& state, const fs::path& space_folder, std::string_view space_path, std::string_view hash,
               Env& env) {
    const auto info = env.info(space::disk(space_folder, space_path), Follow::links);
    if (!info || !info->exists()) return;
    state.seen[std::string(space_path)] = Seen{std::string(hash), info->size, millis(info->mtime_s, info->mtime_ns)};
}

}  // namespace tarnwick::store::sync
