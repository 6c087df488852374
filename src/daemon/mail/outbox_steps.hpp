#pragma once
// The sender's side of mail, apart from the daemon: the outbox entry as
// read, the attempt records and outcomes of one delivery, the status
// answers of mailboxes, the sent list, and the delivery, the follow-up of
// held mail and the outbox pass run over steps that the daemon (or a test)
// supplies. No disk, no network here: the fuzz targets read through these.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon::mail {

inline constexpr std::string_view k_outbox_prefix = "me/outbox/";
// An entry still sending or waiting this long after `at` is given up.
inline constexpr std::uint64_t k_give_up_secs = 864'000;

// What one entry needs to be sent: the recipient and the sealed bytes,
// both as stored and decoded. None when `bytes` is not a text or does not
// decode; `to` is empty when it is not a text.
struct Sendable {
    std::string to;
    std::string bytes_b64;
    std::string sealed;
};
std::optional<Sendable> sendable(const json& entry);
// "delivered", "picked_up", "expired" and "undelivered".
bool final_state(std::string_view state);

// The attempt record of a post that was answered, and of one that was not.
json attempt_answered(std::uint16_t status, std::string_view body, std::uint64_t now);
json attempt_unreached(std::string_view why, std::uint64_t now);
// The entry's state and `why` (none: removed) from the attempt records of
// the given services.
struct Outcome {
    std::string state;
    std::optional<std::string> why;
};
Outcome outcome_of(const json& mirrors, const std::vector<std::string>& services);
// The post's body: {mail, proof, record} in that order, compact; `proof`
// is null when its text is not JSON.
std::string post_body(std::string_view bytes_b64, std::string_view proof_text, std::string_view record_b64);
// The `state` text of a status answer that counts (200, a JSON object with
// a text `state`); none otherwise.
std::optional<std::string> status_state(std::uint16_t status, std::string_view body);
// "picked_up" when some answer is, "expired" when all are; none otherwise.
std::optional<std::string> settled_by(const std::vector<std::string>& answers);
// Whether a pass at `now` gives the entry up, and the `why` it then gets.
bool given_up(const json& entry, std::uint64_t now);
std::string give_up_why(const json& entry);
// The owner's list: `bytes` taken out, newest `at` first, stable.
std::vector<json> sent_list(std::vector<json> entries);
// Whether a mailbox's own id of a held mail may go into the status poll's
// path: one segment of unreserved characters, so that a mailbox's answer
// cannot lead the poll to another path.
inline constexpr std::size_t k_max_poll_id = 128;
bool pollable_id(std::string_view id);
// Whether a failure of asking a home means that no door of it answered.
bool no_door_answered(const Error& failure);

// ---- delivery over steps ----

// The recipient as resolved: whether a record was found, whether it read
// as a person record, and what of it a delivery needs.
struct Recipient {
    bool found = false;
    bool reads = false;
    std::optional<std::string> profile;
    std::vector<std::string> mailboxes;
    std::string record_b64;
};
// Where a mailbox's requests go: its base URL and, for a host name that
// was checked, the address it was checked at ("host:port:address"), so
// that the request cannot be sent elsewhere by a second lookup.
struct MailboxTarget {
    std::string url;
    std::vector<std::string> pinned;
};
struct MailboxAnswer {
    std::uint16_t status = 0;
    std::string body;
};
using EntryChange = std::function<void(json&)>;

struct OutboxSteps {
    std::function<std::uint64_t()> now;
    std::function<std::optional<json>(std::string_view id)> read;
    // One edit of the stored entry (`updated` and the notice are the step's).
    std::function<void(std::string_view id, const EntryChange& change)> edit;
    std::function<std::vector<json>()> entries;
    std::function<Recipient(std::string_view to)> resolve;
    // MAIL.LEAVE at the home the link names: the body on 200, else the failure.
    std::function<Result<std::string>(std::string_view link, std::string_view sealed)> leave;
    std::function<std::optional<MailboxTarget>(std::string_view service)> target;
    std::function<std::string(std::string_view service)> proof_body;
    std::function<Result<MailboxAnswer>(std::string_view service, const MailboxTarget& at, const std::string& body)>
        post;
    std::function<Result<MailboxAnswer>(std::string_view service, const MailboxTarget& at)> poll;
    std::function<void()> drain;
};

// One delivery of the entry with this id.
void deliver_over(const OutboxSteps& steps, std::string_view id);
// Asks the mailboxes that hold the entry (as read) whether it settled.
void follow_over(const OutboxSteps& steps, const json& entry);
// One outbox pass at `now`, then one drain. `deliver` runs one delivery
// (the daemon's keeps one per id at a time).
void pass_over(const OutboxSteps& steps, std::uint64_t now, const std::function<void(std::string_view id)>& deliver);

}  // namespace tarnwick::daemon::mail
