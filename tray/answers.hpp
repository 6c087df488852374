#pragma once
// Readers of the daemons' owner-API answers that the tray acts on: the
// waiting claim, a pick request, a profile request, the events counter
// and the notices. Each
// takes the body as outside bytes: anything that is not JSON, lacks a
// member or has one of the wrong type reads as the table of each says,
// never as a failure that stops the tray.
//
// Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::tray {

struct SpaceAsk {
    std::string name;
    std::string tier;
    bool operator==(const SpaceAsk&) const = default;
};

// The claim waiting for the current profile's person.
struct PendingClaim {
    std::string did;
    std::string mark;
    std::optional<std::string> agent;
    std::optional<std::string> looks_like;
    std::optional<SpaceAsk> ask;  // only when both are texts
    bool tap = false;
    bool daemon = false;
    bool shared_only = false;
    bool operator==(const PendingClaim&) const = default;
};
// None unless the body is JSON whose `did` and `mark` are texts.
std::optional<PendingClaim> read_claim(std::string_view body);

struct PickRequest {
    std::string id;            // empty when missing or not a text
    std::string title;         // empty when missing or not a text
    std::string mode = "files";  // "files" when missing or not a text
    bool operator==(const PickRequest&) const = default;
};
// None unless the body is a JSON object.
std::optional<PickRequest> read_pick(std::string_view body);

// What a daemon asks the tray to do with its profiles and updates; only
// the value true counts for a flag.
struct ProfileRequest {
    bool install = false;
    bool check = false;
    bool discard = false;
    std::optional<std::string> name;
    bool rename = false;
    bool operator==(const ProfileRequest&) const = default;
};
// Not JSON, null or not an object: no request.
ProfileRequest read_profile_request(std::string_view body);

// The change counter `seq` of an events answer, as an unsigned number.
std::optional<std::uint64_t> events_seq(std::string_view body);

// The `text` of each element that has a text one, in order; not a JSON
// array: none.
std::vector<std::string> read_notices(std::string_view body);

}  // namespace tarnwick::tray
