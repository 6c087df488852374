/*
 * Stands in for the daemon behind the door: it overrides the calls of `DaemonLink`, answers them
 * from public fields, and keeps lists of many of the calls so a test can see what the door asked
 * for. Many fields are optional, and while one is unset its call goes on to the `DaemonLink`
 * implementation, so a test plants just what its case needs. Calls can come from any thread that
 * runs the door's work, and `noting` guards four of the lists: `touches`, `logged_tables`,
 * `watched` and `told`. The other fields are plain state, so a test plants them before the request
 * that reads them and looks at the lists once that request is answered.
 */
#pragma once
// A daemon as the door's tests need it: every answer a field the test sets.

#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "door/live_space.hpp"
#include "door/visitors.hpp"

namespace tarnwick::door::testing {

// A field of type `std::optional<Result<T>>` has three states: empty passes the call to the base
// link, one holding an error plants a refusal, and one holding a value plants a success. A planted
// answer is copied out and not used up, so it answers again on each later call until the test
// changes it.
struct FakeDaemon : DaemonLink {
    // Display names by DID. The map has no transparent comparator, so lookups build a
    // `std::string` from the view first; the maps declared with `std::less<>` further down take
    // the view as it is.
    std::map<std::string, std::string> cards;
    std::string display = "The Keeper";
    bool demand = false;
    std::string user = "did:dht:person";
    // Kept apart from `user`, though both start with the same DID: a test that changes the person
    // has to change this list too if the new one is to be an owner.
    std::vector<std::string> owners{"did:dht:person"};
    std::optional<std::string> home;
    std::vector<std::string> large_tables;
    std::vector<std::tuple<std::string, bool, bool>> touches;
    // One registry for the life of the fake, made with default hooks. `visitors()` hands out this
    // same object, so the visits the door opens are the ones a test reads with `registry->list()`.
    std::shared_ptr<Visitors> registry = std::make_shared<Visitors>(VisitorsHooks{});
    // The door tells the daemon of its writes from any of its threads, as
    // many at once as it answers: the notices below are noted under this.
    std::mutex noting;

    // The space address is ignored, so a planted name answers for that DID in every space. A DID
    // without an entry gives no name, which differs from an entry holding an empty one.
    std::optional<std::string> card_name(std::string_view, std::string_view did) override {
        auto it = cards.find(std::string(did));
        if (it == cards.end()) return std::nullopt;
        return it->second;
    }
    std::string display_name() override { return display; }
    // One flag answers for whichever space is asked about. The question about the device as a
    // whole, `on_demand_device`, has its own flag, `every_space_on_demand`.
    bool on_demand(std::string_view) override { return demand; }
    std::string user_did() override { return user; }
    std::filesystem::path root;
    std::filesystem::path own_data() override { return root; }
    std::vector<std::string> owner_dids() override { return owners; }
    std::optional<std::string> home_address() override { return home; }
    // Matches the exact table name in any space, since the address is not looked at. With the list
    // empty, no table is away.
    bool large_away(std::string_view, std::string_view table) override {
        for (const auto& t : large_tables)
            if (t == table) return true;
        return false;
    }
    // Entries are (address, offer, publish) in the order the lock was won, so writes answered side
    // by side may be noted in either order. The mutex is a public member, which lets a test hold
    // it as well when it reads the list while the door is still at work.
    void touched(std::string_view address, bool offer, bool publish) override {
        std::lock_guard lock(noting);
        touches.emplace_back(std::string(address), offer, publish);
    }
    std::shared_ptr<Visitors> visitors() override { return registry; }
    std::vector<std::string> logged_tables;
    // Keeps just the table's name and reports success; nothing is written to the path. Logging the
    // same table twice leaves two entries.
    Result<void> log_table(std::string_view, const std::filesystem::path&, std::string_view name) override {
        std::lock_guard lock(noting);
        logged_tables.emplace_back(name);
        return {};
    }
    // Separate from the `ServedSpaces` the door is opened with. A space the door serves and also
    // asks the daemon about goes into both, as the relayed visitor's test does with one shared
    // `LiveSpace`.
    std::map<std::string, std::shared_ptr<const LiveSpace>> spaces;
    // An address that was not planted gives a null pointer, not an error. The pointer returned
    // shares ownership, so the space outlives a later change to `spaces` for as long as the caller
    // holds it.
    std::shared_ptr<const LiveSpace> live_space(std::string_view address) override {
        auto it = spaces.find(std::string(address));
        return it == spaces.end() ? nullptr : it->second;
    }
    std::vector<std::string> near;
    std::vector<std::string> own;
    std::vector<std::string> near_addresses() override { return near; }
    std::vector<std::string> own_addresses() override { return own; }
    std::vector<std::tuple<std::string, std::string, std::string>> watched;
    // The views are copied into owned strings, since what they point to need not outlive the call.
    void door_watched(std::string_view address, std::string_view author, std::string_view op_key) override {
        std::lock_guard lock(noting);
        watched.emplace_back(address, author, op_key);
    }
    std::vector<std::pair<std::string, std::string>> told;
    void tell_pages(std::string_view address, std::string_view topic) override {
        std::lock_guard lock(noting);
        told.emplace_back(address, topic);
    }
    // Starts as an empty object, not as JSON null, so `public_pointers` answers `{}` before a test
    // plants anything and lookups by name have an object to search.
    ordered_json pointers = ordered_json::object();
    std::optional<ordered_json> public_pointer(std::string_view name) override {
        auto found = pointers.find(std::string(name));
        if (found == pointers.end()) return std::nullopt;
        return *found;
    }
    ordered_json public_pointers() override { return pointers; }
    // The one call here that is refused whatever the test sets: no field changes it, so code that
    // needs a frame's store sees `unavailable`.
    Result<std::shared_ptr<Exclusive<store::Store>>> frame_store_at(const std::filesystem::path&, bool) override {
        return fail(ErrorKind::unavailable, "frame stores in tests");
    }

