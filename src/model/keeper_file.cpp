// Loading and saving `person.json`, and the profile labels read from it.

#include <algorithm>

#include "model/keeper.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace tarnwick::keeper {
namespace fs = std::filesystem;

namespace {

// A free name beside the file for its unreadable copy; an earlier copy of
// the same second is never overwritten.
Result<fs::path> aside_name(const fs::path& folder, std::uint64_t seconds, Env& env) {
    const std::string base = std::string(k_person_file) + ".bad-" + std::to_string(seconds);
    fs::path aside = folder / base;
    for (unsigned n = 2; TRY(env.info(aside, Follow::no_links)).exists(); ++n)
        aside = folder / (base + "-" + std::to_string(n));
    return aside;
}

// The reason, kept on one line: a parser's message may quote the file.
std::string one_line(std::string text) {
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return text;
}

}  // namespace

Keeper Keeper::load(const fs::path& folder, Env& env) {
    auto bytes = read_file(folder / k_person_file, env);
    if (!bytes) return Keeper{};
    auto keeper = deserialize(*bytes);
    return keeper ? std::move(*keeper) : Keeper{};
}

Result<Keeper> Keeper::load_setting_aside(const fs::path& folder, Env& env) {
    const fs::path file = folder / k_person_file;
    std::string why;
    if (auto bytes = read_file(file, env); !bytes) {
        if (bytes.error().kind == ErrorKind::not_found) return Keeper{};
        why = bytes.error().message;
    } else if (auto keeper = deserialize(*bytes)) {
        return std::move(*keeper);
    } else {
        why = keeper.error().message;
    }
    const fs::path aside = TRY(aside_name(folder, env.now_ms() / 1000, env));
    if (auto moved = env.rename(file, aside); !moved)
        return fail(moved.error().kind, std::string(k_person_file) + " cannot be read (" + one_line(why) +
                                            ") nor moved aside: " + moved.error().message);
    // Not flushed here: the next save flushes the folder, and this rename
    // with it; a rename lost to a power cut before that is made again.
    diag("daemon", std::string(k_person_file) + " cannot be read (" + one_line(why) + "); moved it aside as " +
                       aside.filename().string() + " and going on with an empty profile record");
    return Keeper{};
}

Result<void> Keeper::save(const fs::path& folder, Env& env) const {
    return write_whole(folder / k_person_file, to_text(), {}, env);
}

std::vector<std::string> profile_labels(std::span<const std::pair<std::string, fs::path>> profiles, Env& env) {
    std::vector<std::string> labels;
    labels.reserve(profiles.size());
    for (const auto& [name, folder] : profiles) {
        std::string label(trim_unicode_space(Keeper::load(folder, env).display.name));
        labels.push_back(label.empty() ? name : std::move(label));
    }
    std::vector<std::string> out;
    out.reserve(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const auto same = std::count(labels.begin(), labels.end(), labels[i]);
        const std::string& name = profiles[i].first;
        out.push_back(same >= 2 && labels[i] != name ? labels[i] + " (" + name + ")" : labels[i]);
    }
    return out;
}

}  // namespace tarnwick::keeper
