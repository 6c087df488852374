#pragma once
// Passing a push on. A push (an op whose key begins with "~") is a signal
// the door delivered to the watchers on this device; other watchers of the
// same space may sit behind the space's other doors, and in a chat behind
// the other person's home. So the door hands the op here, and it goes:
// - in a chat space, to the home of each other person of the chat whom the
//   book names, as "CHAT.PUT <chat>" with the op's compact JSON and a line
//   feed;
// - in every space, to each other door that a door row names (only rows of
//   this person or of the roster lead anywhere), as "PUSH.FWD s:<token>"
//   with the op's compact JSON and no line feed.
// A door that answers 204 is not sent the same op key of the space again
// for 15 seconds. Nothing is retried or said: a forward is a courtesy to
// watchers, and a missed one is not lost data.
//
// `forward_push` returns at once from any thread: the work runs on the
// runtime's blocking pool (the chat homes one after another, the doors in
// parallel) and nothing is done when there is no runtime or the daemon is
// going. The marks' lock is held for one lookup or one insertion.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/caches.hpp"
#include "store/op.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// Hands the op on, in the background.
void forward_push(Daemon& d, std::string address, store::Op op);

// ---- the steps, apart from the daemon, so that tests play the doors ----

struct ForwardSteps {
    // The home of another person of a chat.
    std::function<Result<HomeDoors>(const std::string& did)> home_of;
    // One request at a home, signing in; its answer is not read.
    std::function<void(const HomeDoors& home, const std::string& line, const std::string& body)> ask_home;
    // "PUSH.FWD" with the body at one device over its ways: the door's status.
    std::function<Result<int>(const std::vector<std::string>& ways, const std::string& body)> push_at;
    // Runs the forward to one device apart; nothing waits for it.
    std::function<void(std::function<void()>)> apart;
};

// What a forward knows of its space.
struct ForwardSpace {
    std::string address;
    std::optional<std::string> chat;  // the chat's id, in a chat space
    std::vector<std::string> with;    // the chat's other people, in order
    // Device id -> its ways, in device id order; none when the space's key
    // could not be had (then no door is asked).
    std::optional<std::map<std::string, std::vector<std::string>>> doors;
};

// The mark a 204 leaves: "<space> <device id> <op key>".
std::string forward_mark(std::string_view address, std::string_view device, std::string_view key);
// Whether a word from another device may go onto a request line: no byte up
// to 0x20, no 0x7F, and a name the table rules take.
bool word_ok_on_line(std::string_view word);

void forward_over(const ForwardSteps& steps, ExpiringSet<std::string>& marks, const ForwardSpace& space,
                  const store::Op& op);

}  // namespace tarnwick::daemon
