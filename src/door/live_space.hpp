#pragma once
// A served space's in-memory state while this device serves it through its
// door: its address, folder and record, its row store, its access state,
// the frame sessions running in it, the runs it mirrors for a space held
// for others, its door identities and published links. Built by the
// daemon's raise and shared by reference count; every field has its own
// lock, none is held across a wait, and nothing here calls the daemon while
// holding a lock of the live space. Lock order where two are held: `runs`,
// `drawer`, `kept_drawer`, `mirrors`; the record lock is released before
// any of those is read.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "door/access.hpp"
#include "door/exclusive.hpp"
#include "door/guarded.hpp"
#include "door/keeper_asks.hpp"
#include "model/reach.hpp"
#include "model/space.hpp"
#include "store/shelf.hpp"
#include "substrate/delegation.hpp"
#include "substrate/keys.hpp"
#include "util/async_mutex.hpp"
#include "util/broadcast.hpp"
#include "util/json.hpp"

#include "store/store.hpp"


namespace tarnwick::door {

class Visitors;
class LiveSpace;
struct FrameRun;
struct BackDoor;
struct SessionManifest;
}  // namespace tarnwick::door

namespace tarnwick::arbiter {
class Arbiter;
}

namespace tarnwick::library {
struct Manifest;
}  // namespace tarnwick::library

namespace tarnwick::space {
struct Published;
struct RecordKey;
struct SessionRow;
}  // namespace tarnwick::space

namespace tarnwick::door {
using RowStore = Exclusive<store::Store>;

// What a live space asks of the daemon that raised it. The daemon implements
// it; the live space holds it weakly, so that once the daemon is gone
// (the profile is stopping) the lookups that need it answer as if absent.
class DaemonLink {
public:
    virtual ~DaemonLink() = default;
    // The name on the card this door shows for an identity in a space.
    virtual std::optional<std::string> card_name(std::string_view address, std::string_view did) = 0;
    // The keeper's display name.
    virtual std::string display_name() = 0;
    // Whether this device keeps the space only on demand.
    virtual bool on_demand(std::string_view address) = 0;
    // The person's own identity, "did:dht:<user address>".
    virtual std::string user_did() = 0;
    // The folder of this program's own data (every profile: the vaults,
    // their keys, the spaces' bookkeeping): no file request reaches into it,
    // whatever the links. Empty when none is known.
    virtual std::filesystem::path own_data() { return {}; }
    // The person's identity and each of their devices' identities.
    virtual std::vector<std::string> owner_dids() = 0;
    // The address of the person's home, when known.
    virtual std::optional<std::string> home_address() = 0;
    // Whether this device leaves a large table of the space to others.
    virtual bool large_away(std::string_view address, std::string_view table) = 0;
    // A space changed through its door.
    virtual void touched(std::string_view address, bool offer, bool publish) = 0;
    // Another door nudged: the space is brought level with its doors.
    virtual void nudged(std::string_view address) { touched(address, true, false); }
    // The registry of current visits.
    virtual std::shared_ptr<Visitors> visitors() = 0;
    // Logs a new visible table's log file (`<name>.table.jsonl`) in the
    // space's file rows.
    virtual Result<void> log_table(std::string_view address, const std::filesystem::path& folder,
                                   std::string_view file) = 0;
    // The data store of a frame kept in a folder, opened and cached by the
    // daemon; `create` false gives none when it has no log yet.
    virtual Result<std::shared_ptr<Exclusive<store::Store>>> frame_store_at(const std::filesystem::path& folder,
                                                                           bool create) = 0;
    // The store of a shelf's log, shared with whatever else in this process
    // holds that log: the daemon reads and writes a space's logs before it is
    // served (an exchange that began then holds them until it ends), and a
    // log is open once per process. None when nothing else keeps logs open:
    // the live space opens it itself.
    virtual Result<std::shared_ptr<Exclusive<store::Store>>> shared_store(const ShelfPaths& paths);
    // The live space served here at an address, or null.
    virtual std::shared_ptr<const LiveSpace> live_space(std::string_view address) = 0;
    // Addresses near this device (its LAN), and this machine's own LAN and
    // global IPv6 addresses.
    virtual std::vector<std::string> near_addresses() = 0;
    virtual std::vector<std::string> own_addresses() = 0;

