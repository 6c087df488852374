// An outbox entry as a device of the person's reads it back, and what a
// mailbox answers a post and a status poll: a delivery and a follow-up run
// over them against scripted steps, and nothing they hold may crash them,
// land a state no table has, or splice a text into a URL.

#include <set>

#include "daemon/mail/outbox_steps.hpp"
#include "fuzz_util.hpp"

namespace tarnwick::fuzz::target_outbox_rows {

TARNWICK_FUZZ_TARGET(outbox_rows) {
    using namespace tarnwick;
    using namespace tarnwick::daemon::mail;
    if (size > 64 * 1024) return -1;
    const std::string text(fuzz::text_of(data, size));
    // The entry's JSON, then after a NUL the mailbox's answer body.
    const auto cut = text.find('\0');
    const std::string row = text.substr(0, cut);
    const std::string answer = cut == std::string::npos ? std::string() : text.substr(cut + 1);
    const std::uint16_t status = answer.empty() ? 200 : static_cast<std::uint8_t>(answer[0]) % 2 ? 200 : 507;

    const auto read = parse_json(row);
    if (!read) return 0;
    json stored = *read;
    (void)sendable(stored);
    (void)given_up(stored, 1'700'000'000);
    (void)give_up_why(stored);
    (void)sent_list({stored, stored});
    (void)status_state(status, answer);

    static const std::set<std::string, std::less<>> k_states = {"sending", "waiting", "mailbox", "delivered",
                                                                "picked_up", "expired", "undelivered"};
    const std::string id = stored.is_object() && stored.contains("id") && stored["id"].is_string()
                               ? stored["id"].get<std::string>()
                               : std::string();
    OutboxSteps s;
    s.now = [] { return std::uint64_t{1'700'000'000}; };
    s.read = [&](std::string_view) -> std::optional<json> { return stored; };
    s.edit = [&](std::string_view, const EntryChange& change) {
        if (!stored.is_object()) return;
        const json before = stored.contains("state") ? stored["state"] : json();
        change(stored);
        // An edit that sets a state sets one of the table's; others keep the stored one.
        const json& after = stored.contains("state") ? stored["state"] : json();
        fuzz::require(after == before || (after.is_string() && k_states.contains(after.get<std::string>())),
                      "outbox_rows: a state of no table");
    };
    s.entries = [&] { return std::vector<json>{stored}; };
    s.resolve = [](std::string_view) { return Recipient{true, true, std::nullopt, {"a:1", "m2"}, "cmVj"}; };
    s.leave = [](std::string_view, std::string_view) -> Result<std::string> { return std::string(); };
    s.target = [](std::string_view service) { return MailboxTarget{"http://" + std::string(service), {}}; };
    s.proof_body = [&](std::string_view) { return answer; };
    s.post = [&](std::string_view, const MailboxTarget&, const std::string& body) -> Result<MailboxAnswer> {
        fuzz::require(parse_json(body).has_value(), "outbox_rows: a post that is not JSON");
        return MailboxAnswer{status, answer};
    };
    s.poll = [&](std::string_view, const MailboxTarget& at) -> Result<MailboxAnswer> {
        fuzz::require(at.url.find("..") == std::string::npos || row.find("..") != std::string::npos,
                      "outbox_rows: a URL made of more than the entry held");
        return MailboxAnswer{status, answer};
    };
    s.drain = [] {};
    deliver_over(s, id);
    pass_over(s, 1'700'000'000, [&](std::string_view each) { deliver_over(s, each); });
    if (stored.is_object() && stored.contains("mirrors")) (void)to_compact(stored);
    return 0;
}

}  // namespace tarnwick::fuzz::target_outbox_rows
