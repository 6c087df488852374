// Installing catalog frames and adopting frame folders.

#include "daemon/frames/installs.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/frames/catalogs.hpp"
#include "daemon/frames/library.hpp"
#include "daemon/frames/previews.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/live_space.hpp"
#include "frames/install.hpp"
#include "frames/manifest.hpp"
#include "frames/updates.hpp"
#include "model/folder_names.hpp"
#include "model/settings.hpp"
#include "model/space_folders.hpp"
#include "store/library.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;

// The id between double quotes, its quotes, backslashes and control
// characters escaped.
std::string quoted(std::string_view id) {
    std::string out = "\"";
    static constexpr char k_hex[] = "0123456789abcdef";
    for (const char ch : id) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\u00";
            out += k_hex[c >> 4];
            out += k_hex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The folder as the disk names it when it can be resolved, else as given.
fs::path resolved_folder(const fs::path& folder) {
    std::error_code ec;
    fs::path out = fs::canonical(folder, ec);
    return ec ? folder.lexically_normal() : out;
}

struct Found {
    std::string source;
    library::CatalogItem item;
};

std::optional<Found> offered(Daemon& d, const library::Catalogs& sources, std::string_view id, bool fetch) {
    for (const auto& source : sources.sources) {
        auto catalog = library::cached_catalog(d.dir(), source, fetch, d.env());
        if (!catalog) {
            diag("catalog " + source, catalog.error().message);
            continue;
        }
        for (const auto& item : catalog->items)
            if (item.id == id) return Found{source, item};
    }
    return std::nullopt;
}

std::optional<library::Offer> entry_at(Daemon& d, const fs::path& folder) {
    const fs::path want = resolved_folder(folder);
    for (auto& offer : library::on_disk(d.dir()))
        if (offer.folder && resolved_folder(*offer.folder) == want) return std::move(offer);
    return std::nullopt;
}

bool holds_frame(Daemon& d, const fs::path& folder) {
    auto info = d.env().info(folder / "frame.json", Follow::no_links);
    return info && info->exists();
}

enum class Keep : bool { previews_marks = false, for_good = true };

FrameResult<library::Offer> install_as(Daemon& d, std::string_view id, const library::Consent& consent, Keep keep) {
    const library::OwnedConsent owned = consent.owned();
    const library::Catalogs sources = TRY(catalogs(d));
    const std::string name = remix::safe_folder_name(id);
    if (name.empty()) return fail(ErrorKind::invalid, quoted(id) + " is not a frame's id");
    if (library::is_built_in(name))
        return fail(ErrorKind::invalid, name + " comes with Tarnwick: a catalog's frame of that name cannot replace it");
    const fs::path destination = d.dir() / "frames" / name;

    // Installing over a frame would replace the person's files with no
    // history; an update snapshots first. A frame only previews fetched is
    // the catalog's own copy: keeping it is all the person asks.
    if (holds_frame(d, destination)) {
        const auto running = previews(d);
        const bool fetched = std::ranges::any_of(running, [&](const auto& one) {
            return one.second.frame == name && one.second.fetched;
        });
        if (keep == Keep::for_good && fetched) {
            keep_fetched(d, name);
            if (auto entry = entry_at(d, destination)) return std::move(*entry);
        }
        return fail(ErrorKind::conflict, "you already have a frame called " + name + ": update it from its catalog");
    }

    std::optional<Found> found = offered(d, sources, id, false);
    if (!found) found = offered(d, sources, id, true);
    if (!found) return fail(ErrorKind::not_found, "no catalog offers " + std::string(id));
    auto installed = library::install(found->item, destination, owned.borrow(), d.dir());
    if (!installed) return std::unexpected(std::visit([](auto failure) { return FrameFailure(std::move(failure)); },
                                                      std::move(installed.error())));
    const std::string version =
        found->item.folder ? updates::version_of(*found->item.folder) : found->item.modified_at;
    TRY(updates::stamp(*installed, found->source, found->item.id, version));

    tell_changed(d, "frames", std::nullopt);
    // Sessions name the frame by its folder, which an id like "Pad" is not.
    start_placed(d, name);
    auto entry = entry_at(d, *installed);
    if (!entry) return fail(ErrorKind::corrupt, "installed, but " + installed->string() + " does not read as a frame");
    if (keep == Keep::for_good) keep_fetched(d, entry->id);
    return std::move(*entry);
}

// The suggestion for a folder name that is no frame id: lower-cased, every
// character but an ASCII letter or digit made "_", at most 64, "frame" for
// nothing.
std::string suggested_id(std::string_view id) {
    std::string out;
    std::size_t i = 0;
    while (i < id.size() && out.size() < 64) {
        const unsigned char c = static_cast<unsigned char>(id[i]);
        std::size_t width = 1;
        if (c >= 0xF0) width = 4;
        else if (c >= 0xE0) width = 3;
        else if (c >= 0xC0) width = 2;
        if (c < 0x80 && std::isalnum(c)) out += static_cast<char>(std::tolower(c));
        else out += '_';
        i += width;
    }
    return out.empty() ? std::string("frame") : out;
}

Result<void> outside_profile(Daemon& d, const fs::path& folder) {
    const fs::path profile = resolved_folder(d.dir());
    for (const auto under : {space::k_spaces, space::k_chats})
        if (path_holds(resolved_folder(profile / under), folder))
            return fail(ErrorKind::invalid, "that folder is in a space: add it to your frames from there, as a copy");
    if (path_holds(profile, folder) || path_holds(folder, profile))
        return fail(ErrorKind::invalid, "that folder holds this profile's files: a frame cannot be kept there");
    return {};
}

}  // namespace