    // Sign-in, keys and seats. The daemon's link answers every call from
    // here on; a link with no daemon behind it (a door on its own) answers
    // each with an error of kind `unavailable` saying the thing is not kept
    // by this door, and the door treats that as the refusal, never as success.
    // The `at` of the card this space shows for an identity, when it has one.
    virtual Result<std::optional<std::uint64_t>> card_here(std::string_view address, std::string_view did);
    // CARD.PUT: 200 or 409 with the held card's `at` (409: a newer one is
    // held), else the refusal's status and sentence.
    struct CardTaken {
        std::uint16_t status = 200;
        std::string message;
        std::uint64_t at = 0;
    };
    virtual Result<CardTaken> put_card(std::string_view address, std::string_view caller, std::string_view body);
    // CARD.PHOTO: the JPEG shown for a member of the space, or none.
    virtual Result<std::optional<std::string>> photo_here(std::string_view address, std::string_view did);
    // CARD: the person's own card in its JSON form, or none.
    virtual Result<std::optional<ordered_json>> own_card();
    // PRESENCE at the home: the home's own word, or none for a refusal.
    virtual Result<std::optional<std::string>> heard_presence(std::string_view caller, std::string_view body);
    // Whether another device keeps the person's home.
    virtual Result<bool> home_is_elsewhere();
    // The person's identity key, when this device holds it.
    virtual Result<std::optional<hail::SigningKey>> identity_key();
    // The person's book, as the `BOOK` verb answers it.
    virtual Result<ordered_json> book();
    // FOLLOWED at the home: notes the caller as a follower and answers
    // whether the person follows them.
    virtual Result<bool> followed_by(std::string_view caller);
    // KNOCK at the home: 200, or the refusal's status and sentence.
    struct KnockTaken {
        std::uint16_t status = 200;
        std::string message;
    };
    virtual Result<KnockTaken> take_knock(std::string_view sender, std::string_view line);
    // MAIL.LEAVE at the home: the sealed mail kept (its sealed id as the
    // message), or the refusal's status and sentence.
    struct MailTaken {
        std::uint16_t status = 200;
        std::string message;
    };
    virtual Result<MailTaken> take_mail(std::string_view caller, std::string_view sealed);
    // ---- chats between two homes ----
    // CHAT.PUT and CHAT.SYNC at the home for a signed-in caller: 200 with
    // the ops merged (PUT) or the answer's JSON text in `body` (SYNC); else
    // the refusal's status and its sentence in `body`.
    struct ChatTaken {
        std::uint16_t status = 200;
        std::string body;
        std::uint64_t merged = 0;
    };
    virtual Result<ChatTaken> chat_put(std::string_view caller, std::string_view id, std::string_view body);
    virtual Result<ChatTaken> chat_sync(std::string_view caller, std::string_view id, std::uint64_t mark);
    // ---- end of chats between two homes ----
    // JOIN.ASK at a space: an ask or the state of the caller's ask, or (for
    // the person's own devices, checked by the door) a switch of requests
    // or an answer to one asker. 200 with `answer`, else the refusal's
    // status and sentence.
    enum class JoinForm : std::uint8_t { ask, state, on, off, accept, decline };
    struct JoinAsk {
        JoinForm form = JoinForm::ask;
        std::string_view address;
        std::string_view caller;
        std::string_view body;
        std::string_view peer;   // the caller's peer group at this door
        std::string_view asker;  // accept, decline: whose ask
        roles::Role role = roles::Role::viewer;
    };
    struct JoinTaken {
        std::uint16_t status = 200;
        std::string message;
        json answer;
    };
    virtual Result<JoinTaken> join_ask(const JoinAsk& ask);
    // Live links, driven by whoever keeps this copy: open (the body's url
    // and word), keep and close by id. 200 with `answer`, else the
    // refusal's status and sentence.
    struct LiveTaken {
        std::uint16_t status = 200;
        std::string message;
        ordered_json answer;
    };
    virtual Result<LiveTaken> live_open(std::string_view address, std::string_view body);
    virtual Result<LiveTaken> live_keep(std::string_view id);
    virtual Result<LiveTaken> live_close(std::string_view id);
    // The local snapshots of a served space, for whoever keeps this copy:
    // its snapshots, one taken under a label, one dropped (only a snapshot
    // of exactly this space), and the earlier contents of a file or of the
    // files directly in a folder. 200 with `answer`, else 400 and the
    // sentence. Blocking (the disk, the backup thread).
    struct SnapshotTaken {
        std::uint16_t status = 200;
        std::string message;
        ordered_json answer;
    };
    virtual Result<SnapshotTaken> snapshots_of(std::string_view address);
    virtual Result<SnapshotTaken> snapshot_take(std::string_view address, std::string_view label);
    virtual Result<SnapshotTaken> snapshot_drop(std::string_view address, std::string_view id);
    virtual Result<SnapshotTaken> snapshot_versions(std::string_view address, std::string_view path, bool folder);
    // Puts a snapshot of this space, or plain files of a profile snapshot,
    // back into the space: 200 with the counts.
    virtual Result<SnapshotTaken> snapshot_restore(std::string_view address, std::string_view id,
                                                   const std::vector<std::string>& paths);
    // The person's own lists for their signed-in browsers: the followed
    // view, following and unfollowing (answering the view), a knock sent
    // from here (an unreachable home fails `unavailable`), and the
    // bookmarks (each change answering the list).
    virtual Result<ordered_json> following();
    virtual Result<ordered_json> set_following(std::string_view did, bool follow);
    virtual Result<void> knock_at(std::string_view to, std::string_view line);
    virtual Result<json> bookmarks();
    virtual Result<json> bookmark(std::string_view link, std::string_view name);
    virtual Result<json> drop_bookmark(std::string_view id);
    // A device of the person reached this door.
    virtual Result<void> seen(std::string_view device_did);
    // A fresh "device" delegation for one of the person's devices, signed
    // with the identity key; none without that key.
    virtual Result<std::optional<hail::SignedDelegation>> device_delegation(std::string_view device_did);
    // The row store of a space that is not live, opened from its folder.
    virtual Result<std::shared_ptr<RowStore>> store_on_disk(std::string_view address);
    // The key that seals the space's published record.
    virtual Result<std::optional<hail::CapabilityKey>> record_key_of(std::string_view address);
    // The 32-byte keys of the space's seats, by seat id.
    virtual Result<std::vector<std::pair<std::string, Bytes>>> seat_keys_of(std::string_view address);
    // The space's sessions that several devices host, from its row log.
    virtual Result<std::set<std::string, std::less<>>> multi_hosted(std::string_view address);
    // The space's record as this device keeps it (none: not kept here).
    virtual Result<std::optional<space::Space>> space_record(std::string_view address);
    // ---- seats made through the door ----
    // Makes sure the record of the own space at the address holds a seat
    // for the id, with a fresh key when nothing names one; its address, or
    // none when it is still absent. Blocking (the record's edit lock).
    virtual Result<std::optional<std::string>> make_seat(std::string_view address, std::string_view id);
    // ---- end of seats made through the door ----
    // The files of a frame of the person's library, by path.
    virtual Result<json> frame_files(std::string_view id);
    // Opens a connection back to a door and holds it; returns at once.
    virtual Result<void> hail_back(std::string_view address, std::string_view way);
    // Connection reversal: this device's running door for a space it
    // serves, to offer a connection back with.
    virtual Result<BackDoor> back_door(std::string_view address);
    // Row writes, replication and pushes. The door takes an error as the
    // refusal (or, for a follow-up that is not the visitor's to see, says it
    // on standard error).
    // The live space's roster and settings read again from its row log.
    virtual Result<void> apply_roster(std::string_view address);
    // Rows a peer sent in another person's name, left out of a table.
    virtual Result<void> note_refused(std::string_view address, std::string_view peer, std::string_view table,
                                      std::uint64_t rows);
    // The store of a frame of the person's library, opened (and created) by
    // the daemon, which keeps it open.
    virtual Result<std::shared_ptr<RowStore>> library_store(std::string_view id);
    // The folder of the person's frames library.
    virtual Result<std::filesystem::path> library_folder();
    // Resets the space's link: a new capability key, sealed to its members.
    virtual Result<void> rotate(std::string_view address);
    // Tells a new member's home of the invitation, in the background.
    virtual Result<void> tell_member(std::string_view address, const roles::Member& member);
    // The chats the keeper made quiet.
    virtual Result<std::set<std::string, std::less<>>> quiet_chats();
    // Passes a signed push on to the space's other doors, in the background.
    virtual Result<void> forward_push(std::string_view address, const store::Op& op);
    // Sync levels. This device's level mark of a space kept in that folder;
    // `own` counts the stores only the person's own devices exchange.
    virtual Result<std::string> level_mark(std::string_view address, const std::filesystem::path& folder, bool own);
    // A forwarded push by that author reached this door: pushes of that op
    // key go to the author's doors again.
    virtual void door_watched(std::string_view address, std::string_view author, std::string_view op_key) = 0;
    // Tells the pages open on a space to refetch a topic.
    virtual void tell_pages(std::string_view address, std::string_view topic) = 0;
    // The person's public pointers: one by any spelling of its name, or all.
    virtual std::optional<ordered_json> public_pointer(std::string_view name) = 0;
    virtual ordered_json public_pointers() = 0;