    // Sign-in, keys and seats: a field a test sets answers; unset, the
    // base link's answers.
    std::optional<std::uint64_t> card_at;
    std::optional<bool> home_elsewhere;
    std::optional<hail::SigningKey> identity;
    // Tells "answer with `identity`" apart from "ask the base link". With this true and `identity`
    // empty the answer is a success that holds no key; with it false, a planted `identity` is
    // ignored.
    bool answers_identity = false;
    std::optional<hail::SignedDelegation> renewed;
    std::vector<std::string> seen_devices;
    // The outer optional says whether the test answers, the inner one what it answers. To plant
    // "no key", assign an empty `std::optional<hail::CapabilityKey>{}`; assigning `std::nullopt`
    // clears the outer one and brings the base link's answer back.
    std::optional<std::optional<hail::CapabilityKey>> record_key;
    // This list and `multi` have no unset state: left alone they answer with success and nothing
    // in them, and the base link is not asked.
    std::vector<std::pair<std::string, Bytes>> seat_keys;
    std::set<std::string, std::less<>> multi;
    std::optional<Result<json>> library;
    std::optional<Result<ordered_json>> contacts;  // the book; none: the base link's answer
    // Filled by `hail_back` with the way it was given; its first argument is not kept.
    std::vector<std::string> hailed;

