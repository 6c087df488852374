// A space's own settings as the owner changes them: name, description,
// hours, tier and the frame that draws it, checked here and written as its
// settings rows.

#include <utility>
#include <vector>

#include "daemon/devices/devices.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/space_edits.hpp"
#include "daemon/spaces/spaces.hpp"
#include "model/settings.hpp"
#include "model/space_folders.hpp"
#include "util/utf8.hpp"

namespace tarnwick::daemon {
namespace {

constexpr std::size_t k_description_chars = 600;
constexpr std::size_t k_hours_chars = 200;

std::string cut_to(std::string_view text, std::size_t chars) {
    return std::string(utf8_prefix(trim_unicode_space(text), chars));
}

bool is_home_space(Daemon& d, std::string_view address, const space::Space& record) {
    // An own space is the home by its mark; a copy, when it is the home the
    // vault names.
    if (record.home || !record.replica) return record.home;
    const auto home = home_address(d);
    return home && *home == address;
}

// Open or members is refused while a session runs one of the person's own
// tools, as its frame's manifest here tells; a frame this device lacks is
// none of its tools.
Result<void> tier_fits(Daemon& d, const KeptSpace& kept, space::Tier tier) {
    if (tier == space::Tier::own) return {};
    for (const auto& session : kept.record.sessions) {
        const auto source = session_source(d, kept.folder, session);
        if (source && source->manifest.kind && *source->manifest.kind != library::Presents::space)
            return fail(ErrorKind::invalid, "this space holds one of your own tools; take it out first");
    }
    return {};
}

}  // namespace

Result<json> set_space(Daemon& d, std::string_view address, const SpaceFields& fields) {
    // The record, the home, the settings' own look-up and the view each
    // find spaces by address; one listing serves them all, and a record
    // saved meanwhile is read again.
    const space::KeptListing listing;
    const KeptSpace kept = TRY(space_written(d, address));
    const bool home = is_home_space(d, address, kept.record);
    std::vector<std::pair<std::string, std::string>> rows;
    if (fields.name) {
        if (home) return fail(ErrorKind::invalid, "your home keeps its name");
        rows.emplace_back(space::k_setting_name, TRY(space::check_name(*fields.name)));
    }
    if (fields.description) rows.emplace_back(space::k_setting_description, cut_to(*fields.description, k_description_chars));
    if (fields.hours) rows.emplace_back(space::k_setting_hours, cut_to(*fields.hours, k_hours_chars));
    if (fields.tier) {
        if (home && *fields.tier != space::Tier::own) return fail(ErrorKind::invalid, "your home is yours alone");
        TRY(tier_fits(d, kept, *fields.tier));
        rows.emplace_back(space::k_setting_tier, space::to_string(*fields.tier));
    }
    return set_settings(d, address, rows);
}

Result<json> set_renderer(Daemon& d, std::string_view address, std::string_view renderer) {
    auto found = space(d, address);
    if (!found) found = TRY(replica_dir(d, address));
    const std::string id(trim_unicode_space(renderer));
    if (!id.empty()) {
        // The id is a key among the library's frames, never part of a path.
        TRY(layout_of(d, found->record, id));
        if (found->record.session(id))
            return fail(ErrorKind::invalid, "a frame in this space already runs as " + id + "; take it out first");
    }
    return set_settings(d, address, {{std::string(space::k_setting_renderer), id}});
}

}  // namespace tarnwick::daemon
