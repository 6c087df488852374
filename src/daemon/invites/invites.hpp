#pragma once
// Invitations and live links: the invitations kept at the person's home
// and spent there, the spaces joined from links and the owner's list of
// them, and what the rows area calls.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/caches.hpp"
#include "daemon/invites/forms.hpp"
#include "daemon/invites/left_forms.hpp"
#include "daemon/invites/live_state.hpp"
#include "model/roles.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;


// One free map (keys in byte order) per copy kept here of a space in the
// vault's joined list (a key that is not 32 bytes of hex counts as not
// joined), in the order the copies are listed: the record's fields, its
// `link` (from the vault, else from the joined key), the sessions of its
// record as the owner's pages show them (`here`), its session rows, the
// sessions that run on other devices, its members, and its sync `status`,
// whose folder walk for `pending` runs only for a role above viewer. A copy whose store does not open is listed
// with no rows. Fails only when the joined list cannot be read or decoded.
// Blocking (a walk of each folder).
Result<json> joined_info(Daemon& d);

// ---- Invitations kept at the home ----
// The record, the link and code forms and the marks are pure
// (invites/forms.hpp). What follows reads and writes the person's own rows
// of the home; every call blocks (the disk, a live store's lock) and reads
// now through the daemon's clock.

// The link of a new invitation to a space, as one of its Managers gives
// it: "this device did not join <address>" for a space neither own nor kept
// here; "your home takes no invitations"; "a space has one owner, and it
// is not something to hand out" for the owner role; the manager role
// (`ensure_admin_of`); then the code is minted at the home.
Result<std::string> mint_invite(Daemon& d, std::string_view address, roles::Role role);
// Passes for an own space; in a copy, when the person holds admin or owner
// on its roster, else "inviting people to a space takes the manager role".
Result<void> ensure_admin_of(Daemon& d, std::string_view address);

// Every readable "me/invite/" row, by invitation hash in ascending order;
// rows that do not open or read are passed over. Never fails.
std::map<std::string, Invite> invites(Daemon& d);
// The one "me/invite/<hash>" row, when it stands, opens and reads.
std::optional<Invite> invite_row(Daemon& d, std::string_view hash);
// A new invitation under a fresh code: the expired ones pruned first (the
// first failed deletion is the error, and nothing new is written), then
// the record kept for seven days from now. Gives the code.
Result<std::string> mint_code(Daemon& d, std::string_view address, std::string_view to, bool home,
                              roles::Role role);
// Keeps a new invitation at the person's home and gives its link
// "#<home>:<home capability>+<code>"; "an invitation is spent at your
// home, and this profile has none" without a home. An empty address is an
// invitation to connect.
Result<std::string> mint_at_home(Daemon& d, std::string_view address, roles::Role role);
// The home invitation of a code, while it is open (now before `expires`).
std::optional<Invite> home_invite(Daemon& d, std::string_view code);
// Removes the invitation row of a hash under the own-rows lock: the record
// it removed, none when none stood, or the deletion's error.
Result<std::optional<Invite>> take_invite_row(Daemon& d, std::string_view hash);

// Keeps a mark "<prefix><hash of code>" = [until, value], after deleting
// the marks under the prefix that no longer count (the first failed
// deletion is the error).
Result<void> remember(Daemon& d, std::string_view prefix, std::string_view code, std::uint64_t until,
                      const json& value);
// The value of the mark of a code, while it counts (now before its until).
std::optional<json> remembered(Daemon& d, std::string_view prefix, std::string_view code);
// Whether the code's spent mark counts.
bool invite_spent(Daemon& d, std::string_view code);

// The view of an open home invitation (`color`, `from`, `from_name`,
// `people`, `role`, `space`); none when there is none, or its space is no
// longer here.
std::optional<json> peek_invite(Daemon& d, std::string_view code);
// Spends a home invitation for the caller (`card` the redeemer's signed
// card as sent, or empty) and gives the redeem answer (`card`, `from`,
// `from_name`, `space`). Refuses "that is your own invitation" and "that
// invitation has been used, or has expired". The space's link and name are
// found before the code is spent; when the offer cannot be minted after,
// the invitation is written back unspent and the error given.
// `mint` makes the offer (`mint_code`; tests fail it).
using MintOffer = std::function<Result<std::string>(Daemon& d, std::string_view address, std::string_view to,
                                                    bool home, roles::Role role)>;