    // A planted number answers for any address and DID. "No card" cannot be planted through
    // `card_at`, because empty already means the base link answers.
    Result<std::optional<std::uint64_t>> card_here(std::string_view address, std::string_view did) override {
        if (!card_at) return DaemonLink::card_here(address, did);
        return card_at;
    }
    // Cards: each call noted in `cards_asked`; a planted answer answers.
    std::vector<std::string> cards_asked;
    std::optional<Result<CardTaken>> card_taken;
    std::optional<Result<std::optional<std::string>>> photo;
    std::optional<Result<std::optional<ordered_json>>> own_card_form;
    // Noted before the answer is chosen, so a call that ends at the base link or in a planted
    // refusal is in the list too. The words are joined by single spaces with the free text last:
    // address `space`, caller `did:dht:a` and body `{}` give `PUT space did:dht:a {}`.
    Result<CardTaken> put_card(std::string_view address, std::string_view caller, std::string_view body) override {
        cards_asked.push_back("PUT " + std::string(address) + " " + std::string(caller) + " " + std::string(body));
        return card_taken ? *card_taken : DaemonLink::put_card(address, caller, body);
    }
    Result<std::optional<std::string>> photo_here(std::string_view address, std::string_view did) override {
        cards_asked.push_back("PHOTO " + std::string(address) + " " + std::string(did));
        return photo ? *photo : DaemonLink::photo_here(address, did);
    }
    Result<std::optional<ordered_json>> own_card() override { return own_card_form ? *own_card_form : DaemonLink::own_card(); }
    std::optional<Result<std::optional<std::string>>> presence_word;
    // Noted in `people_asked` and not in `cards_asked`, so its order relative to knocks, mail and
    // chats can be checked in one list.
    Result<std::optional<std::string>> heard_presence(std::string_view caller, std::string_view body) override {
        people_asked.push_back("PRESENCE " + std::string(caller) + " " + std::string(body));
        return presence_word ? *presence_word : DaemonLink::heard_presence(caller, body);
    }
    Result<bool> home_is_elsewhere() override {
        if (!home_elsewhere) return DaemonLink::home_is_elsewhere();
        return *home_elsewhere;
    }
    Result<std::optional<hail::SigningKey>> identity_key() override {
        if (!answers_identity) return DaemonLink::identity_key();
        return identity;
    }
    Result<void> seen(std::string_view device) override {
        seen_devices.emplace_back(device);
        return {};
    }
    // Planting covers a delegation that exists; while `renewed` is empty the base link is asked,
    // so an answer of "none" can come from there alone.
    Result<std::optional<hail::SignedDelegation>> device_delegation(std::string_view device) override {
        if (!renewed) return DaemonLink::device_delegation(device);
        return renewed;
    }
    Result<std::optional<hail::CapabilityKey>> record_key_of(std::string_view address) override {
        if (!record_key) return DaemonLink::record_key_of(address);
        return *record_key;
    }
    Result<std::vector<std::pair<std::string, Bytes>>> seat_keys_of(std::string_view) override { return seat_keys; }
    Result<std::set<std::string, std::less<>>> multi_hosted(std::string_view) override { return multi; }
    Result<json> frame_files(std::string_view id) override {
        if (!library) return DaemonLink::frame_files(id);
        return *library;
    }
    Result<ordered_json> book() override {
        if (!contacts) return DaemonLink::book();
        return *contacts;
    }
    // The people verbs: each call noted in `people_asked`; a planted answer
    // answers, else the base link's answer.
    std::vector<std::string> people_asked;
    std::optional<Result<bool>> follows;
    std::optional<Result<KnockTaken>> knock_taken;
    std::optional<Result<ordered_json>> followed_view;
    std::optional<Result<void>> knock_sent;
    std::optional<Result<json>> bookmark_list;
    // `follows` wraps the bool in a `Result`, so a planted `false` (not followed) stays distinct
    // from a planted error and from no plan at all.
    Result<bool> followed_by(std::string_view caller) override {
        people_asked.push_back("FOLLOWED " + std::string(caller));
        return follows ? *follows : DaemonLink::followed_by(caller);
    }
    Result<KnockTaken> take_knock(std::string_view sender, std::string_view line) override {
        people_asked.push_back("KNOCK " + std::string(sender) + " " + std::string(line));
        return knock_taken ? *knock_taken : DaemonLink::take_knock(sender, line);
    }
    std::optional<Result<MailTaken>> mail_taken;
    Result<MailTaken> take_mail(std::string_view caller, std::string_view sealed) override {
        people_asked.push_back("MAIL " + std::string(caller) + " " + std::string(sealed));
        return mail_taken ? *mail_taken : DaemonLink::take_mail(caller, sealed);
    }
    // One answer shared by `chat_put` and `chat_sync`. A test that wants them to differ sets it
    // again between the two requests; `people_asked` still tells them apart by `CHAT.PUT` and
    // `CHAT.SYNC`.
    std::optional<Result<ChatTaken>> chat_taken;
    Result<ChatTaken> chat_put(std::string_view caller, std::string_view id, std::string_view body) override {
        people_asked.push_back("CHAT.PUT " + std::string(caller) + " " + std::string(id) + " " + std::string(body));
        return chat_taken ? *chat_taken : DaemonLink::chat_put(caller, id, body);
    }
    // The mark is written in decimal as the last word: id `c1` and mark 42 from `did:dht:a` give
    // `CHAT.SYNC did:dht:a c1 42`.
    Result<ChatTaken> chat_sync(std::string_view caller, std::string_view id, std::uint64_t mark) override {
        people_asked.push_back("CHAT.SYNC " + std::string(caller) + " " + std::string(id) + " " + std::to_string(mark));
        return chat_taken ? *chat_taken : DaemonLink::chat_sync(caller, id, mark);
    }
    // Reading the view leaves no trace in `people_asked`, while changing it does.
    Result<ordered_json> following() override { return followed_view ? *followed_view : DaemonLink::following(); }
    // The change is noted but not applied: `followed_view` comes back just as planted, so a test
    // that expects the new DID in the answer has to plant a view that already holds it.
    Result<ordered_json> set_following(std::string_view did, bool follow) override {
        people_asked.push_back((follow ? "FOLLOW " : "UNFOLLOW ") + std::string(did));
        return followed_view ? *followed_view : DaemonLink::set_following(did, follow);
    }
    Result<void> knock_at(std::string_view to, std::string_view line) override {
        people_asked.push_back("KNOCK.AT " + std::string(to) + " " + std::string(line));
        return knock_sent ? *knock_sent : DaemonLink::knock_at(to, line);
    }
    Result<json> bookmarks() override { return bookmark_list ? *bookmark_list : DaemonLink::bookmarks(); }
    // Answers with the whole planted list, which the call does not extend; `bookmarks` and
    // `drop_bookmark` answer from the same field. The bar between link and name keeps a name with
    // spaces readable: `BOOKMARK a|my page`.
    Result<json> bookmark(std::string_view link, std::string_view name) override {
        people_asked.push_back("BOOKMARK " + std::string(link) + "|" + std::string(name));
        return bookmark_list ? *bookmark_list : DaemonLink::bookmark(link, name);
    }
    Result<json> drop_bookmark(std::string_view id) override {
        people_asked.push_back("UNBOOKMARK " + std::string(id));
        return bookmark_list ? *bookmark_list : DaemonLink::drop_bookmark(id);
    }
    // ---- live invites ----
    std::optional<Result<json>> live_state;
    Result<json> live_wait(std::string_view code, std::string_view caller) override {
        people_asked.push_back("INVITE.WAIT " + std::string(code) + " " + std::string(caller));
        return live_state ? *live_state : DaemonLink::live_wait(code, caller);
    }
    // ---- end of live invites ----
    Result<void> hail_back(std::string_view, std::string_view way) override {
        hailed.emplace_back(way);
        return {};
    }
    // Sessions run here at another device's asking: each id noted; the
    // refusal a test sets answers, else it runs.
    std::vector<std::string> ran_here;
    std::optional<Error> run_here_refused;
    // The id is noted before the refusal is looked at, so a refused session is in `ran_here` as
    // well. The list shows what was asked, not what ran.
    Result<void> run_here(std::string_view, std::string_view id) override {
        ran_here.emplace_back(id);
        if (run_here_refused) return std::unexpected(*run_here_refused);
        return {};
    }

