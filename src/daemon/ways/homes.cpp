/*
 * Finds the doors of another person's home and carries one request to them. A DID leads through
 * the person's packet to a home link, then to the frame record behind that link, whose executors
 * give the ways; a caller that holds a link starts from there. The ways go to `ask_over`, which
 * works through closures that `steps_of` binds to the daemon, its signer and its sign-in cache.
 * Two caches of the daemon hold state between calls: `home_doors` for resolved homes and
 * `sign_ins` for sessions.
 */
#include "daemon/ways/homes.hpp"

#include <memory>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/door_here.hpp"
#include "daemon/reach/reach.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/tap.hpp"
#include "model/door_rules.hpp"
#include "peer/envelope.hpp"
#include "peer/locators.hpp"
#include "peer/reach.hpp"
#include "peer/verbs.hpp"
#include "substrate/delegation.hpp"
#include "substrate/person_record.hpp"
#include "substrate/publisher.hpp"
#include "substrate/relay.hpp"

namespace tarnwick::daemon {
namespace {

// This device's LAN address as the ways rank near hosts: the one kept, else
// the one found now.
std::optional<std::string> here_of(Daemon& d) {
    if (auto kept = d.lan_address()) return kept;
    return lan_ip();
}

// The two stay together because callers need both: the record gives the ways, the link gives the
// address and the door key to use on them.
struct LinkRecord {
    hail::FrameRecord record;
    boot::HomeLink link;
};

// The record behind a link: the first a relay gives that opens under the
// link's record key (or plain, for a record that is not sealed).
Result<LinkRecord> record_behind(const std::vector<std::string>& relays, std::string_view link) {
    boot::HomeLink home = TRY(boot::read_home_link(link));
    for (const auto& relay : relays) {
        auto packet = hail::relay::resolve(relay, home.address);
        if (!packet) continue;
        auto opened = packet->open(&home.record_key);
        // Plain opening is tried for NotSealed alone. A sealed record that fails under the link's
        // key is skipped, and the next relay may still give one that opens.
        if (!opened && opened.error().kind == hail::RecordError::NotSealed) opened = packet->open(nullptr);
        if (!opened) continue;
        return LinkRecord{std::move(*opened), std::move(home)};
    }
    return fail(ErrorKind::unavailable, "no relay had a record for " + home.address);
}

// The closures hold `d` by reference, so the caller must keep the daemon alive for as long as it
// uses the steps.
AskSteps steps_of(Daemon& d, const std::string& address, const hail::CapabilityKey& key) {
    const Signer who = signer(d);
    auto peer_signer = std::make_shared<const peer::Signer>(peer::Signer{who.did, who.delegation, who.key});
    AskSteps steps;
    steps.reach = [&d, address, key, peer_signer](const std::vector<std::string>& ways)
        -> peer::PeerResult<std::pair<std::string, std::string>> {
        auto reached = peer::reach(ways, address, {key}, peer_signer, daemon_link(d));
        if (!reached) return std::unexpected(std::move(reached.error()));
        // The list above has one key, so index 0 is `key`, the same one `kept` looks up by.
        // Keeping must come before the return below, which moves the way and the token out of
        // `reached`.
        if (reached->key_index == 0)
            d.caches().sign_ins.keep(address, reached->way, peer_signer->did, reached->hello, key);
        return std::pair<std::string, std::string>{std::move(reached->way), std::move(reached->hello.token)};
    };
    steps.send = [address, key](const std::string& way, const std::string& line, std::string_view body) {
        return peer::envelope(way, address, key, line, body);
    };
    steps.kept = [&d, address, key, did = who.did](const std::vector<std::string>& ways)
        -> std::optional<std::pair<std::string, std::string>> {
        // The first way of the device with a kept sign-in is used, and it is returned with the
        // token because sign-ins are stored per way.
        for (const auto& way : ways)
            if (auto hello = d.caches().sign_ins.find(address, way, did, key))
                return std::pair<std::string, std::string>{way, std::move(hello->token)};
        return std::nullopt;
    };
    steps.forget = [&d, address, did = who.did](const std::string& way) { d.caches().sign_ins.forget(address, way, did); };
    return steps;
}

// What one device answered: an answer that ends the ask, or a 503 whose
// words are the note for the next device.
struct DeviceAnswer {
    // Empty means go on to the next device. An error in here is an end too: a 403 gives a
    // forbidden result, not an empty optional.
    std::optional<Result<std::string>> ends;
    std::string note;
};

DeviceAnswer answer_of(const peer::Reply& reply) {
    if (reply.status == 503) return {std::nullopt, body_text(reply.body)};
    return {ask_answer(reply.status, reply.body), {}};
}

}  // namespace

Result<hail::SignedPacket> person_packet_from(const std::vector<std::string>& relays, std::string_view did) {
    const auto split = hail::person::split_did(did);
    if (!split) return fail(ErrorKind::invalid, "not a did:dht DID: " + std::string(did));
    // The first valid record wins: relays are not compared by sequence.
    for (const auto& relay : relays) {
        auto packet = hail::relay::resolve(relay, split->user);
        if (!packet) continue;
        // A packet that does not open is passed over like a missing one, so a bad copy at one
        // relay does not hide a good one at the next.
        if (!packet->open_person()) continue;
        return std::move(*packet);
    }
    return fail(ErrorKind::not_found, "no record for " + std::string(did) + " on any relay");
}

Result<hail::SignedPacket> person_packet_of(Daemon& d, std::string_view did) {
    const std::vector<std::string> relays = d.publisher().relays();
    return person_packet_from(relays, did);
}

Result<hail::PersonRecord> person_record_of(Daemon& d, std::string_view did) {
    const hail::SignedPacket packet = TRY(person_packet_of(d, did));
    auto person = packet.open_person();
    if (!person) return fail(ErrorKind::invalid, std::string(did) + "'s record: " + person.error().message());
    return std::move(*person);
}

Result<HomeDoors> home_doors_of(Daemon& d, std::string_view did) {
    const std::string key(did);
    // A hit returns before the open test below, so a home that closes meanwhile keeps its doors
    // here until the entry lapses.
    if (auto kept = d.caches().home_doors.get(key)) return std::move(*kept);

    const hail::SignedPacket packet = TRY(person_packet_of(d, did));
    const std::optional<std::string> link = TRY(home_link_in(did, packet));
    if (!link) return fail(ErrorKind::not_found, "no home");
    const std::vector<std::string> relays = d.publisher().relays();
    LinkRecord found = TRY(record_behind(relays, *link));
    // The clock gives milliseconds and the record holds seconds: 5,000,999 ms becomes 5,000 s.
    if (!home_open(found.record, d.env().now_ms() / 1000)) return fail(ErrorKind::unavailable, "their home is closed");

    // Executors that name only a device are filled in from that device's
    // own record, as the tap does, so both find the same doors.
    const hail::FrameRecord filled = peer::with_devices(std::move(found.record), relays);
    // `found.record` has been moved from by now; `found.link` is untouched and still gives the
    // address and the key.
    HomeDoors doors{home_ways(filled, found.link.address, here_of(d)), found.link.address, found.link.door_key};
    d.caches().home_doors.put(key, doors);
    return doors;
}

Result<LinkedRecord> record_of_link(Daemon& d, std::string_view link) {
    const std::vector<std::string> relays = d.publisher().relays();
    LinkRecord found = TRY(record_behind(relays, link));
    return LinkedRecord{std::move(found.record), std::move(found.link.address), found.link.door_key};
}

Result<HomeDoors> door_of_link(Daemon& d, std::string_view link) {
    // Reading the link first gives the address and key for the result, and a link that does not
    // read fails before the relays are involved.
    const boot::HomeLink home = TRY(boot::read_home_link(link));
    const std::vector<std::string> relays = d.publisher().relays();
    std::vector<std::string> ways = TRY(boot::doors_of_link(link, relays, here_of(d)));
    return HomeDoors{std::move(ways), home.address, home.door_key};
}

// `note` carries the latest failure from device to device. If the first answers 503 "busy" and the
// second 200, the result is the second's body; if the second cannot be reached, the final error
// carries the second's message and "busy" is lost.
Result<std::string> ask_over(const AskSteps& steps, const std::vector<std::string>& ways, const std::string& line,
                             std::string_view body, bool sign_in, std::optional<std::string>* answered) {
    // `answered` is written just before an answer is returned. On other exits it keeps what the
    // caller had in it.
    const auto ended = [&](const std::string& way) {
        if (answered) *answered = way;
    };
    // This text survives to the final error when `ways` is empty.
    std::string note = "its record names no door";
    if (sign_in) {
        // Grouping makes several ways to one device share one sign-in, instead of signing in once
        // per way.
        for (const auto& device : peer::by_device(ways)) {
            if (auto kept = steps.kept ? steps.kept(device) : std::nullopt) {
                // The token is the door's text: it goes on the line only as one word.
                std::optional<peer::PeerResult<peer::Reply>> reply;
                // A kept token that is not one word leaves `reply` empty: nothing is sent, and the
                // code falls through to forgetting it and signing in afresh.
                if (peer::line_word(kept->second, "a session token"))
                    reply = steps.send(kept->first, line + " s:" + kept->second, body);
                // The three tests are: something was sent, an answer came back, and the answer
                // does not reject the session.
                if (reply && *reply && !token_refused(line, **reply)) {
                    DeviceAnswer got = answer_of(**reply);
                    if (got.ends) {
                        ended(kept->first);
                        return std::move(*got.ends);
                    }
                    // A 503 says nothing against the session, so it stays kept while the ask moves
                    // on.
                    note = std::move(got.note);
                    continue;
                }
                // Forgetting comes before `reach`, which may store a new sign-in under the same
                // way. The line is then sent again, so one device can receive it twice within one
                // ask.
                if (steps.forget) steps.forget(kept->first);
            }
            auto reached = steps.reach(device);
            if (!reached) {
                // This identity refused is refused at every device of theirs.
                if (reached.error().is(peer::PeerError::Kind::refused)) return std::unexpected(Error(reached.error()));
                note = reached.error().message();
                continue;
            }
            // A fresh token that fails the same check ends the ask, since there is no further
            // sign-in to fall back on.
            TRY(peer::line_word(reached->second, "a session token"));
            auto reply = steps.send(reached->first, line + " s:" + reached->second, body);
            // Once signed in, a send that fails ends the ask with its own error; later devices are
            // not tried.
            if (!reply) return std::unexpected(Error(reply.error()));
            DeviceAnswer got = answer_of(*reply);
            if (got.ends) {
                ended(reached->first);
                return std::move(*got.ends);
            }
            note = std::move(got.note);
        }
    } else {
        for (const auto& way : ways) {
            auto reply = steps.send(way, line, body);
            if (!reply) {
                note = reply.error().message();
                continue;
            }
            ended(way);
            // Here a 503 ends the ask as well, as unavailable, because the reply does not pass
            // through `answer_of`. A way that gives no reply is the one case that moves on.
            return ask_answer(reply->status, reply->body);
        }
    }
    return std::unexpected(Error(peer::PeerError::unreachable(note)));
}

bool token_refused(std::string_view line, const peer::Reply& reply) {
    if (reply.status == 401) return true;
    // "CHAT.PUT abc" gives "CHAT.PUT"; a line without a space is taken whole, since `substr`
    // accepts `npos` as its length.
    const std::string_view verb = line.substr(0, line.find(' '));
    const policy::Rule* rule = policy::rule_for(verb, "");
    // A verb that refuses everyone with the same empty answer (PRESENCE)
    // cannot tell a forgotten session apart from a refusal of the signer:
    // it is taken as forgotten, so that a contact's restarted door is
    // signed in to afresh, at the cost of one sign-in per true refusal.
    if (!rule || rule->who == policy::Who::anyone) return false;
    // Both must match exactly. The same status with other words is a real answer to the request,
    // and the session is kept.
    return reply.status == rule->status && reply.body == rule->message;
}

Result<std::string> ask_at_doors(Daemon& d, const std::vector<std::string>& ways, const std::string& address,
                                 const hail::CapabilityKey& key, const std::string& line, std::string_view body,
                                 bool sign_in, bool at_stop, std::optional<std::string>* answered) {
    const auto held = d.arc();  // the daemon outlives the ask
    if (!held || (d.stopping.load() && !at_stop)) return fail(ErrorKind::unavailable, "shut down");
    // The steps refer to `*held`, so `held` must stay in scope until `ask_over` returns.
    return ask_over(steps_of(*held, address, key), ways, line, body, sign_in, answered);
}

Result<std::string> ask_at_home(Daemon& d, const std::string& line, std::string_view link, std::string_view body,
                                std::optional<std::string>* answered) {
    const HomeDoors doors = TRY(door_of_link(d, link));
    // This runs after the link's doors were looked up, so a link to an own space that fails to
    // resolve gives that error instead.
    if (space(d, doors.address)) return fail(ErrorKind::conflict, "that is your own invitation");
    return ask_at_doors(d, doors.ways, doors.address, doors.key, line, body, true, false, answered);
}

}  // namespace tarnwick::daemon
