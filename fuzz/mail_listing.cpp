// What a mailbox answers its owner's listing: the ids taken from it, which
// are spliced into URLs, and its figures merged into the kept record.

#include <algorithm>

#include "daemon/mail/mail_reads.hpp"
#include "fuzz_util.hpp"

namespace tarnwick::fuzz::target_mail_listing {

// Reads the same bytes twice, once as a mailbox's listing and once as the kept record that listing
// is merged into. The record is then checked after two merges and again after its warnings are
// cleared. Input that gives no listing ends the run early.
TARNWICK_FUZZ_TARGET(mail_listing) {
    using namespace tarnwick;
    using namespace tarnwick::daemon::mail;
    if (size > 64 * 1024) return -1;
    const auto listing = read_listing(fuzz::text_of(data, size));
    if (!listing) return 0;
    for (const std::string& id : listing->ids) {
        fuzz::require(id.size() == k_held_id_length, "mail_listing: an id of another length");
        // The digit 0 fails here as well as capitals and punctuation.
        fuzz::require(std::ranges::all_of(id, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '1' && c <= '9'); }),
                      "mail_listing: an id with a character a URL may read");
    }
    json stats = stats_of(fuzz::text_of(data, size));
    fuzz::require(stats.is_object(), "mail_listing: the record is not an object");
    merge_listing(stats, "m1", listing->answer, 7);
    // The second merge meets an entry the first one wrote, and its time, 8, must replace 7.
    merge_listing(stats, "m1", listing->answer, 8);
    const json& member = stats["m1"];
    // A const nlohmann object cannot insert a missing key, so the merge must have written each
    // figure, if only as null.
    for (const char* figure : {"held", "cap", "per_sender", "keep_secs"})
        fuzz::require(member[figure].is_null() || member[figure].is_number(), "mail_listing: a figure kept as it came");
    fuzz::require(member["missed_full"].is_number_unsigned() && member["at"] == 8, "mail_listing: the counts");
    clear_warnings(stats);
    fuzz::require(!stats["m1"].contains("missed_full") && !stats["m1"].contains("full_since"),
                  "mail_listing: a warning left after the acknowledgement");
    (void)to_compact(stats);
    return 0;
}

}  // namespace tarnwick::fuzz::target_mail_listing
