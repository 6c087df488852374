// The keeper step of the writing pass: the profile record, its two style
// files and the frames library as the keeper rows that should stand.

#include <exception>
#include <future>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/runtime.hpp"
#include "model/keeper_rows.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

namespace tarnwick::daemon {
namespace {

// The style files that read as UTF-8 text; a longer one than a row may
// hold is kept too, for the rows' own rule to leave out.
std::map<std::string, std::string, std::less<>> style_texts(Daemon& d) {
    std::map<std::string, std::string, std::less<>> out;
    for (const auto name : me::k_style_files) {
        auto text = read_file(d.dir() / "prefs" / std::string(name), d.env());
        if (text && utf8_valid(*text)) out.emplace(std::string(name), std::move(*text));
    }
    return out;
}

MarkedLibrary marked_or_empty(const std::filesystem::path& profile, const std::optional<MarkedLibrary>& cached) {
    try {
        return mark_library(profile, cached);
    } catch (const std::exception&) {
        return MarkedLibrary{{}, json::object()};
    }
}

}  // namespace

json library_marks(Daemon& d) {
    auto cached = d.own_rows().library.copy();
    MarkedLibrary marked;
    Runtime* runtime = Runtime::current();
    if (runtime == nullptr || Runtime::on_blocking_pool()) {
        marked = marked_or_empty(d.dir(), cached);
    } else {
        auto done = std::make_shared<std::promise<MarkedLibrary>>();
        auto result = done->get_future();
        runtime->blocking([done, profile = d.dir(), cached = std::move(cached)] {
            done->set_value(marked_or_empty(profile, cached));
        });
        try {
            marked = result.get();
        } catch (const std::future_error&) {
            // The runtime stopped before the task ran.
            marked = MarkedLibrary{{}, json::object()};
        }
    }
    json map = marked.map;
    d.own_rows().library.replace(std::move(marked));
    return map;
}

Result<void> keeper_step(Daemon& d, PassRows& rows) {
    const keeper::Keeper keeper = d.keeper();
    me::KeeperRowsInput input;
    input.identity = holds_identity(d);
    input.settings_waiting = rows.unapplied.contains(me::k_settings_row);
    input.style_files = style_texts(d);
    auto wanted = me::keeper_rows(keeper, input);
    for (auto& [key, value] : wanted.rows) rows.want(key, std::move(value));
    for (const auto& [prefix, family] : wanted.families) rows.want_family(prefix, family);
    rows.want(std::string(me::k_library_row), to_compact(library_marks(d)));
    return {};
}

}  // namespace tarnwick::daemon