    // Device claims, owner requests and the frames they come from.
    // A claim the door admitted: the reply body, or the refusal's sentence.
    // Blocks while a code-less line waits for the person's answer.
    virtual Result<ordered_json> device_claim(const DeviceClaim& claim);
    // Whether this profile is a device of someone else's identity.
    virtual Result<bool> is_device();
    // A device of the person asks for its data key back (`lapsed`: its
    // sign-in here had lapsed): {state, key[, delegation]}, or the refusal.
    // Blocks while the person is asked.
    virtual Result<ordered_json> tap(std::string_view device_did, bool lapsed);
    // A device of the person says it is about to restart.
    virtual Result<void> note_restarting(std::string_view device_did);
    // This device's status as `DEVICE.STATUS` answers it. Blocks.
    virtual Result<ordered_json> device_status();
    // The owner's waiting list ({items, seen, unseen}). Blocks.
    virtual Result<json> waiting();
    // The port of the owner's room on this machine.
    virtual Result<std::uint16_t> room_port();
    // A sign-in link into the owner's room opened on its waiting page, with
    // a fresh one-time code; `remote` for a request from another machine.
    virtual Result<std::string> room_link(bool remote);
    // Whether the person is in the space at that address (their own, or a
    // copy kept here that has not lapsed).
    virtual Result<bool> is_in(std::string_view address);
    // Whether that identity is in the book and whether it is followed.
    virtual Result<json> known(std::string_view did);
    // Runs an owner request through the daemon's local router in-process. Blocks.
    virtual Result<OwnerAnswer> through(const OwnerAsk& ask);
    // What a running session's frame presents as, its folder and its keys;
    // the refusal when its manifest may not be kept in this space (`home`:
    // the space is the person's home).
    virtual Result<FrameFacts> frame_facts(const FrameRun& run, bool home);
    // Whether the control room may be reached from other machines.
    virtual Result<bool> remote_room();
    // The keeper's tools for their pages: {"home", "fragment", "tools",
    // "conjure"}. Blocks.
    virtual Result<ordered_json> tools_view();
    // Opens a space with one of the keeper's tools: {"home", "fragment",
    // "id"}, or the refusal. Blocks.
    virtual Result<ordered_json> tool_open(std::string_view tool, std::string_view address);
    // The folder of the frames that ship with the program, canonical.
    virtual Result<std::optional<std::filesystem::path>> shipped_root();
    // Whether a frame's use of a named key is allowed; false on any failure.
    virtual bool key_granted(std::string_view name, std::string_view use_id);
    // The desktop chooser and the entries a page brings in with it.
    // Whether a desktop chooser can be shown.
    virtual bool chooser_shown();
    // A new chooser's id, or the chooser's refusal.
    virtual Result<std::string> ask_pick(std::string title, std::string_view mode);
    // A chooser's state (`PickState`): {"state", "entries"}.
    virtual ordered_json pick_state(std::string_view id);
    // The same once it is "done" or "gone", or after 15 s. Blocks.
    virtual ordered_json pick_settled(std::string_view id);
    // Connects or copies a path of this computer into the space: the entry's name.
    virtual Result<std::string> link_in(std::string_view address, std::string_view path,
                                        const std::optional<std::string>& name);
    virtual Result<std::string> copy_in(std::string_view address, std::string_view path,
                                        const std::optional<std::string>& name);
    virtual Result<void> relink(std::string_view address, std::string_view name, std::string_view path);
    // Shows a space path in the desktop's file manager.
    virtual Result<void> reveal(std::string_view address, std::string_view path);
    // Moves a file or folder of the space: the move's result.
    virtual Result<json> move_path(std::string_view address, std::string_view from, std::string_view to,
                                   std::string_view writer);
    // What the space view and running a folder ask. Without a daemon the
    // first three answer nothing and the rest an error, which the view shows
    // as it shows a daemon that is gone (an empty text, null, false, an
    // empty object or no key).
    // The keeper's name for one of the person's devices, by its address.
    virtual std::optional<std::string> device_named(std::string_view device);
    // Whether this device keeps every space only on demand.
    virtual bool on_demand_device();
    // The card a space shows for an identity, as signed.
    virtual std::optional<ordered_json> card_shown(std::string_view address, std::string_view did);
    // Whether a session's code is gone: its library frame, or its folder.
    virtual Result<bool> code_gone(const std::filesystem::path& folder, const space::Session& session);
    // Which devices host each session, by session id, at `now_s`, from the
    // space's rows (the caller holds their lock).
    virtual Result<json> hosting_view(const store::Store& rows, std::uint64_t now_s);
    // The links to the space's published things.
    virtual Result<json> published_links(std::string_view address, const space::Space& record,
                                         const space::Published& published,
                                         const std::optional<space::RecordKey>& record_key,
                                         const std::vector<space::SessionRow>& sessions);
    // What a copy kept here waits for its owner's device for.
    virtual Result<std::vector<std::string>> waits_for_owner(std::string_view address);
    // Whether the space takes requests to join, and those requests.
    virtual Result<bool> requests_on(std::string_view address);
    virtual Result<json> asks(std::string_view address);
    // Runs a folder of the space as a session (a frame, else a site), with
    // or without the keeper's yes to a server half.
    virtual Result<void> run_folder(std::string_view address, std::string_view path, bool frame, bool yes);
    // Runs here a session that another device of the person runs.
    virtual Result<void> run_here(std::string_view address, std::string_view id);
    // Files of a space and what other devices keep (the door's file verbs
    // and its forwarding).
    // "there is already something called <name>" when the path is taken.
    virtual Result<void> name_free(std::string_view address, std::string_view path);
    // Writes a whole file as `writer`: {"bytes", "path"}.
    virtual Result<ordered_json> keep_file(std::string_view address, std::string_view path, std::string_view bytes,
                                   std::string_view writer);
    // Moves a completed upload (`h`, `n`) into place as `writer`: {"path", "bytes"}.
    virtual Result<ordered_json> keep_staged(std::string_view address, std::string_view path,
                                     const std::filesystem::path& staged, std::string_view h, std::uint64_t n,
                                     std::string_view writer);
    // Deletes a file or folder as `writer`: {"dropped", "path"}.
    virtual Result<ordered_json> drop_file(std::string_view address, std::string_view path, std::string_view writer);
    // Makes a folder (and its missing parents).
    virtual Result<void> make_folder(std::string_view address, std::string_view path);
    // The grant a frame session's manifest asks of the space's files:
    // "none", "read" or "write".
    virtual Result<std::string> frame_grant(std::string_view address, std::string_view session);
    // The space's door ways, one list per device, devices in the order
    // they first appear.
    virtual Result<std::vector<std::vector<std::string>>> doors_by_device(std::string_view address);
    // The ways of the devices named "<did>#<device>", or with no device
    // every device of that person.
    virtual Result<std::vector<std::string>> linker_ways(std::string_view address, std::string_view did,
                                                         std::string_view device);
    // A file's bytes (or a folder's listing) from the door the ways lead
    // to; none when that door has no such path. Blocking.
    virtual Result<std::optional<std::string>> from_door_ways(std::vector<std::string> ways, std::string_view address,
                                                              std::string_view path, bool listing);
    // A table request asked of a device that keeps the table whole: its
    // status and body, none when no such device answers. Blocking.
    virtual Result<std::optional<std::pair<std::uint16_t, std::string>>> at_keeper(std::string_view address,
                                                                                  std::string_view line,
                                                                                  std::string_view body);
    // In the background: a file read whole from an on-demand copy is
    // marked opened; a file fetched from another device is kept here.
    // Their failures are not reported to the request.
    virtual void note_opened(std::string_view address, std::string_view path);
    virtual void keep_fetched(std::string_view address, std::string_view path, std::string bytes);

