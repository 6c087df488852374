// A mailbox slot as a person's record or the owner names it: its URL, the
// host its proofs name, whether it may be kept, and whether an address a
// stranger's slot resolves to is public.

#include "daemon/mail/mail_reads.hpp"
#include "fuzz_util.hpp"
#include "substrate/person_record.hpp"

namespace tarnwick::fuzz::target_mail_slots {

namespace {
const std::vector<std::string>& hosts() {
    static const std::vector<std::string> h = {"a.example", "b.example", "c.example", "d.example"};
    return h;
}
}  // namespace

TARNWICK_FUZZ_TARGET(mail_slots) {
    using namespace tarnwick::daemon::mail;
    if (size > 512) return -1;
    const std::string slot(fuzz::text_of(data, size));
    const auto url = mailbox_url_among(slot, hosts());
    const std::string host = slot_host_among(slot, hosts());
    if (const auto token = mirror_index(slot)) {
        fuzz::require(url == "https://" + hosts()[*token] && host == hosts()[*token], "mail_slots: a token's URL");
    } else {
        fuzz::require(host == slot, "mail_slots: a slot's host is the slot");
        fuzz::require(url.has_value() == !slot_host_part(slot).empty(), "mail_slots: a URL exactly with a host");
        if (url)
            fuzz::require(*url == "http://" + slot || *url == "https://" + slot, "mail_slots: the URL is the slot");
    }
    fuzz::require(slots_refusal({slot}).has_value() == (!url || slot.size() > hail::k_person_mailbox_bytes),
                  "mail_slots: kept exactly with a URL and room in the record");
    (void)public_ip(slot);
    (void)plain_http_host(slot_host_part(slot));
    return 0;
}

}  // namespace tarnwick::fuzz::target_mail_slots