    // Row writes, replication and pushes: each call is noted; a field a test
    // sets answers, unset the base link's answers.
    std::vector<std::string> rosters_applied;
    // Each entry is (address, peer, table, rows), in the order of the arguments of `note_refused`.
    std::vector<std::tuple<std::string, std::string, std::string, std::uint64_t>> refused_notes;
    // Switches both library calls at once: set, `library_folder` returns it and `library_store`
    // opens real stores beneath it; unset, both go to the base link.
    std::optional<std::filesystem::path> library_root;
    // Stores already opened, by id. They are looked up before the path is built, so a store held
    // here goes on answering from its old folder if `library_root` is changed later.
    std::map<std::string, std::shared_ptr<RowStore>, std::less<>> library_stores;
    std::vector<std::string> rotated;
    std::optional<Error> rotate_fails;
    std::vector<roles::Member> told_members;
    std::optional<std::set<std::string, std::less<>>> quiet;
    std::vector<store::Op> forwarded;

    Result<void> apply_roster(std::string_view address) override {
        rosters_applied.emplace_back(address);
        return {};
    }
    Result<void> note_refused(std::string_view address, std::string_view peer, std::string_view table,
                              std::uint64_t rows) override {
        refused_notes.emplace_back(address, peer, table, rows);
        return {};
    }
    Result<std::filesystem::path> library_folder() override {
        if (!library_root) return DaemonLink::library_folder();
        return *library_root;
    }
    // Opens a real store on the first request for an id and hands out the same `RowStore`
    // afterwards, so all callers see each other's rows. With root `/tmp/lib` and id `a` the file
    // is `/tmp/lib/a/data/store.jsonl`.
    Result<std::shared_ptr<RowStore>> library_store(std::string_view id) override {
        if (!library_root) return DaemonLink::library_store(id);
        auto found = library_stores.find(id);
        if (found != library_stores.end()) return found->second;
        const auto folder = *library_root / std::string(id) / "data";
        // Makes the missing parents too and is content when the folder is already there. A failure
        // here throws instead of coming back as a `Result`.
        std::filesystem::create_directories(folder);
        auto opened = store::Store::open(folder / "store.jsonl", "door");
        // The store's own error type is turned into the link's `Error`. Nothing has been added to
        // the map yet, so the next request for this id tries to open the file again.
        if (!opened) return std::unexpected(opened.error().to_error());
        auto held = std::make_shared<RowStore>(std::move(*opened));
        library_stores.emplace(std::string(id), held);
        return held;
    }
    // Noted first, then refused if `rotate_fails` is set, so `rotated` counts attempts and not
    // successes.
    Result<void> rotate(std::string_view address) override {
        rotated.emplace_back(address);
        if (rotate_fails) return std::unexpected(*rotate_fails);
        return {};
    }
    Result<void> tell_member(std::string_view, const roles::Member& member) override {
        told_members.push_back(member);
        return {};
    }
    // A planted empty set is an answer, namely that no chat is quiet; an unset one leaves the
    // question to the base link.
    Result<std::set<std::string, std::less<>>> quiet_chats() override {
        if (!quiet) return DaemonLink::quiet_chats();
        return *quiet;
    }
    // Keeps a copy of the whole op, so a test can inspect it after the caller's own is gone. The
    // first argument is not kept.
    Result<void> forward_push(std::string_view, const store::Op& op) override {
        forwarded.push_back(op);
        return {};
    }
    // Sync levels: the mark given (none: the base link's answer), and each question as
    // (address, with the own stores).
    std::optional<std::string> level;
    std::vector<std::pair<std::string, bool>> level_asked;
    // The question is noted whether or not `level` is set. The folder is left out of the note and
    // is used just for the base link's answer.
    Result<std::string> level_mark(std::string_view address, const std::filesystem::path& folder, bool own) override {
        level_asked.emplace_back(address, own);
        if (!level) return DaemonLink::level_mark(address, folder, own);
        return *level;
    }

    // Device claims and owner requests: each call is noted; a field a test
    // sets answers, unset the base link's answers.
    std::vector<DeviceClaim> claims;
    std::optional<Result<ordered_json>> claim_answer;
    std::optional<bool> device_of_other;
    std::vector<OwnerAsk> owner_asks;
    std::optional<OwnerAnswer> owner_answer;
    std::map<std::string, FrameFacts, std::less<>> frames;  // by run id
    std::map<std::string, Error, std::less<>> frame_refusals;  // by run id, before `frames`
    // Empty until `frame_facts` is first called and overwritten on each call after that, so a test
    // can tell "never asked" from "asked with false".
    std::optional<bool> facts_home;                            // as the last frame_facts was told
    std::optional<bool> remote;
    // Two layers, as with `record_key`. A test that has a shipped folder assigns a full
    // `std::optional<std::filesystem::path>`; an empty one of that type plants the answer that
    // there is none.
    std::optional<std::optional<std::filesystem::path>> shipped;
    std::set<std::pair<std::string, std::string>> granted;  // (key, use id)

