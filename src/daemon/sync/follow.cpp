// The follow-up task of a space's local changes.

#include "daemon/sync/follow.hpp"

#include <iostream>

#include "daemon/chats/chats.hpp"
#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/exchange_cards.hpp"
#include "daemon/sync/push.hpp"
#include "daemon/sync/touched.hpp"
#include "daemon/sync/ways.hpp"
#include "daemon/ways/ways.hpp"

namespace tarnwick::daemon {

// The flags are taken once, before any work, and steer the whole round. Pushing comes ahead of the
// exchange, so the doors need not wait for it. A touch with only `push` set pushes, nudges, runs
// `chat_say` and returns before the exchange.
void follow_up(FollowSteps& steps, Touches& touches, Env& env, std::string_view address, std::ostream& log) {
    steps.mark_got(address);
    const TouchFlags taken = touches.take(address, env.steady_now());
    steps.tell_pages(address);
    if (taken.push) {
        steps.note_owed(address, steps.push_doors(address));
        steps.nudge(address);
        steps.chat_say(address);
    }
    // Without a replica here the round ends, second push included.
    if (!taken.exchange || !steps.replica(address)) return;
    // A pause skips only the exchange; the push at the end still runs.
    if (!steps.paused(address)) {
        auto ran = steps.exchange_once(address);
        // No value means the exchange did not run. The touch is handed back with `exchange` set
        // and `push` as it was taken, so neither is lost, and the next round does the closing
        // push.
        if (!ran) return steps.again(address, TouchFlags{true, taken.push});
        auto& [before, result] = *ran;
        if (!result) {
            // `before` is the previous exchange's error, empty if it had none. Two failures with
            // the same message and then a success log two lines: the error once, then "answering
            // again".
            if (result.error().message != before)
                log << "sync " << address << ": " << result.error().message << "\n";
        } else if (!before.empty()) {
            log << "sync " << address << ": answering again\n";
        }
    }
    // Reached after a failed exchange too; this later answer replaces the owed mark noted above.
    if (taken.push) steps.note_owed(address, steps.push_doors(address));
}

namespace {

// Holds the daemon weakly and locks it for one call at a time, so a waiting follow-up does not
// keep it alive. It may go between two steps, so each step has its own answer for that case.
class DaemonSteps : public FollowSteps {
public:
    explicit DaemonSteps(std::weak_ptr<Daemon> d) : d_(std::move(d)) {}

    void mark_got(std::string_view address) override {
        // A local change may be a new row of the person's: the pages hear of it.
        if (auto d = d_.lock()) (void)daemon::mark_got(*d, address, true);
    }
    void tell_pages(std::string_view address) override {
        if (auto d = d_.lock()) daemon::tell_pages(*d, address, "files");
    }
    bool push_doors(std::string_view address) override {
        auto d = d_.lock();
        // With the daemon gone, the push counts as still owed.
        return d ? daemon::push_doors(*d, address) : true;
    }
    void note_owed(std::string_view address, bool owed) override {
        if (auto d = d_.lock()) daemon::note_owed(*d, address, owed);
    }
    void nudge(std::string_view address) override {
        // Every other door with a door row: own devices and members' alike.
        if (auto d = d_.lock()) daemon::nudge(*d, address, ways_in(*d, address, address));
    }
    void chat_say(std::string_view address) override {
        if (auto d = d_.lock()) daemon::chat_say(*d, address);
    }
    bool replica(std::string_view address) override {
        auto d = d_.lock();
        return d && daemon::replica_dir(*d, address).has_value();
    }
    bool paused(std::string_view address) override {
        auto d = d_.lock();
        // A gone daemon reads as paused, which keeps `follow_up` from starting an exchange.
        return !d || daemon::paused_copy(*d, address);
    }
    std::optional<std::pair<std::string, Result<void>>> exchange_once(std::string_view address) override {
        auto d = d_.lock();
        // An error, not `nullopt`: `nullopt` would make `follow_up` ask for another round.
        if (!d) return std::pair<std::string, Result<void>>{std::string(), fail(ErrorKind::unavailable, "shut down")};
        auto done = daemon::exchange_if_free(*d, address, true);
        if (!done) return std::nullopt;
        if (!done->outcome)
            return std::pair<std::string, Result<void>>{std::move(done->previous),
                                                        std::unexpected(std::move(done->outcome.error()))};
        return std::pair<std::string, Result<void>>{std::move(done->previous), {}};
    }
    void again(std::string_view address, TouchFlags flags) override {
        if (auto d = d_.lock())
            (void)daemon::touched(*d, address, flags.exchange ? Exchange::yes : Exchange::no,
                                  flags.push ? Push::yes : Push::no);
    }

private:
    std::weak_ptr<Daemon> d_;
};

}  // namespace

// The steps keep a weak pointer taken from `d.me()`, not the reference, so they may outlive `d`.
std::shared_ptr<FollowSteps> daemon_steps(Daemon& d) { return std::make_shared<DaemonSteps>(d.me()); }

}  // namespace tarnwick::daemon