Result<json> connect(Daemon& d, std::string_view code, std::string_view caller, std::string_view card,
                     const MintOffer& mint = mint_code);
// Whether this device keeps the home as its own space (and so may spend
// its codes); a device serving a copy of the home answers 503 instead.
bool keeps_home(Daemon& d);

// ---- Live invites (built in invites/live*.cpp) ----

// The view of the open live invite when the code is its own; the error
// "this live invite is closed" for the last closed one; none for a code
// that is no live invite's, which is then looked up among those kept.
Result<std::optional<json>> live_peek(Daemon& d, std::string_view code);
// Puts the caller on the open live invite's waiting list; the error's
// text is answered 403.
Result<json> live_redeem(Daemon& d, std::string_view code, std::string_view caller, std::string_view card);

// ---- Asks to join (invites/asks_to_join.cpp; pure steps in invites/ask_rules.hpp) ----
// Blocking (each reads the space's rows and roster and may write rows).

// A JOIN.ASK that is no switch or answer: the served space, the caller's
// signed-in identity, the body, whether it asks the state of the caller's
// ask, and the caller's peer group at the door.
struct AskAt {
    std::string_view address;
    std::string_view caller;
    std::string_view body;
    bool state = false;
    std::string_view peer;
};
// 200 with `answer`, or a refusal's status and sentence.
struct AskTaken {
    std::uint16_t status = 200;
    std::string sentence;
    json answer;
};
// Tells a member so; the state of the caller's ask; or keeps it as the
// row "ask/<did>" (once a day per asker, nothing from a blocked asker or
// past the peer group's bound, the 199 newest others kept).
AskTaken take_ask(Daemon& d, const AskAt& at);
// Accepts (a member with that role, below owner, and the row gone) or
// declines (the row marked) the ask of `did`; the error's sentence is for
// the person.
Result<void> answer_ask(Daemon& d, std::string_view address, std::string_view did, bool accept, roles::Role role);
// The asks that wait (`asks`) as entries of the owner's waiting list.
json asks_waiting(Daemon& d, std::string_view address, std::string_view space_name);

// ---- Live invites and open invitations (invites/live.cpp, invites/open.cpp) ----
// The badge's state and its pure steps are in invites/live_state.hpp. Every
// operation reads its clocks through the daemon's Env; none blocks on the
// network but `live_asked`'s own thread.

// The live-invite slot, locked, with a lapsed badge already closed. Every
// use of the slot goes through `live_open`; unlock before any slow work.
struct LiveSlot {
    std::unique_lock<std::mutex> lock;
    std::optional<LiveInvite>& invite;
};
LiveSlot live_open(Daemon& d);
// Closes the badge held in the locked slot, if any: its hash becomes the
// last closed, "invites" is told, its waiting list goes with it.
void live_close_held(Daemon& d, LiveSlot& slot);
// A new badge, closing the one held: {"id", "link", "live": true}; "a live
// invite is answered at your home, and this profile has none".
Result<json> mint_live(Daemon& d);
// Closes the held badge when its id is that; whether it did.
bool live_close(Daemon& d, std::string_view id);
// The owner's page shows the badge: its lapse starts again. False when no
// badge of that id is held.
bool live_keep_shown(Daemon& d, std::string_view id);
// The held badge as the list of open invitations shows it; none without one.
std::optional<json> live_listed(Daemon& d);
// INVITE.WAIT: {"state": "waiting", "accepted", "declined" or "closed"};
// "accepted" also carries "from", "from_name" and "card" (or null).
json live_wait(Daemon& d, std::string_view code, std::string_view caller);
// The owner's answer to one waiting asker; false when no badge of that id
// is held or nobody of that identity still waits on it. An accepted asker
// is kept as a contact.
bool live_decide(Daemon& d, std::string_view id, std::string_view did, bool accept);

