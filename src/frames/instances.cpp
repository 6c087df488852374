// The Arbiter's bookkeeping of code folders and the instances that run on
// them: the start, instance and stop messages, pins and restart claims.
// Each table has its own mutex, held for one map operation; the only
// nesting is `instances_` then `told_`.

#include <system_error>
#include <thread>

#include "frames/arbiter.hpp"
#include "frames/fingerprint.hpp"
#include "frames/manifest.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace tarnwick::arbiter {
namespace {

namespace fs = std::filesystem;

// Carries no `id`, so no waiter is entered for it and nothing hears how the stop went; stop_worker
// sends it and moves on.
json stop_msg(const fs::path& folder, std::string_view skey) {
    json out = json::object();
    out["code"] = code_key(folder);
    out["skey"] = skey;
    out["type"] = "stop";
    return out;
}

// Compares whole path components, not characters: with folder /a/b, the target /a/b/c is inside
// and /a/bc is not, because "b" and "bc" differ. The folder itself counts as inside. Both paths
// must already be resolved, since ".." is compared as an ordinary name.
bool inside(const fs::path& folder, const fs::path& target) {
    auto f = folder.begin();
    auto t = target.begin();
    for (; f != folder.end(); ++f, ++t) {
        if (f->empty()) continue;  // a trailing separator
        if (t == target.end() || *f != *t) return false;
    }
    return true;
}

}  // namespace

// Tells the worker that one instance on its folder begins (`on` true) or ends. The `id` is added
// by say, which also waits for the answer.
json instance_msg(std::string_view instance, const fs::path& folder, bool on, std::string_view skey) {
    json out = json::object();
    out["code"] = code_key(folder);
    out["frame"] = instance;
    out["on"] = on;
    out["skey"] = skey;
    out["type"] = "instance";
    return out;
}

// Drops empty components, so /a/b/ and /a/b become one key. Dots and links stay as written. Pins
// and restart claims are keyed by this form, and code_running and told_of compare it with the
// folders in `instances_`, so those must be held in it too.
fs::path tidy(const fs::path& folder) {
    fs::path out;
    for (const fs::path& part : folder)
        if (!part.empty()) out /= part;
    return out;
}

// Deno checks a worker's read permission on the path as written, so a link
// inside the folder would let its code read whatever the link points at.
std::optional<fs::path> link_leading_out(const fs::path& folder) {
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(folder, ec);
    if (ec) return std::nullopt;
    // Without the option to follow directory links, a link to a folder comes up as an entry of its
    // own and is not descended into, so it reaches the symlink test below.
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
    if (ec) return std::nullopt;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        std::error_code kind_ec;
        if (!it->is_symlink(kind_ec)) continue;
        // Resolved by hand: weakly_canonical of a dangling link stops short
        // of the link and would call it inside.
        std::error_code resolve_ec;
        const fs::path written = fs::read_symlink(it->path(), resolve_ec);
        // A link that cannot be read counts as leading out.
        if (resolve_ec) return it->path();
        // A relative link is taken from the folder that holds it, not from the working directory:
        // sub/x pointing to ../y resolves to y beside sub.
        const fs::path target =
            fs::weakly_canonical(written.is_absolute() ? written : it->path().parent_path() / written, resolve_ec);
        if (resolve_ec || !inside(base, target)) return it->path();
    }
    return std::nullopt;
}

// Runs the refusals in order before anything is built: the folder is left out, its fingerprint
// differs from the pin, or a link leads outside. Neither `id` nor `skey` is in the message it
// returns; resend puts both in itself.
std::expected<json, std::string> Arbiter::start_msg(const fs::path& folder) const {
    if (auto out = left_out(folder)) return std::unexpected(*out);
    std::optional<std::string> pin;
    {
        // The pin is copied out so that the fingerprint, which has to read the folder, is taken
        // without holding the mutex.
        std::lock_guard lock(pins_mutex_);
        if (const auto found = pins_.find(tidy(folder)); found != pins_.end()) pin = found->second;
    }
    if (pin && updates::fingerprint(folder) != *pin) return std::unexpected("this frame changed since it was approved");
    const fs::path root = manifest::served_root(folder);
    // Both paths go into the message, as `dir` and `root`, so both are walked.
    for (const fs::path& checked : {folder, root}) {
        if (const auto link = link_leading_out(checked))
            return std::unexpected("the frame's folder holds a link that leads outside it: " + plain_path(*link));
    }
    json out = json::object();
    out["type"] = "start";
    out["code"] = code_key(tidy(folder));
    out["dir"] = plain_path(folder);
    out["root"] = plain_path(root);
    // A manifest that does not load leaves this list empty and the start still goes ahead, with no
    // hosts named.
    json net = json::array();
    if (auto loaded = library::Manifest::load(folder))
        for (const std::string& host : loaded->permissions_backend.net) net.push_back(host);
    out["net"] = std::move(net);
    out["entry"] = file_url(folder / "frame.ts");
    return out;
}