    // A frame's own requests.
    // Asks a tandem session's server half: none when its executor is not
    // running on this device (always, without a daemon). Blocks up to the
    // runtime's time-out.
    virtual Result<std::optional<FrameAnswer>> frame_request(const FrameAsk& ask);
    // Keeps the error a session's page reported in that session's log; the
    // door has already limited how often. Nothing is kept by the default.
    virtual void page_error(std::string_view address, std::string_view session, std::string_view text);
    // Counts one opening of a session the space lists.
    virtual Result<void> note_open(std::string_view address, std::string_view session);
    // Removes a session from the space, its code stopped. Blocks.
    virtual Result<void> drop_session(std::string_view address, std::string_view session);
    // Points a session at a file or folder of the space, or clears its
    // pointer for none; the refusal's sentence. Blocks.
    virtual Result<void> set_session_open(std::string_view address, std::string_view session,
                                          const std::optional<std::string>& path);

    // Invitations kept at the person's home. Blocks.
    // A new invitation into the space: {"id", "link"}, or the minting's refusal.
    virtual Result<json> mint_invite(std::string_view address, roles::Role role);
    // The open live invite's view when the code is its own; the error
    // "this live invite is closed" for the last closed one; none for any
    // other code.
    virtual Result<std::optional<json>> live_peek(std::string_view code);
    // Puts the caller on the live invite's waiting list: its answer.
    virtual Result<json> live_redeem(std::string_view code, std::string_view caller, std::string_view card);
    // The view of an open home invitation; none without one.
    virtual Result<std::optional<json>> peek_invite(std::string_view code);
    // Whether the code's spent mark still counts.
    virtual Result<bool> invite_spent(std::string_view code);
    // Whether the person blocked that identity.
    virtual Result<bool> blocks(std::string_view did);
    // Spends a home invitation for the caller (`card` as sent): the redeem
    // answer. An error of kind `unavailable` when this device serves a copy
    // of the home, which spends no code.
    virtual Result<json> redeem_invite(std::string_view code, std::string_view caller, std::string_view card);