// The asking side. One INVITE.WAIT at a home link: the 200 body, else the
// failure.
using LiveWaitAsk = std::function<Result<std::string>(Daemon& d, const std::string& link, const std::string& line)>;
// Notes a live invite asked at another home (`link` is cut at its first
// '+') and starts its wait on a thread of its own, which holds the daemon
// weakly and asks the home every 2 s for at most 600 s.
void live_asked(Daemon& d, std::string_view link, std::string_view code, std::string_view from,
                std::string_view from_name);
void live_asked_with(Daemon& d, Asked asked, LiveWaitAsk ask);
// The wait itself, on the caller's thread: ends when the daemon goes, at a
// final answer (an acceptance keeps the inviter as a contact) or after
// 600 s, the last two with `asked_done`.
void wait_on_live(const std::weak_ptr<Daemon>& weak, Env& env, const Asked& asked, const LiveWaitAsk& ask);
// Drops every asked entry of the code; tells "invitations".
void asked_done(Daemon& d, std::string_view code);
// One entry per asked live invite, in the order asked.
std::vector<json> asked_listed(Daemon& d);

// The owner's list of open invitations: the badge first when one is held,
// then the kept invitations and offers not yet expired, newest first
// (equal seconds by hash). Never fails.
std::vector<json> open_invites(Daemon& d);
// One kept invitation as that list shows it; `space_name` is the name its
// space has here ("" when not found), unused for an invitation to connect.
json open_entry(std::string_view hash, const Invite& invite, std::string_view space_name);
// ---- end of live invites and open invitations ----

// ---- Received invitations (invites/taking.cpp; pure steps in invites/take_forms.hpp) ----
// Every call blocks (the disk, and requests to other homes), reads now
// through the daemon's clock, and holds no lock across a request.

// How a take reaches other homes (tests play them): one door request at
// the home a link names (`ask_at_home`), and the wait on a live invite
// (`live_asked`).
struct TakeRoads {
    std::function<Result<std::string>(Daemon& d, const std::string& line, std::string_view link,
                                      std::string_view body)>
        ask;
    std::function<void(Daemon& d, std::string_view link, std::string_view code, std::string_view from,
                       std::string_view from_name)>
        live;
    // The way of the inviter's door that answered the last ask, when
    // known: the door a copy joined by the offer exchanges with first.
    std::function<std::optional<std::string>()> answered;
    static TakeRoads real();
};

// Takes the invitation a link carries and gives the taken record: a live
// invite {from, from_name, live, state}; an invitation to connect {from,
// from_name, space: null}; a space joined {from, from_name, space,
// address, link, role}; a space still waiting {from, from_name, space,
// waits}. A code taken in the last seven days is answered from memory
// (null when that is gone), retrying a join that waited; nothing is sent
// then. "that link carries no invitation"; the home's refusal; "the
// inviter's home said no one"; the keeping step's error.
Result<json> take_invite(Daemon& d, std::string_view link);
Result<json> take_invite_with(Daemon& d, std::string_view link, const TakeRoads& roads);
// The remembered taken record of a code, as this device keeps things now.
std::optional<json> taken_invite(Daemon& d, std::string_view code);
// The invitations this person received and has not answered: the waiting
// invitations (less those from blocked people, and offers to connect from
// contacts), each with `id` its address, then the live invites asked.
// Never fails.
Result<json> invitations(Daemon& d);
// Takes the waiting invitation of the address out, settles it with the
// inviter's home and joins the space (or takes the link of an offer to
// connect); puts it back when the home cannot be reached or the join
// fails. "no invitation to <address>" when none waits.
Result<void> join_offered(Daemon& d, std::string_view address);
Result<void> join_offered_with(Daemon& d, std::string_view address, const TakeRoads& roads);
// Removes the waiting invitation of the address and gives it; "no
// invitation to <address>" when none waits. Nothing reaches the inviter.
Result<json> take_out_invitation(Daemon& d, std::string_view address);

// ---- Invitations left at homes (invites/left*.cpp) ----
// Every call but `tell_member` blocks (the disk, and requests to other
// homes) and reads now through the daemon's clock.

