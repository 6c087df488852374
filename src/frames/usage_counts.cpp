#include "frames/usage_counts.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "util/files.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace tarnwick::usage {

namespace fs = std::filesystem;

namespace {

// Counts read from a file may stand at their type's limit; adding to them
// stops there rather than wrapping round to a small number.
template <class T>
T plus(T a, std::uint64_t b) {
    const std::uint64_t room = std::numeric_limits<T>::max() - a;
    return b >= room ? std::numeric_limits<T>::max() : static_cast<T>(a + b);
}

std::unexpected<Error> unreadable(std::string_view key, std::string_view why) {
    return fail(ErrorKind::corrupt, "the entry " + json(std::string(key)).dump() + " " + std::string(why));
}

Result<std::uint64_t> count_of(const json& value, std::uint64_t most) {
    if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0))
        return fail(ErrorKind::corrupt, "not a count");
    const auto n = value.get<std::uint64_t>();
    if (n > most) return fail(ErrorKind::corrupt, "not a count");
    return n;
}

Result<Entry> entry_of(std::string_view key, const json& value) {
    if (!value.is_object()) return unreadable(key, "is not an object");
    Entry entry;
    for (const auto& [name, field] : value.items()) {
        if (name == "days") {
            if (!field.is_array()) return unreadable(key, "has days that are not a list");
            for (const auto& pair : field) {
                if (!pair.is_array() || pair.size() != 2) return unreadable(key, "has a day that is not a pair");
                auto day = count_of(pair[0], std::numeric_limits<std::uint64_t>::max());
                auto opens = count_of(pair[1], std::numeric_limits<std::uint32_t>::max());
                if (!day || !opens) return unreadable(key, "has a day that is not two counts");
                entry.days.emplace_back(*day, static_cast<std::uint32_t>(*opens));
            }
            continue;
        }
        std::uint64_t* into = name == "opens" ? &entry.opens
                              : name == "first" ? &entry.first
                              : name == "last" ? &entry.last
                                               : nullptr;
        if (!into) continue;
        auto n = count_of(field, std::numeric_limits<std::uint64_t>::max());
        if (!n) return unreadable(key, "has `" + name + "` that is not a count");
        *into = *n;
    }
    return entry;
}

void put_number(std::string& out, std::uint64_t n) {
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
}

