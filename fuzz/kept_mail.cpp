// Kept-mail rows as the person's other devices write them: counted at the
// door, opened with a fixed key, ranked and timed for the owner's views.

#include "daemon/mail/mail_reads.hpp"
#include "fuzz_util.hpp"
#include "record_keys.hpp"

namespace tarnwick::fuzz::target_kept_mail {

// Runs JSON input down two paths. The raw rows are counted and timed as they arrive, while opened
// copies are put through newest_first and then ranked. Input over 64 KiB gives -1, and text that
// does not parse ends the run with 0.
TARNWICK_FUZZ_TARGET(kept_mail) {
    using namespace tarnwick;
    using namespace tarnwick::daemon::mail;
    if (size > 64 * 1024) return -1;
    auto parsed = parse_json(fuzz::text_of(data, size));
    if (!parsed) return 0;
    std::vector<json> rows;
    // A lone value becomes one row, so numbers or strings also reach the calls below.
    if (parsed->is_array()) rows.assign(parsed->begin(), parsed->end());
    else rows.push_back(*parsed);
    const Dids book = {"did:dht:a"};
    fuzz::require(unread_outside(rows, book) <= rows.size(), "kept_mail: more counted than rows");
    (void)unread_from(rows, "did:dht:b");
    (void)kept(rows, "x");
    std::vector<json> opened;
    for (const json& row : rows) {
        // Even a row such as 5 has to come back as an object.
        json one = open_row(row, &tarnwick::fuzz::other_key(), 1'800'000'000);
        fuzz::require(one.is_object() && !one.contains("bytes"), "kept_mail: an opened row keeps its bytes");
        opened.push_back(std::move(one));
    }
    newest_first(opened);
    const auto list = ranked(opened, {"did:dht:b"}, book, {"did:dht:c"});
    fuzz::require(list.size() <= opened.size(), "kept_mail: the inbox grew");
    for (std::size_t i = 1; i < list.size(); ++i) {
        const auto order = [](const json& m) {
            const std::string rank = m["rank"].get<std::string>();
            return rank == "contact" ? 0 : rank == "follower" ? 1 : 2;
        };
        // Time counts only within one rank: contacts at 9, 9, 4 pass, 4 then 9 fails, yet an older
        // contact may precede a newer follower.
        fuzz::require(order(list[i - 1]) < order(list[i]) ||
                          (order(list[i - 1]) == order(list[i]) && secs_of(list[i - 1], "at") >= secs_of(list[i], "at")),
                      "kept_mail: the inbox out of order");
    }
    (void)waiting_times(rows, {"did:dht:b"});
    return 0;
}

}  // namespace tarnwick::fuzz::target_kept_mail