// How a left invitation reaches a home link: the 200 body, else the
// failure (`ask_at_home` with "INVITE.LEAVE"; tests play the home).
using LeaveAsk = std::function<Result<std::string>(Daemon& d, std::string_view home, const std::string& body)>;
// Tells a new member's home of the invitation into a space this device
// keeps: returns at once, the delivery runs as the task "inviting" holding
// the daemon; a failed delivery leaves a "me/telling/" row for the tick.
// Nothing for a space not kept here or a daemon going away.
// The delivery runs on the blocking pool, where it may wait on the home.
Result<void> tell_member(Daemon& d, std::string_view address, std::string_view did, roles::Role role);
Result<void> tell_member_with(Daemon& d, std::string_view address, std::string_view did, roles::Role role,
                              LeaveAsk ask);
// The delivery of that task: on failure the line "<address>: inviting
// <did>: <error>; asked again at the tick" and the retry row (whose write's
// error is the result).
Result<void> told_or_kept(Daemon& d, std::string_view address, std::string_view did, roles::Role role,
                          const LeaveAsk& ask);
// Leaves the space's invitation (its link, name, the role, the sender's
// name, its chat id) at the member's home.
Result<void> deliver_invitation(Daemon& d, std::string_view address, std::string_view did, roles::Role role);
Result<void> deliver_invitation_with(Daemon& d, std::string_view address, std::string_view did, roles::Role role,
                                     const LeaveAsk& ask);
// INVITE.LEAVE with the body at the home the person's record names: the
// record's errors, "<did>'s record names no home to knock at", or the ask's.
Result<void> leave_at_home(Daemon& d, std::string_view did, const json& body);
Result<void> leave_at_home_with(Daemon& d, std::string_view did, const json& body, const LeaveAsk& ask);
// The retry of the "me/telling/" rows: one given up 30 days after its
// failure, one of a space not held here kept, one whose member left
// deleted unsent, else delivered with the role held now and deleted once
// the home took it (a failure leaves the row as it was).
// (`telling_tick_at`, in daemon/loops.hpp, is this with the real homes.)
Result<void> telling_tick_with(Daemon& d, std::uint64_t now, const LeaveAsk& ask);
// The receiving home's gate for a sender: its refusal sentence, none when
// the invitation may be kept.
std::optional<std::string> may_leave(Daemon& d, std::string_view sender, const json& body);
// Keeps an invitation left here or offered in a redeem as the waiting
// invitation of its space (one per space, the later replacing the
// earlier), tells "invitations" and gives the space's address: the link
// reader's error, "this device keeps that space", or the form's.
Result<std::string> take_left_invitation(Daemon& d, std::string_view sender, const json& offered,
                                         std::optional<std::string_view> door = std::nullopt);
// One exchange of a space with its other doors (`exchange_once`; tests
// play it): the text of the doors that did not answer, or of the failed
// exchange; empty when all answered.
using ExchangeOnce = std::function<std::string(Daemon& d, std::string_view address)>;
// INVITE.ACCEPT at the inviter's home: the offer minted for the caller,
// while open, adds the caller as a member (named as in the book, nobody
// told); a space kept on another device has its doors told at once, and
// when any of them did not answer the offer stays unspent and the error is
// of kind `unavailable`. Then the offer is spent: {role, space}.
Result<json> accept_offer(Daemon& d, std::string_view caller, std::string_view code);
Result<json> accept_offer_with(Daemon& d, std::string_view caller, std::string_view code,
                               const ExchangeOnce& exchange);
// ---- end of invitations left at homes ----

// ---- Contact invitations and joining by link (invites/contact.cpp) ----
// Every call blocks (the disk, relays and other people's doors) and reads
// now through the daemon's clock.