// Blocks until the worker answers the start, then announces again each instance already in
// `told_`, so a restarted worker gets its instances back. After a failed start none is announced.
std::expected<void, std::string> Arbiter::start_code(const fs::path& folder) {
    auto message = start_msg(folder);
    if (!message) return std::unexpected(message.error());
    if (auto answered = call(std::move(*message)); !answered) {
        // A module whose loading never ends holds its worker busy for good.
        if (answered.error() == "the frame did not answer in time") {
            // The mark goes in before the worker is stopped, so a start that comes in between is
            // already refused by start_msg. It is lifted by reload_frame.
            leave_out(code_key(tidy(folder)), "this frame's loading did not finish in time; it is left out until it "
                                              "is reloaded");
            stop_worker(folder);
        }
        return std::unexpected(answered.error());
    }
    // told_of returns a copy and has released both its mutexes by the time say sends.
    for (const auto& [instance, code] : told_of(folder)) say(instance, code, true);
    return {};
}

// The pin is stored before the start because start_msg compares the folder with it. With an
// instance already registered on the folder nothing is sent, and the new pin is first compared at
// the next start.
std::expected<void, std::string> Arbiter::start_frame(const fs::path& folder, const std::optional<std::string>& approved) {
    if (approved) {
        std::lock_guard lock(pins_mutex_);
        pins_[tidy(folder)] = *approved;
    }
    if (code_running(folder)) return {};
    return start_code(folder);
}

// Sends one instance line without blocking for the reply; await_line picks up the outcome on
// another thread. With no channel it does nothing, and resend announces the told instances once
// there is one.
void Arbiter::say(const std::string& instance, const fs::path& folder, bool on) {
    auto channel = this->channel();
    if (!channel) return;
    json message = instance_msg(instance, folder, on, channel->second);
    const std::uint64_t id = next_id_.fetch_add(1);
    message["id"] = id;
    const std::string code = message["code"].get<std::string>();
    // The waiter and the `busy_` entry exist before the line is sent, so even an immediate reply
    // finds its waiter. A failed send has to take both back, since no line_done will follow.
    auto waiter = replies_->enter(id, channel->first.get());
    {
        std::lock_guard lock(busy_mutex_);
        busy_[id] = code;
    }
    if (!channel->first->send(to_compact(message) + "\n")) {
        replies_->remove(id);
        std::lock_guard lock(busy_mutex_);
        busy_.erase(id);
        return;
    }
    await_line(id, std::move(waiter), instance, code, on ? "start" : "stop");
}

void Arbiter::await_line(std::uint64_t id, std::shared_ptr<Waiter> waiter, std::string instance, std::string code,
                         std::string what) {
    // Read here, while the arbiter surely exists. The detached thread holds only a weak reference,
    // so waiting does not keep the arbiter alive, and an outcome that arrives after its end is
    // dropped.
    const auto limit = request_timeout(settings_.env);
    std::thread([weak = weak_from_this(), id, waiter = std::move(waiter), limit, instance = std::move(instance),
                 code = std::move(code), what = std::move(what)] {
        const auto outcome = waiter->wait_for(limit);
        if (auto record = weak.lock()) record->line_done(id, outcome, instance, code, what);
    }).detach();
}