FrameResult<library::Offer> install(Daemon& d, std::string_view id, const library::Consent& consent) {
    return install_as(d, id, consent, Keep::for_good);
}

FrameResult<library::Offer> fetch_frame(Daemon& d, std::string_view id, const library::Consent& consent) {
    return install_as(d, id, consent, Keep::previews_marks);
}

Result<library::Offer> adopt_tool(Daemon& d, const fs::path& path) {
    std::error_code ec;
    const fs::path folder = fs::canonical(path, ec);
    if (ec) return fail(ErrorKind::not_found, "nothing at " + path.string());
    if (!fs::is_regular_file(folder / "frame.json", ec))
        return fail(ErrorKind::invalid, "a frame has a frame.json at its root");
    TRY(library::Manifest::load(folder));
    TRY(outside_profile(d, folder));
    const std::string id = utf8_replace_bad_bytes(folder.filename().string());
    if (!space::check_frame_id(id))
        return fail(ErrorKind::invalid, "a frame's id is its folder's name, 1–64 of a-z, 0-9 and _: rename " + id +
                                            " (" + suggested_id(id) + " would do) and add it again");
    for (const auto& offer : library::on_disk(d.dir()))
        if (offer.id == id && !(offer.folder && resolved_folder(*offer.folder) == folder))
            return fail(ErrorKind::conflict, "you already have a frame called " + id + ": rename this folder and add it again");
    auto outside = library::external(d.dir());
    if (std::ranges::find(outside, folder) == outside.end()) {
        outside.push_back(folder);
        TRY(library::set_external(d.dir(), outside));
    }
    tell_changed(d, "frames", std::nullopt);
    // By id and folder both: a frame that took this id meanwhile is never
    // answered as this folder's.
    auto entry = library_entry(d, id);
    if (!entry || !entry->folder || resolved_folder(*entry->folder) != folder)
        return fail(ErrorKind::invalid, folder.string() + " does not read as a frame");
    start_placed(d, id);
    keep_fetched(d, id);
    return std::move(*entry);
}

void start_placed(Daemon& d, std::string_view id) {
    for (const auto& own : spaces(d)) {
        const auto live = live_space(d, own.address);
        if (!live) continue;
        const bool idle = std::ranges::any_of(own.record.sessions, [&](const space::Session& s) {
            return s.frame == id && !s.path && !live->session(s.id);
        });
        if (idle) start_rest(d, own.address);
    }
}

}  // namespace tarnwick::daemon