    // ---- invitations left at the home ----
    // The gate on a left invitation from the signed-in sender: its refusal
    // sentence, none to keep it.
    virtual Result<std::optional<std::string>> may_leave(std::string_view sender, const json& body);
    // Keeps it as a waiting invitation: the space's address.
    virtual Result<std::string> take_left_invitation(std::string_view sender, const json& body);
    // Spends the offer minted for the caller: {role, space}. An error of
    // kind `unavailable` when the space's other doors did not all answer.
    virtual Result<json> accept_offer(std::string_view caller, std::string_view code);
    // ---- end of invitations left at the home ----

    // ---- invitations taken by the person ----
    // Takes an invitation link for the person: the taken record, or the
    // take's error (of kind `unavailable` when the inviter's home could
    // not be reached).
    virtual Result<json> take_invite(std::string_view link);
    // The remembered taken record of a code, none when nothing is.
    virtual Result<std::optional<json>> taken_invite(std::string_view code);
    // ---- end of invitations taken by the person ----

    // ---- live invites ----
    // INVITE.WAIT at the home: the signed-in caller's state on the live
    // invite of that code ({"state"}, with the inviter for "accepted").
    virtual Result<json> live_wait(std::string_view code, std::string_view caller);
    // ---- end of live invites ----
};

// One published thing of a space as the door keeps it.
struct PublishedTarget {
    std::string space;   // the space's address
    std::string target;  // "files" or "frames/<id>"
    space::Reach reach = space::Reach::open();
    std::array<std::uint8_t, 32> key{};  // opens its sealed requests, seals their replies
};

// One frame session running in a live space.
struct FrameRun {
    std::string id;
    std::string source;  // the folder its code comes from
    // Set by the frame-session code when the run starts; for a frame of the
    // library, the folder MANIFEST lists the files of.
    std::string detail;
    // What the session view shows of the frame's manifest, built from
    // `parsed` (door::session_manifest); none until the frame-session code
    // reads one.
    std::shared_ptr<const SessionManifest> manifest{};
    // The frame's manifest as read when the run started: MANIFEST shows it,
    // its `data` is the frame's reach into the space's files.
    std::shared_ptr<const library::Manifest> parsed{};
    // The arbiter that runs the session's server half here; none when it
    // does not run on this device.
    std::shared_ptr<arbiter::Arbiter> arbiter{};
};

// The record of one of the person's sessions open on another device, as
// signed at its seat: what decides whether it must be signed again.
struct OtherRecord {
    std::string session;
    std::string device;  // "<user>#<device>"
    space::Reach reach = space::Reach::open();
    std::array<std::uint8_t, 32> record_key{};
    std::array<std::uint8_t, 32> cert_hash{};
    std::optional<std::string> envelope_base;