    Result<ordered_json> device_claim(const DeviceClaim& claim) override {
        claims.push_back(claim);
        if (!claim_answer) return DaemonLink::device_claim(claim);
        return *claim_answer;
    }
    // Taps: what a tap answers (none: the base link's answer), each tap asked as
    // (device, lapsed), and what noting a restart answers.
    std::optional<Result<ordered_json>> tap_answer;
    std::vector<std::pair<std::string, bool>> taps;
    std::optional<Result<void>> restart_noted;
    std::vector<std::string> restarts;
    // The pair (device, lapsed) is noted before the answer is chosen, so taps the base link
    // answers are counted too.
    Result<ordered_json> tap(std::string_view device, bool lapsed) override {
        taps.emplace_back(device, lapsed);
        if (!tap_answer) return DaemonLink::tap(device, lapsed);
        return *tap_answer;
    }
    Result<void> note_restarting(std::string_view device) override {
        restarts.emplace_back(device);
        if (!restart_noted) return DaemonLink::note_restarting(device);
        return *restart_noted;
    }
    Result<bool> is_device() override {
        if (!device_of_other) return DaemonLink::is_device();
        return *device_of_other;
    }
    // ROOM and MEMBER: the link handed (each ask's `remote` noted), and the
    // spaces the person is in; unset, the answers of a door on its own.
    std::optional<std::string> room_url;
    std::vector<bool> room_remote;
    std::optional<std::set<std::string, std::less<>>> member_of;
    // The parameter hides the field `remote` inside this method: `room_remote` notes what the
    // caller passed, which has nothing to do with what `remote_room` answers.
    Result<std::string> room_link(bool remote) override {
        room_remote.push_back(remote);
        if (!room_url) return DaemonLink::room_link(remote);
        return *room_url;
    }
    // Once `member_of` is set it decides alone: an address missing from it gives a successful
    // `false`, and an empty set means the person is in no space.
    Result<bool> is_in(std::string_view address) override {
        if (!member_of) return DaemonLink::is_in(address);
        return member_of->contains(address);
    }
    // Notes just those owner requests that get as far as the link. The relayed visitor's test
    // counts on this: the direct request makes the list one long, and the one refused through the
    // relay leaves it at one.
    Result<OwnerAnswer> through(const OwnerAsk& ask) override {
        owner_asks.push_back(ask);
        if (!owner_answer) return DaemonLink::through(ask);
        return *owner_answer;
    }
    // The order decides when a run is planted twice: a refusal for the id wins over its facts, and
    // the base link is asked when neither map has it. With `run1` in both maps the answer is the
    // refusal, and `facts_home` is noted even then.
    Result<FrameFacts> frame_facts(const FrameRun& run, bool home) override {
        facts_home = home;
        if (auto refused = frame_refusals.find(run.id); refused != frame_refusals.end())
            return std::unexpected(refused->second);
        auto found = frames.find(run.id);
        if (found == frames.end()) return DaemonLink::frame_facts(run, home);
        return found->second;
    }
    Result<bool> remote_room() override {
        if (!remote) return DaemonLink::remote_room();
        return *remote;
    }
    Result<std::optional<std::filesystem::path>> shipped_root() override {
        if (!shipped) return DaemonLink::shipped_root();
        return *shipped;
    }
    // Name and use id must both match one planted pair; a key granted for one use is not granted
    // for another. There is no way to the base link, so an empty set grants nothing.
    bool key_granted(std::string_view name, std::string_view use_id) override {
        return granted.contains({std::string(name), std::string(use_id)});
    }
    // The chooser, entries and moves: recorded; a field a test sets answers.
    bool chooser_on = false;
    std::map<std::string, ordered_json, std::less<>> pick_states;
    std::vector<std::pair<std::string, std::string>> picks_asked;  // (title, mode)
    std::optional<Error> pick_refusal;
    std::vector<std::string> linked_in, copied_in;
    // Shared by `link_in`, `copy_in` and `relink`, and looked at before they note anything. Their
    // lists therefore hold just the entries that succeeded, unlike `picks_asked` or `rotated`,
    // which keep refused calls as well.
    std::optional<Error> entry_fails;
    std::vector<std::pair<std::string, std::string>> relinked;
    std::vector<std::tuple<std::string, std::string, std::string>> moves;
    std::optional<Result<json>> move_answer;
    bool chooser_shown() override { return chooser_on; }
    // Each pick that is not refused gets the same id, `pick-1`, so the state a test wants the door
    // to find goes under that key in `pick_states`. Two picks in one test share that state.
    Result<std::string> ask_pick(std::string title, std::string_view mode) override {
        picks_asked.emplace_back(std::move(title), mode);
        if (pick_refusal) return std::unexpected(*pick_refusal);
        return std::string("pick-1");
    }
    // An id with no planted state answers `{"state":"gone"}`, and that goes for `pick-1` too until
    // the test plants something for it.
    ordered_json pick_state(std::string_view id) override {
        auto found = pick_states.find(id);
        return found == pick_states.end() ? ordered_json{{"state", "gone"}} : found->second;
    }
    // The entry takes the given name, or else the whole path and not its last part: `/tmp/a.txt`
    // without a name gives `/tmp/a.txt`. `copy_in` names its entry the same way.
    Result<std::string> link_in(std::string_view, std::string_view path, const std::optional<std::string>& name) override {
        if (entry_fails) return std::unexpected(*entry_fails);
        linked_in.emplace_back(path);
        return name.value_or(std::string(path));
    }
    Result<std::string> copy_in(std::string_view, std::string_view path, const std::optional<std::string>& name) override {
        if (entry_fails) return std::unexpected(*entry_fails);
        copied_in.emplace_back(path);
        return name.value_or(std::string(path));
    }
    Result<void> relink(std::string_view, std::string_view name, std::string_view path) override {
        if (entry_fails) return std::unexpected(*entry_fails);
        relinked.emplace_back(name, path);
        return {};
    }
    // Entries in `moves` are (from, to, writer) and are added before the answer is chosen, so a
    // move that fails is listed too.
    Result<json> move_path(std::string_view, std::string_view from, std::string_view to,
                           std::string_view writer) override {
        moves.emplace_back(from, to, writer);
        if (!move_answer) return DaemonLink::move_path("", from, to, writer);
        return *move_answer;
    }
    // The space view and running a folder: a field a test sets answers;
    // unset, the base link's answer.
    std::map<std::string, std::string, std::less<>> device_names;
    bool every_space_on_demand = false;
    std::map<std::string, ordered_json, std::less<>> shown_cards;
    std::optional<std::set<std::string, std::less<>>> code_gone_ids;
    std::optional<json> hosting;
    std::optional<json> links_view;
    std::optional<std::vector<std::string>> waits;
    std::optional<bool> requests;
    std::optional<json> asking;
    // A function instead of a fixed answer, so a test can decide by path and flags. An empty
    // `std::function` tests as false, which is how `run_folder` knows to ask the base link. Calls
    // are not listed anywhere; the function has to note what it wants kept.
    std::function<Result<void>(std::string_view path, bool frame, bool yes)> on_run;
    // JOIN.ASK: each call as "<form> <address> <caller> <asker> <role> <peer> <body>"; unset, the base link's answer.
    std::function<Result<JoinTaken>(const JoinAsk&)> on_join;
    std::vector<std::string> joins_asked;
    // LIVE.OPEN, LIVE.KEEP, LIVE.CLOSE: each call as "<verb> <address or id> <body>"; unset, the base link's answer.
    std::function<Result<LiveTaken>(std::string_view verb)> on_live;
    std::vector<std::string> lives_asked;
    // The snapshot verbs: each call said as "<what> <words>", answered by
    // `on_snapshot` (none: the base link's answer).
    std::function<Result<SnapshotTaken>(std::string_view what)> on_snapshot;
    std::vector<std::string> snapshots_asked;