// How the checks and the leaving of a contact invitation reach another
// person's home (tests play it): FOLLOWED at a home link (its `follows`,
// none for a failed ask or an answer of another form), and INVITE.LEAVE.
struct ContactAsks {
    std::function<std::optional<bool>(Daemon& d, std::string_view home_link)> followed;
    LeaveAsk leave;
};
// The real homes: `ask_followed` and `ask_at_home`.
ContactAsks contact_asks();
// Whether a link may be left at the home of `to`: none when it may, else
// the reason for the person ("Follow them first.", "Their Tarnwick could
// not be reached.", "They don't follow you yet.").
std::optional<std::string> follows_me(Daemon& d, std::string_view to, const ContactAsks& asks);
// Notes on the invitation `id` (null: none) whom its link was left with;
// a failed write is the line "invite: <error>". An id not kept changes
// nothing.
void note_asked(Daemon& d, const json& id, std::string_view to);
// A contact invitation minted at the home ({"id", "link"}), left at the
// home of `to` when one is given ("left": true, else "why"); with `live`,
// the live invite instead (`to` unread).
Result<json> invite_contact(Daemon& d, const std::optional<std::string>& to, bool live);
Result<json> invite_contact_with(Daemon& d, const std::optional<std::string>& to, bool live, const ContactAsks& asks);

// How a peek reaches the inviter (tests play it): the doors of the space a
// link names, and one request line with an empty body at them.
struct PeekSteps {
    std::function<Result<HomeDoors>(Daemon& d, std::string_view link)> resolve;
    std::function<Result<std::string>(Daemon& d, const HomeDoors& doors, const std::string& line)> ask;
};
// `door_of_link` and `ask_at_doors`, signing in.
PeekSteps peek_steps();
// What an invitation link offers, spending nothing: {"own": true} for a
// link of the home or of a space kept here (nothing asked), else the
// inviter's answer to INVITE.PEEK read into `color`, `from`, `from_name`,
// `live`, `people`, `role`, `space`. "that link carries no invitation";
// "the inviter's home said no one"; the resolution's and the ask's errors
// (an unreachable home of kind `unavailable`).
Result<json> peek_invitation(Daemon& d, std::string_view link);
Result<json> peek_invitation_with(Daemon& d, std::string_view link, const PeekSteps& steps);
// The inviter's answer to INVITE.PEEK as a peek gives it; "the inviter's
// home said no one" when its `from` names no person. Pure.
Result<json> peek_answer(const json& answered);

// Takes a link: one carrying a code is taken at the inviter's home
// (`take_invite`, its answer unchanged); a plain space link is joined here
// with `door` in the copy's record ({"address"}), and the person's marks
// of the space as left or paused are removed.
Result<json> join_space(Daemon& d, std::string_view link, std::optional<std::string_view> door);
// ---- end of contact invitations and joining by link ----

// ---- Joining ----

// Makes this device's copy of the space a link names: the link's record key
// kept as "record_cap/<address>" when it differs from its door key, the
// door key in the vault's "joined" list (one hold of the vault lock from
// reading the list to writing it), and, unless a copy is kept here
// already, a fresh folder under "chats" (a chat) or "spaces" named by the
// trimmed name, else the address's first 8 characters, whose record is a
// viewer's copy joined now, paused when asked. Tells "joined" and has the
// sync engine fetch the space. Gives the address; the link's error, "this
// device keeps that space; there is nothing to join" for an own space, or
// the vault's or the folder's error. Blocks.
Result<std::string> join_as(Daemon& d, std::string_view link, std::optional<std::string_view> name,
                            std::optional<std::string_view> door, bool paused, std::optional<std::string_view> chat,
                            const std::vector<std::string>& with);
// Deletes the home's standing "me/left/" and "me/paused/" acts of the
// space, under the own-rows lock, noting each deletion as this device's
// own; nothing without a home or its own-rows key. A failed delete is the
// line "me: <address>: <error>". Blocks.
void joined_again(Daemon& d, std::string_view address);
// Writes (or, with no value, deletes) an act row into `space`, the home,
// as the person, and notes it as this device's own write; a refused or
// failed write is the line "me: <label>: <error>" and is not noted.
// Blocks.
void say_act(Daemon& d, std::string_view space, std::string_view label, std::string_view key,
             std::optional<std::string_view> value);

}  // namespace tarnwick::daemon
