// The state file's text: written by hand rather than through the JSON
// library's values, since a state of many files is written whole at every
// compaction of its log and at every first save after an open.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "store/sync_state.hpp"
#include "util/json.hpp"

namespace tarnwick::store::sync {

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
    void text(std::string_view value) { append_json_string_replacing(out_, value); }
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
    std::array<char, 64> room;
    for (const auto& [path, entry] : seen) {
        out.key(path);
        out.open_object();
        out.text_member("h", entry.h.text(room));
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


}  // namespace tarnwick::store::sync
