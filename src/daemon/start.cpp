#include "daemon/start.hpp"

#include <algorithm>
#include <iostream>
#include <optional>

#include "daemon/chats/chats.hpp"
#include "daemon/console.hpp"
#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/door_here.hpp"
#include "daemon/loops.hpp"
#include "daemon/memory.hpp"
#include "daemon/published/published.hpp"
#include "daemon/qr.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/runtime.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/space_edits.hpp"
#include "daemon/sweeps.hpp"
#include "daemon/usage.hpp"
#include "daemon/ways/ways.hpp"
#include "model/space_folders.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;

void say(std::string_view line) { diag("daemon", line); }

std::string text_of(const SpaceInfo& info, const char* key) {
    auto it = info.find(key);
    return it != info.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Step 1: a pair link not spent at boot pairs the running profile.
void pair_step(Daemon& d, const StartInputs& in) {
    if (!in.pair || in.paired_at_boot || d.is_device()) return;
    auto paired = pair_as_device(d, *in.pair);
    if (!paired) return say("could not pair: " + paired.error().message);
    say(std::string(paired->own ? "this computer is now " : "this computer is now a device of ") + paired->did);
}

// Step 2: the home, or the account's home that lives on another device.
void home_step(Daemon& d) {
    if (home_is_elsewhere(d)) {
        say(std::string(d.is_device() ? "a device of" : "this computer is") + " " + d.user_did());
        if (auto joined = join_home_as_device(d); !joined)
            say("their home: " + joined.error().message);
        return;
    }
    if (auto home = ensure_home(d); !home)
        say("could not make the home space: " + home.error().message);
}

// The own space that an earlier `serve` of this folder made: one whose
// folder holds a link, at its top, that leads to it.
std::optional<std::string> served_before(Daemon& d, const fs::path& folder) {
    std::error_code ec;
    const fs::path wanted = fs::weakly_canonical(folder, ec);
    if (ec) return std::nullopt;
    for (const auto& own : spaces(d)) {
        for (const auto& [name, link] : links_of(d, own.address)) {
            if (name.find('/') != std::string::npos || !link.dir) continue;
            const fs::path at = own.folder / name;
            std::error_code link_ec;
            if (!fs::is_symlink(fs::symlink_status(at, link_ec))) continue;
            if (fs::weakly_canonical(at, link_ec) == wanted && !link_ec) return own.address;
        }
    }
    return std::nullopt;
}

// Step 3: a folder named by `serve <folder>` becomes an open, online space;
// served again, the space it became before is served again. The person
// asked for it, so a missing area is reported too.
void serve_step(Daemon& d, const StartInputs& in) {
    if (!in.serve) return;
    const fs::path& folder = *in.serve;
    std::string address;
    std::string name = served_space_name(folder);
    if (auto before = served_before(d, folder)) {
        address = *before;
    } else {
        auto made = create_space_as(d, name);
        if (!made) return say("could not make a space for " + folder.string() + ": " + made.error().message);
        address = text_of(*made, "address");
        name = text_of(*made, "name");
        if (auto linked = link_entry(d, address, folder); !linked)
            say("could not link " + folder.string() + ": " + linked.error().message);
    }
    if (auto published = publish_path(d, address, "", "open", false); !published)
        say("could not publish " + folder.string() + ": " + published.error().message);
    SpaceFields served;
    served.hours = in.hours;
    served.tier = space::Tier::open;
    (void)set_space(d, address, served);  // its failure is not the person's concern here
    if (auto online = set_online(d, address, true); !online)
        say("could not publish " + name + ": " + online.error().message);
}

// The door comes up before any space is raised, so that every space opened
// here is served from its first moment. Without it the spaces stay
// reachable from this computer only, which is worth a line.
void door_step(Daemon& d) {
    Runtime* runtime = Runtime::current();
    if (runtime == nullptr) return;
    if (auto up = bring_door_up(d, *runtime); !up) diag("door", "no door for other devices: " + up.error().message);
}

}  // namespace

void StartTask::wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return done_; });
}

void StartTask::finish() {
    std::lock_guard lock(mutex_);
    done_ = true;
    cv_.notify_all();
}

std::string served_space_name(const fs::path& folder) {
    fs::path last = folder.filename();
    if (last.empty()) last = folder.parent_path().filename();
    if (last.empty() || last == "/") return "Shared";
    return utf8_replace_bad_runs(last.string());
}

std::string opening_line(std::string_view profile, std::size_t online, std::size_t all) {
    return std::string(profile) + ": opening " + console::accent(std::to_string(online) + " of " + std::to_string(all)) +
           " door" + (all == 1 ? "" : "s") + "\xE2\x80\xA6\n";
}

std::string opened_line(std::string_view profile, std::size_t opened, std::size_t online) {
    if (opened == online)
        return std::string(profile) + ": " + console::accent(std::to_string(online)) + " door" +
               (online == 1 ? "" : "s") + " now open " + console::ok("\xE2\x9C\x93") + "\n";
    return std::string(profile) + ": " + std::to_string(opened) + " of " + std::to_string(online) +
           " doors opened \xE2\x80\x94 see the errors above\n";
}