// Three outcomes are told apart: an answer needs nothing more, an error goes to the console and
// the frame's log, and an empty `outcome` means the wait ran out. The line stops counting as in
// flight in all three.
void Arbiter::line_done(std::uint64_t id, const std::optional<Outcome>& outcome, const std::string& instance,
                        const std::string& code, const std::string& what) {
    {
        std::lock_guard lock(busy_mutex_);
        busy_.erase(id);
    }
    if (outcome && *outcome) return;
    if (outcome) {
        // The frame's own error, in its log; an arbiter that stopped is
        // counted by its restart.
        if (outcome->error() == "the arbiter stopped" || outcome->error() == "the arbiter is not running") return;
        settings_.console.error("arbiter: " + escape_controls(outcome->error()));
        // resend passes an empty instance because a start belongs to the folder; its error then
        // goes to the log of each instance on that code.
        if (!instance.empty()) settings_.host->keep_log(instance, outcome->error());
        else
            for (const std::string& each : instances_of(code)) settings_.host->keep_log(each, outcome->error());
        return;
    }
    // On a timeout the waiter is still entered and must be removed by hand. Leaving out the code
    // and stopping its worker affects every instance on the folder, not just the one named.
    replies_->remove(id);
    leave_out(code, "this frame's " + what + " did not finish in time; it is left out until it is reloaded");
    // The code key serves as a path again, and stop_msg passes it through code_key once more, so a
    // key must map to itself.
    stop_worker(fs::path(code));
}

void Arbiter::stop_worker(const fs::path& folder) {
    auto channel = this->channel();
    if (!channel) return;
    (void)channel->first->send(to_compact(stop_msg(folder, channel->second)) + "\n");
}

// Announces an instance the first time it is needed. The insert into `told_` is the gate: of two
// callers at once, one gets true and sends, the other returns.
void Arbiter::wake(const std::string& instance) {
    fs::path folder;
    {
        std::lock_guard lock(instances_mutex_);
        const auto found = instances_.find(instance);
        if (found == instances_.end()) return;
        folder = found->second;
    }
    {
        std::lock_guard lock(told_mutex_);
        if (!told_.insert(instance).second) return;
    }
    say(instance, folder, true);
}

std::expected<void, std::string> Arbiter::reload_frame(const std::string& instance) {
    fs::path folder;
    {
        std::lock_guard lock(instances_mutex_);
        const auto found = instances_.find(instance);
        if (found == instances_.end()) return {};
        folder = found->second;
    }
    // The old log and the left-out mark go before the start: start_msg refuses a folder that is
    // still marked. The mark belongs to the folder, so reloading one instance frees the others on
    // it as well.
    settings_.host->forget_log(instance);
    {
        std::lock_guard lock(left_out_mutex_);
        left_out_.erase(code_key(folder));
    }
    return start_code(folder);
}

void Arbiter::stop_frame(const std::string& instance) {
    fs::path folder;
    {
        std::lock_guard lock(instances_mutex_);
        const auto found = instances_.find(instance);
        if (found == instances_.end()) return;
        folder = found->second;
        // Erased before code_running is asked, so that call sees only the other instances. With A
        // and B on one folder, stopping A sends at most an "off" line; stopping B then drops the
        // pin and stops the worker.
        instances_.erase(found);
    }
    bool was_told = false;
    {
        std::lock_guard lock(told_mutex_);
        was_told = told_.erase(instance) > 0;
    }
    if (code_running(folder)) {
        if (was_told) say(instance, folder, false);
        return;
    }
    {
        std::lock_guard lock(pins_mutex_);
        pins_.erase(folder);
    }
    stop_worker(folder);
}

// Without a folder it lists the told instances of every folder. This is the nested pair of locks,
// `instances_` first; taking them the other way round elsewhere could deadlock. A told name with
// no registered instance is skipped.
std::vector<std::pair<std::string, fs::path>> Arbiter::told_of(const std::optional<fs::path>& folder) const {
    const std::optional<fs::path> wanted = folder ? std::optional(tidy(*folder)) : std::nullopt;
    std::vector<std::pair<std::string, fs::path>> out;
    std::lock_guard lock(instances_mutex_);
    std::lock_guard told(told_mutex_);
    for (const std::string& key : told_) {
        const auto found = instances_.find(key);
        if (found == instances_.end() || (wanted && found->second != *wanted)) continue;
        out.emplace_back(key, found->second);
    }
    return out;
}