    std::optional<std::string> device_named(std::string_view device) override {
        auto found = device_names.find(device);
        if (found == device_names.end()) return std::nullopt;
        return found->second;
    }
    bool on_demand_device() override { return every_space_on_demand; }
    std::optional<ordered_json> card_shown(std::string_view, std::string_view did) override {
        auto found = shown_cards.find(did);
        if (found == shown_cards.end()) return std::nullopt;
        return found->second;
    }
    // Decides by the session's id alone; the folder matters just for the base link's answer. An id
    // outside the planted set means its code is still there.
    Result<bool> code_gone(const std::filesystem::path& folder, const space::Session& session) override {
        if (!code_gone_ids) return DaemonLink::code_gone(folder, session);
        return code_gone_ids->contains(session.id);
    }
    Result<json> hosting_view(const store::Store& rows, std::uint64_t now_s) override {
        if (!hosting) return DaemonLink::hosting_view(rows, now_s);
        return *hosting;
    }
    Result<json> published_links(std::string_view address, const space::Space& record,
                                 const space::Published& published, const std::optional<space::RecordKey>& key,
                                 const std::vector<space::SessionRow>& sessions) override {
        if (!links_view) return DaemonLink::published_links(address, record, published, key, sessions);
        return *links_view;
    }
    Result<std::vector<std::string>> waits_for_owner(std::string_view address) override {
        if (!waits) return DaemonLink::waits_for_owner(address);
        return *waits;
    }
    Result<bool> requests_on(std::string_view address) override {
        if (!requests) return DaemonLink::requests_on(address);
        return *requests;
    }
    Result<json> asks(std::string_view address) override {
        if (!asking) return DaemonLink::asks(address);
        return *asking;
    }
    // Without `on_join` the call goes to the base link and leaves no entry, so an empty
    // `joins_asked` shows that no planted answer was used, not that nothing was asked.
    Result<JoinTaken> join_ask(const JoinAsk& ask) override {
        if (!on_join) return DaemonLink::join_ask(ask);
        // Indexed by the numeric value of `ask.form`, so the words must stand in the order of that
        // enum and cover all of its values: value 0 reads `ask` and value 5 reads `decline`. A
        // form added or moved there needs the same change here, or the index names the wrong word
        // or runs past the end.
        static constexpr const char* k_forms[] = {"ask", "state", "on", "off", "accept", "decline"};
        joins_asked.push_back(std::string(k_forms[static_cast<int>(ask.form)]) + " " + std::string(ask.address) +
                              " " + std::string(ask.caller) + " " + std::string(ask.asker) + " " +
                              roles::to_string(ask.role) + " " + std::string(ask.peer) + " " + std::string(ask.body));
        return on_join(ask);
    }
    // The three live calls share `on_live`, which is given just the verb; the address or id and
    // the body are to be read from `lives_asked`. As with joins, nothing is noted while `on_live`
    // is unset.
    Result<LiveTaken> live_open(std::string_view address, std::string_view body) override {
        if (!on_live) return DaemonLink::live_open(address, body);
        lives_asked.push_back("open " + std::string(address) + " " + std::string(body));
        return on_live("open");
    }
    Result<LiveTaken> live_keep(std::string_view id) override {
        if (!on_live) return DaemonLink::live_keep(id);
        lives_asked.push_back("keep " + std::string(id));
        return on_live("keep");
    }
    Result<LiveTaken> live_close(std::string_view id) override {
        if (!on_live) return DaemonLink::live_close(id);
        lives_asked.push_back("close " + std::string(id));
        return on_live("close");
    }
    // The shared tail of the snapshot calls, not itself part of the link. Callers check
    // `on_snapshot` first, since calling an empty `std::function` throws `std::bad_function_call`.
    // The text is stored before the function runs, so the function already finds its own call at
    // the end of `snapshots_asked`.
    Result<SnapshotTaken> snapshot_call(std::string said, std::string_view what) {
        snapshots_asked.push_back(std::move(said));
        return on_snapshot(what);
    }
    Result<SnapshotTaken> snapshots_of(std::string_view address) override {
        if (!on_snapshot) return DaemonLink::snapshots_of(address);
        return snapshot_call("list " + std::string(address), "list");
    }
    Result<SnapshotTaken> snapshot_take(std::string_view address, std::string_view label) override {
        if (!on_snapshot) return DaemonLink::snapshot_take(address, label);
        return snapshot_call("take " + std::string(address) + " " + std::string(label), "take");
    }
    Result<SnapshotTaken> snapshot_drop(std::string_view address, std::string_view id) override {
        if (!on_snapshot) return DaemonLink::snapshot_drop(address, id);
        return snapshot_call("drop " + std::string(address) + " " + std::string(id), "drop");
    }
    // The flag shows in the note alone, as `folder space docs` or `file space a.txt`;
    // `on_snapshot` is told `versions` for both.
    Result<SnapshotTaken> snapshot_versions(std::string_view address, std::string_view path, bool folder) override {
        if (!on_snapshot) return DaemonLink::snapshot_versions(address, path, folder);
        return snapshot_call(std::string(folder ? "folder " : "file ") + std::string(address) + " " + std::string(path),
                             "versions");
    }
    Result<SnapshotTaken> snapshot_restore(std::string_view address, std::string_view id,
                                           const std::vector<std::string>& paths) override {
        if (!on_snapshot) return DaemonLink::snapshot_restore(address, id, paths);
        std::string said = "restore " + std::string(address) + " " + std::string(id);
        // Brackets mark where each path ends, as paths may hold spaces: `a b` and `c` give
        // `restore space 3 [a b] [c]`. An empty list leaves the line at the id.
        for (const auto& path : paths) said += " [" + path + "]";
        return snapshot_call(std::move(said), "restore");
    }
    Result<void> run_folder(std::string_view address, std::string_view path, bool frame, bool yes) override {
        if (!on_run) return DaemonLink::run_folder(address, path, frame, yes);
        return on_run(path, frame, yes);
    }