std::string published_block(const std::vector<SpaceInfo>& opened, std::string_view public_base,
                            const std::vector<std::string>& relays, bool show_links) {
    std::string text;
    if (opened.empty()) {
        text += "\n  no spaces published \xE2\x80\x94 use the control room, or `tarnwick serve <folder>`\n";
    } else if (show_links) {
        for (const auto& info : opened) {
            if (info.value("home", false)) continue;
            const std::string link = std::string(public_base) + "/v/" + text_of(info, "link_fragment");
            text += "\n  link     : " + link + "\n" + qr_text(link) + "\n";
        }
    }
    if (relays.empty()) {
        text += "  lookups  : none \xE2\x80\x94 records served locally at /r/<address> only\n";
    } else {
        std::string joined;
        for (const auto& relay : relays) joined += (joined.empty() ? "" : ", ") + relay;
        text += "  lookups  : " + joined + "\n";
    }
    return text;
}

std::vector<SpaceInfo> start_all(Daemon& d, std::ostream& out) {
    end_previews(d);
    settle_chats(d);
    std::optional<space::KeptListing> kept(std::in_place);
    const std::vector<space::Found> listed = space::all(d.dir(), d.env());
    std::vector<const space::Found*> online;
    for (const auto& found : listed)
        if (found.second.online) online.push_back(&found);
    std::stable_partition(online.begin(), online.end(), [](const auto* found) { return found->second.home; });
    const std::string profile = d.profile_name();
    if (!online.empty()) out << opening_line(profile, online.size(), listed.size()) << std::flush;
    d.opening.store(online.size());
    std::vector<SpaceInfo> opened;
    for (const auto* found : online) {
        auto address = address_of_index(d, found->second.index);
        auto info = address ? open_announcing(d, *address, OpenMode::start_up) : std::unexpected(address.error());
        if (info) opened.push_back(std::move(*info));
        else say("could not open " + (address ? *address : found->first.string()) + ": " + info.error().message);
        d.opening.fetch_sub(1);
    }
    for (const auto& info : opened) start_rest(d, text_of(info, "address"));
    for (const auto& [folder, record] : space::replicas(d.dir(), d.env()))
        if (auto served = open_replica(d, record.replica->address); !served)
            say("could not serve the replica of " + record.replica->address + ": " + served.error().message);
    kept.reset();
    for (auto sweep : {sweep_cards, sweep_tools, sweep_staged})
        if (auto swept = sweep(d); !swept) say(swept.error().message);
    // A shared device holds no identity: the person's own devices sign it.
    if (signs_person_record(d))
        if (auto person = publish_person(d, hail::Source::relays); !person)
            diag("person record", person.error().message);
    if (auto strong = d.arc())
        if (auto republishing = republish_person_hourly(strong); !republishing)
            diag("person record", republishing.error().message);
    if (!online.empty()) out << opened_line(profile, opened.size(), online.size()) << std::flush;
    return opened;
}

namespace {

// The door answers "not yet" for an address it does not serve while this
// lives: a peer that hails it before its spaces are open tries again soon
// instead of avoiding it for as long as a door that serves no such space.
class Opening {
public:
    explicit Opening(Daemon& d) : served_(d.door_here().served) { door::set_opening(*served_, true); }
    ~Opening() { door::set_opening(*served_, false); }
    Opening(const Opening&) = delete;
    Opening& operator=(const Opening&) = delete;

private:
    std::shared_ptr<door::ServedSpaces> served_;
};

}  // namespace

void run_start_task(const std::shared_ptr<Daemon>& d, const StartInputs& in, StartTask& task, std::ostream& out) {
    if (task.cancelled()) return;
    std::optional<Opening> opening(std::in_place, *d);
    // The door first: the join at the end of a pairing opens the home's
    // copy, which is served through it.
    door_step(*d);
    if (task.cancelled()) return;
    pair_step(*d, in);
    if (task.cancelled()) return;
    home_step(*d);
    if (task.cancelled()) return;
    serve_step(*d, in);
    if (task.cancelled()) return;
    const auto opened = start_all(*d, out);
    opening.reset();
    if (task.cancelled()) return;
    for (auto start : {start_sync_loop, start_presence_loop, start_backup_loop})
        if (auto started = start(d); !started) say(started.error().message);
    start_meter_loop(d);
    start_give_back_loop(d);
    out << published_block(opened, in.public_base, in.relays, in.show_links) << std::flush;
}

std::shared_ptr<StartTask> spawn_start_task(Runtime& runtime, std::shared_ptr<Daemon> d, StartInputs inputs) {
    auto task = std::make_shared<StartTask>();
    runtime.blocking([task, d = std::move(d), inputs = std::move(inputs)] {
        run_start_task(d, inputs, *task, std::cout);
        task->finish();
    });
    return task;
}

}  // namespace tarnwick::daemon