bool Arbiter::is_running(std::string_view instance) const {
    std::lock_guard lock(instances_mutex_);
    return instances_.contains(std::string(instance));
}

bool Arbiter::code_running(const fs::path& folder) const {
    const fs::path wanted = tidy(folder);
    std::lock_guard lock(instances_mutex_);
    for (const auto& [key, code] : instances_)
        if (code == wanted) return true;
    return false;
}

std::size_t Arbiter::running() const {
    std::lock_guard lock(instances_mutex_);
    return instances_.size();
}

// Lets one of several stalled requests restart the worker. If requests begun at 10 and 12 both
// time out, and the first claims at 40, the second is refused because 12 < 40. One begun at 45 may
// claim again. Test and update share one lock, so two callers cannot both win.
bool Arbiter::claim_restart(const fs::path& folder, std::chrono::steady_clock::time_point since) {
    const fs::path key = tidy(folder);
    std::lock_guard lock(restarts_mutex_);
    if (const auto found = restarts_.find(key); found != restarts_.end() && since < found->second) return false;
    restarts_[key] = settings_.timing.now();
    return true;
}

Outcome Arbiter::request(const std::string& instance, std::string_view method, std::string_view path,
                         const json& peer, std::string_view body) {
    fs::path folder;
    {
        std::lock_guard lock(instances_mutex_);
        const auto found = instances_.find(instance);
        if (found == instances_.end()) return std::unexpected(instance + " is not running here");
        folder = found->second;
    }
    if (auto out = left_out(folder)) return std::unexpected(*out);
    json message = json::object();
    message["type"] = "request";
    message["code"] = code_key(folder);
    message["frame"] = instance;
    message["method"] = method;
    message["path"] = path;
    message["peer"] = peer;
    // Encoded because a JSON string cannot carry arbitrary bytes; an empty body is left out of the
    // message.
    if (!body.empty()) message["body"] = base64_encode(as_bytes(body));
    const auto began = settings_.timing.now();
    auto outcome = call(std::move(message));
    if (outcome || !outcome.error().starts_with("the frame did not answer")) return outcome;
    // The worker went quiet: the first of the requests that waited on it
    // restarts it for the ones that follow.
    if (!is_running(instance) || !claim_restart(folder, began)) return outcome;
    settings_.console.error("arbiter: " + instance + " went quiet — restarting its worker");
    (void)start_code(folder);
    return outcome;
}

// Goes through request, so a quiet worker is restarted for a card too. A failure, a status other
// than 200, or a body that is not a JSON object all come back as nothing.
std::optional<json> Arbiter::card(const std::string& instance, std::string_view path) {
    const Outcome reply = request(instance, "CARD", path, json::object(), {});
    if (!reply || reply->status != 200) return std::nullopt;
    auto parsed = parse_json(reply->body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

void Arbiter::resend(const Channel& channel) {
    // A set, so a folder shared by several instances is started once. It is filled under the lock
    // and used after it, since start_msg reads the disk.
    std::set<fs::path> folders;
    {
        std::lock_guard lock(instances_mutex_);
        for (const auto& [key, folder] : instances_) folders.insert(folder);
    }
    for (const fs::path& folder : folders) {
        auto message = start_msg(folder);
        // A folder that start_msg refuses is passed over and the others still start.
        if (!message) continue;
        const std::uint64_t id = next_id_.fetch_add(1);
        (*message)["id"] = id;
        (*message)["skey"] = channel.second;
        const std::string code = (*message)["code"].get<std::string>();
        // Awaited off this thread, and counted as in flight: a folder whose
        // start stops the arbiter each time is found out by it.
        auto waiter = replies_->enter(id, channel.first.get());
        {
            std::lock_guard lock(busy_mutex_);
            busy_[id] = code;
        }
        if (!channel.first->send(to_compact(*message) + "\n")) {
            replies_->remove(id);
            std::lock_guard lock(busy_mutex_);
            busy_.erase(id);
            continue;
        }
        await_line(id, std::move(waiter), "", code, "loading");
    }
    // Hooked as any other instance line, so that a start that never ends
    // after the restart is found out too.
    for (const auto& [instance, folder] : told_of(std::nullopt))
        if (!left_out(folder)) say(instance, folder, true);
}

}  // namespace tarnwick::arbiter