    // Equal generations count only for a reach that has one.
    bool same_as(const OtherRecord& other) const;
};

inline constexpr std::string_view k_home_drawer = "home_cards";
inline constexpr std::string_view k_space_drawer = "space_fileview";

class LiveSpace {
public:
    LiveSpace(std::string address, std::string door, std::string person, std::filesystem::path folder,
              space::Space record, std::shared_ptr<RowStore> rows, std::unique_ptr<Access> access,
              std::weak_ptr<DaemonLink> daemon, std::optional<hail::CapabilityKey> cap);

    const std::string address;
    const std::string door;    // this device's key: shown to visitors, replica id of every store opened here
    const std::string person;  // the person's identity as the daemon knew it at the raise
    const std::filesystem::path folder;
    const std::shared_ptr<RowStore> rows;  // the space's row log, opened at the raise
    const std::unique_ptr<Access> access;
    const std::weak_ptr<DaemonLink> daemon;
    const std::optional<hail::CapabilityKey> cap;

    Guarded<space::Space> space;
    Guarded<std::vector<std::shared_ptr<FrameRun>>> runs;
    Guarded<std::shared_ptr<FrameRun>> drawer;       // null: empty slot
    Guarded<std::shared_ptr<FrameRun>> kept_drawer;  // null: empty slot
    Guarded<std::vector<std::pair<std::string, std::shared_ptr<FrameRun>>>> mirrors;
    Guarded<std::set<std::string, std::less<>>> doors;
    Guarded<std::map<std::string, std::vector<PublishedTarget>, std::less<>>> published;
    // The published addresses whose records this device signed while the
    // space is live here: an unchanged one is not signed again, and taking
    // the space down closes what the targets held.
    Guarded<std::set<std::string, std::less<>>> signed_addresses;
    // Held by the daemon across one application of the publish rows, from
    // their reading to the installed targets and signed set, so that a run
    // that read older rows never installs after a newer one. Never held
    // while records are signed or pushed, nor with another lock of this
    // space held before it.
    mutable std::mutex publish_turn;
    // Taken before the publish turn is let go and held while that run's
    // records are signed, so that runs sign in the order they settled: an
    // older run signing late would otherwise give a withdrawn frame an open
    // record at a higher sequence number than its closing one.
    mutable std::mutex sign_turn;
    // Held across one rewrite of this device's session rows, from reading
    // the rows it has to its last write, so that two rewrites never
    // interleave their comparisons and writes.
    mutable AsyncMutex session_turn;
    // What the last run of the publish rows signed for sessions hosted on
    // several devices (seat address -> fingerprint) and for the person's
    // sessions open on their other devices (seat address -> record), so
    // that an unforced run signs only what changed.
    Guarded<std::map<std::string, std::string, std::less<>>> hosted_marks;
    Guarded<std::map<std::string, OtherRecord, std::less<>>> other_records;
    // The change notice: the daemon fires it when the space's published
    // things or frame sessions change and when the door stops serving the
    // space, so that connections to an address it no longer answers at end.
    mutable Broadcast<std::uint8_t> changed{1};
    void notice() const { changed.send(0); }

