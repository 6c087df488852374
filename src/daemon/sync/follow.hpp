#pragma once
// The follow-up task of a space's local changes, after its coalescing
// wait: it takes the pending flags (so that a new touch starts a new task
// from then on), tells the space's pages, pushes the new operations and
// nudges the space's other doors (push), and brings a replica kept here
// level with its doors (exchange, unless the copy is paused), pushing again
// what that exchange brought in.
//
// An exchange of the space that holds its turn already (a sync pass, the
// owner's sync-now, an earlier task) may have begun before these changes,
// so the task touches the space again for a later task rather than wait
// for the turn: a burst of changes during a long exchange would otherwise
// hold one blocking thread per task until it ends.
//
// The steps go through `FollowSteps`, so that tests watch their order; the
// daemon's own steps are `daemon_steps`. Blocking: runs on the blocking
// pool (pushes and exchanges wait on doors).

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/sync/touches.hpp"
#include "util/env.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

class FollowSteps {
public:
    virtual ~FollowSteps() = default;
    virtual void mark_got(std::string_view address) = 0;
    virtual void tell_pages(std::string_view address) = 0;
    // True when something stays owed.
    virtual bool push_doors(std::string_view address) = 0;
    virtual void note_owed(std::string_view address, bool owed) = 0;
    virtual void nudge(std::string_view address) = 0;
    virtual void chat_say(std::string_view address) = 0;
    // Whether the space is a copy of someone else's kept here.
    virtual bool replica(std::string_view address) = 0;
    virtual bool paused(std::string_view address) = 0;
    // One exchange (skipped when both sides are known level): the error
    // text the space's sync state held before it, and its result; none
    // when another exchange of the space holds its turn.
    virtual std::optional<std::pair<std::string, Result<void>>> exchange_once(std::string_view address) = 0;
    // Touches the space again with these flags.
    virtual void again(std::string_view address, TouchFlags flags) = 0;
};

// The steps over the daemon's own areas; the daemon is held weakly.
std::shared_ptr<FollowSteps> daemon_steps(Daemon& d);

// One follow-up task of `address`, after its wait. A changed exchange
// failure is said on `log` as "sync <address>: <message>", a success after
// a failure as "sync <address>: answering again".
void follow_up(FollowSteps& steps, Touches& touches, Env& env, std::string_view address, std::ostream& log);

}  // namespace tarnwick::daemon