    // A frame's own requests: recorded; a field a test sets answers, unset
    // the base link's answers.
    std::vector<FrameAsk> frame_asks;
    // Inside the `Result` the answer may itself be empty, so a test can plant an error, a success
    // without a `FrameAnswer`, or a full one; leaving the field unset asks the base link.
    std::optional<Result<std::optional<FrameAnswer>>> frame_answer;
    std::vector<std::string> opened_sessions;
    bool counts_kept = false;
    std::vector<std::string> dropped_sessions;
    std::function<Result<void>(std::string_view id)> on_drop;
    // Each pointing asked for, (session, path); answered by `on_point`.
    std::vector<std::pair<std::string, std::optional<std::string>>> pointed;
    std::function<Result<void>(std::string_view id, const std::optional<std::string>& path)> on_point;

    Result<std::optional<FrameAnswer>> frame_request(const FrameAsk& ask) override {
        frame_asks.push_back(ask);
        if (!frame_answer) return DaemonLink::frame_request(ask);
        return *frame_answer;
    }
    // The session is noted either way; `counts_kept` just picks between plain success and the base
    // link's answer.
    Result<void> note_open(std::string_view address, std::string_view session) override {
        opened_sessions.emplace_back(session);
        if (!counts_kept) return DaemonLink::note_open(address, session);
        return {};
    }
    Result<void> drop_session(std::string_view address, std::string_view session) override {
        dropped_sessions.emplace_back(session);
        if (!on_drop) return DaemonLink::drop_session(address, session);
        return on_drop(session);
    }
    // Noted before `on_point` is consulted. An absent path is kept as an empty optional, so a test
    // can tell it from a path that is an empty string.
    Result<void> set_session_open(std::string_view address, std::string_view session,
                                  const std::optional<std::string>& path) override {
        pointed.emplace_back(std::string(session), path);
        if (!on_point) return DaemonLink::set_session_open(address, session, path);
        return on_point(session, path);
    }