    // What the daemon keeps of the space between its passes over it (the
    // readings of its rows, the stamp of its last settling, the texts of
    // its session rows), one value of each type T, made empty on first use;
    // each holds its own lock. They end with the live space, so a space
    // closed and opened again starts afresh.
    template <class T>
    std::shared_ptr<T> keeping() const {
        return std::static_pointer_cast<T>(kept_.write([](std::map<std::type_index, std::shared_ptr<void>>& all) {
            auto& slot = all[std::type_index(typeid(T))];
            if (!slot) slot = std::make_shared<T>();
            return slot;
        }));
    }

    bool is_home() const;
    std::string instance_id(std::string_view session) const;
    std::shared_ptr<FrameRun> session(std::string_view id) const;
    std::shared_ptr<FrameRun> mirror(std::string_view id) const;
    std::optional<std::string> mirrored_at(std::string_view address) const;
    std::optional<std::string> seated_at(std::string_view address) const;
    bool draws(std::string_view id) const;
    bool held(std::string_view id) const;
    bool held_layout(std::string_view id) const;
    std::optional<std::string> frame_named(std::string_view id) const;
    std::filesystem::path frame_store_folder(std::string_view id) const;
    // The scopes a row of a signed table may be signed for: the space's own
    // address, then each distinct seat address its rows name. Takes the
    // row store's lock.
    std::vector<std::string> signed_for() const;
    bool answers_at(std::string_view address) const;
    // Who the visitor is in this space, for frames and the ME answer.
    json peer(const std::optional<std::string>& did) const;