// Keys are plain ASCII as the daemon makes them; any other is escaped by
// the JSON writer.
void put_key(std::string& out, std::string_view key) {
    const bool plain = std::all_of(key.begin(), key.end(),
                                   [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
    if (!plain) {
        out.append(to_compact(json(std::string(key))));
        return;
    }
    out.push_back('"');
    out.append(key);
    out.push_back('"');
}

// About what one entry of 30 days takes in the file.
constexpr std::size_t k_entry_guess = 64 + k_window_days * 16;

// `"<key>":{...}`, written by hand rather than through a JSON value: every
// opening writes the whole file.
void put_entry(std::string& out, std::string_view key, const Entry& entry) {
    put_key(out, key);
    out.append(":{\"opens\":");
    put_number(out, entry.opens);
    out.append(",\"first\":");
    put_number(out, entry.first);
    out.append(",\"last\":");
    put_number(out, entry.last);
    out.append(",\"days\":[");
    for (std::size_t i = 0; i < entry.days.size(); ++i) {
        out.append(i ? ",[" : "[");
        put_number(out, entry.days[i].first);
        out.push_back(',');
        put_number(out, entry.days[i].second);
        out.push_back(']');
    }
    out.append("]}");
}

std::uint32_t windowed(const Entry& entry, std::uint64_t today) {
    std::uint32_t sum = 0;
    for (const auto& [day, opens] : entry.days)
        if (in_window(day, today)) sum = plus(sum, opens);
    return sum;
}

}  // namespace

std::string key_of(std::string_view address, std::string_view session) {
    std::string key;
    key.reserve(address.size() + 1 + session.size());
    key.append(address).push_back('/');
    key.append(session);
    return key;
}

bool in_window(std::uint64_t day, std::uint64_t today) { return plus(day, k_window_days) > today; }

Result<Entries> parse(std::string_view text) {
    if (!utf8_valid(text)) return fail(ErrorKind::corrupt, "the file is not UTF-8");
    auto parsed = parse_json(text);
    if (!parsed) return fail(ErrorKind::corrupt, parsed.error().message);
    if (!parsed->is_object()) return fail(ErrorKind::corrupt, "the file is not a JSON object");
    Entries out;
    for (const auto& [key, value] : parsed->items()) {
        auto entry = TRY(entry_of(key, value));
        out.insert_or_assign(key, std::move(entry));
    }
    return out;
}

std::string text_of(const Entries& entries) {
    std::string out;
    out.reserve(2 + entries.size() * k_entry_guess);
    out.push_back('{');
    for (const auto& [key, entry] : entries) {
        if (out.size() > 1) out.push_back(',');
        put_entry(out, key, entry);
    }
    out.push_back('}');
    return out;
}

Usage Usage::load(const fs::path& profile, Env& env) {
    Usage out;
    const fs::path file = profile / k_file_name;
    auto refuse = [&](std::string_view why) {
        diag("usage.json", std::string(why) + "; opens are not counted until it is moved aside");
        out.not_saved_ = true;
        return out;
    };
    const auto info = env.info(file, Follow::links);
    if (!info) return refuse(info.error().message);
    if (!info->exists()) return out;
    if (info->size > k_file_max) return refuse("the file is larger than 16 MiB");
    auto text = env.read_file(file);
    if (!text) return text.error().kind == ErrorKind::not_found ? out : refuse(text.error().message);
    if (text->size() > k_file_max) return refuse("the file is larger than 16 MiB");
    auto entries = parse(*text);
    if (!entries) return refuse(entries.error().message);
    out.entries_ = std::move(*entries);
    return out;
}

void Usage::note(std::string_view key, std::uint64_t now) {
    auto found = entries_.find(key);
    if (found == entries_.end()) found = entries_.emplace(std::string(key), Entry{}).first;
    if (auto text = written_.find(key); text != written_.end()) written_.erase(text);
    Entry& entry = found->second;
    if (entry.first == 0) entry.first = now;
    entry.last = now;
    entry.opens = plus(entry.opens, 1);
    const std::uint64_t today = now / k_day_seconds;
    if (!entry.days.empty() && entry.days.back().first == today)
        entry.days.back().second = plus(entry.days.back().second, 1);
    else
        entry.days.emplace_back(today, 1);
    std::erase_if(entry.days, [today](const auto& pair) { return !in_window(pair.first, today); });
}

void Usage::forget(std::string_view key) {
    if (auto found = entries_.find(key); found != entries_.end()) entries_.erase(found);
    if (auto found = written_.find(key); found != written_.end()) written_.erase(found);
}

Result<void> Usage::save(const fs::path& profile, Env& env) {
    if (not_saved_) return {};
    // The entries not changed since the last save are written as they were
    // then: with hundreds of sessions, writing every count out again took
    // as long as the write of the file itself.
    std::string out;
    out.reserve(2 + entries_.size() * k_entry_guess);
    out.push_back('{');
    for (const auto& [key, entry] : entries_) {
        auto text = written_.find(key);
        if (text == written_.end()) {
            std::string one;
            put_entry(one, key, entry);
            text = written_.emplace(key, std::move(one)).first;
        }
        if (out.size() > 1) out.push_back(',');
        out.append(text->second);
    }
    out.push_back('}');
    return write_whole(profile / k_file_name, out, {}, env);
}

Summary Usage::summary(std::string_view key, std::uint64_t now) const {
    const auto found = entries_.find(key);
    if (found == entries_.end()) return {};
    const Entry& entry = found->second;
    return Summary{windowed(entry, now / k_day_seconds), entry.opens, entry.last, entry.first};
}

Summary Usage::fold(const SessionPairs& pairs, std::uint64_t now) const {
    Summary out;
    const std::uint64_t today = now / k_day_seconds;
    for (const auto& [address, session] : pairs) {
        const auto found = entries_.find(key_of(address, session));
        if (found == entries_.end()) continue;
        const Entry& entry = found->second;
        out.opens30 = plus(out.opens30, windowed(entry, today));
        out.total = plus(out.total, entry.opens);
        out.last_opened = std::max(out.last_opened.value_or(0), entry.last);
        out.first_used = out.first_used ? std::min(*out.first_used, entry.first) : entry.first;
    }
    return out;
}

}  // namespace tarnwick::usage