    // Invitations at the home: each call noted in `invites_asked`; a
    // planted answer answers, else the base link's answer.
    std::vector<std::string> invites_asked;
    std::optional<Result<json>> minted;
    std::optional<Result<std::optional<json>>> live_view;
    std::optional<Result<json>> live_redeemed;
    std::optional<Result<std::optional<json>>> kept_view;
    std::optional<Result<bool>> spent;
    std::optional<Result<bool>> blocked;
    std::optional<Result<json>> redeemed;
    Result<json> mint_invite(std::string_view address, roles::Role role) override {
        invites_asked.push_back("NEW " + std::string(address) + " " + roles::to_string(role));
        return minted ? *minted : DaemonLink::mint_invite(address, role);
    }
    // Answers from `live_view`, while `peek_invite` answers from `kept_view`: planting one leaves
    // the other call with the base link.
    Result<std::optional<json>> live_peek(std::string_view code) override {
        invites_asked.push_back("LIVE " + std::string(code));
        return live_view ? *live_view : DaemonLink::live_peek(code);
    }
    Result<json> live_redeem(std::string_view code, std::string_view caller, std::string_view card) override {
        invites_asked.push_back("LIVE.REDEEM " + std::string(code) + " " + std::string(caller) + " " + std::string(card));
        return live_redeemed ? *live_redeemed : DaemonLink::live_redeem(code, caller, card);
    }
    Result<std::optional<json>> peek_invite(std::string_view code) override {
        invites_asked.push_back("PEEK " + std::string(code));
        return kept_view ? *kept_view : DaemonLink::peek_invite(code);
    }
    Result<bool> invite_spent(std::string_view code) override {
        invites_asked.push_back("SPENT " + std::string(code));
        return spent ? *spent : DaemonLink::invite_spent(code);
    }
    Result<bool> blocks(std::string_view did) override {
        invites_asked.push_back("BLOCKED " + std::string(did));
        return blocked ? *blocked : DaemonLink::blocks(did);
    }
    // Redeeming does not touch `spent`: a test that wants the code to count as used afterwards
    // sets that field itself.
    Result<json> redeem_invite(std::string_view code, std::string_view caller, std::string_view card) override {
        invites_asked.push_back("REDEEM " + std::string(code) + " " + std::string(caller) + " " + std::string(card));
        return redeemed ? *redeemed : DaemonLink::redeem_invite(code, caller, card);
    }

    // ---- invitations left at the home ----
    std::optional<Result<std::optional<std::string>>> leave_refused;
    std::optional<Result<std::string>> left_kept;
    std::optional<Result<json>> offer_accepted;
    // The body is noted as compact JSON on one line, without spaces between its parts, so an
    // expected entry has to be written that way: `MAY did:dht:a {"code":"x"}`.
    Result<std::optional<std::string>> may_leave(std::string_view sender, const json& body) override {
        invites_asked.push_back("MAY " + std::string(sender) + " " + body.dump());
        return leave_refused ? *leave_refused : DaemonLink::may_leave(sender, body);
    }
    // Does not consult `leave_refused`: the question and the keeping are answered on their own,
    // and the list shows whether `MAY` came before `KEEP`.
    Result<std::string> take_left_invitation(std::string_view sender, const json& body) override {
        invites_asked.push_back("KEEP " + std::string(sender) + " " + body.dump());
        return left_kept ? *left_kept : DaemonLink::take_left_invitation(sender, body);
    }
    Result<json> accept_offer(std::string_view caller, std::string_view code) override {
        invites_asked.push_back("ACCEPT " + std::string(caller) + " " + std::string(code));
        return offer_accepted ? *offer_accepted : DaemonLink::accept_offer(caller, code);
    }
    // ---- end of invitations left at the home ----

    // ---- invitations taken by the person ----
    std::optional<Result<json>> taken;
    std::optional<Result<std::optional<json>>> remembered_take;
    // Taking leaves `remembered_take` as it was, so a test of a link taken a second time plants
    // what `taken_invite` should recall. Note that this call gets the whole link and that one just
    // the code.
    Result<json> take_invite(std::string_view link) override {
        invites_asked.push_back("TAKE " + std::string(link));
        return taken ? *taken : DaemonLink::take_invite(link);
    }
    Result<std::optional<json>> taken_invite(std::string_view code) override {
        invites_asked.push_back("TAKEN " + std::string(code));
        return remembered_take ? *remembered_take : DaemonLink::taken_invite(code);
    }
    // ---- end of invitations taken by the person ----
};

}  // namespace tarnwick::door::testing