    // The store of a shelf, opened on first use and kept open; a new
    // visible table's file is logged in the space's rows.
    Result<std::shared_ptr<RowStore>> shelf(const Shelf& shelf) const;
    // The same, but none where the shelf has no log yet: creates nothing.
    Result<std::shared_ptr<RowStore>> shelf_if_any(const Shelf& shelf) const;
    // The store of a shelf only when it is open already: opens nothing.
    std::shared_ptr<RowStore> shelf_open(const Shelf& shelf) const;
    // Drops the open store of a shelf (after its file changed on disk).
    void forget(const Shelf& shelf) const;
    // Drops every open store whose files lie under a space-relative path.
    void forget_under(std::string_view space_path) const;
    std::size_t open_shelves() const;
    // The logs of the shelves open now (`shelf_log` paths).
    std::vector<std::filesystem::path> open_logs() const;

private:
    mutable std::mutex opening_;  // held from the cache lookup to the insertion of a new store
    mutable std::mutex shelves_mutex_;
    mutable std::map<std::string, std::shared_ptr<RowStore>> shelves_;
    mutable Guarded<std::map<std::type_index, std::shared_ptr<void>>> kept_;
};

// The space address, "/" and the session id.
std::string instance_id(std::string_view space_address, std::string_view session);
// The session that draws a space: its `layout_id`, else its `renderer`,
// else the default drawing session.
std::string drawing_session(const space::Space& record);
// Whether file listings answer from the space's log (the device keeps it
// only on demand); false once the daemon is gone.
bool logs_only(const LiveSpace& live);
// Whether a copy of someone else's space holds files back for lack of room.
bool out_of_room(const LiveSpace& live);

}  // namespace tarnwick::door
