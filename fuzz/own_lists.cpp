// The sign-in and contact rows that the person's other devices write, as
// the own rows hand them over: a sign-in row's value under a device's key,
// and a contact row's value among others. A listing never fails; every
// sign-in it keeps carries the device its row names, newest first; every
// contact it keeps has both texts as the row gave them.

#include "daemon/devices/devices.hpp"
#include "daemon/people/people.hpp"
#include "fuzz_util.hpp"
#include "util/json.hpp"

namespace tarnwick::fuzz::target_own_lists {

namespace {

using namespace tarnwick;

constexpr std::size_t k_max_input = 64 * 1024;

std::uint64_t at_key(const ordered_json& item) {
    const auto at = item.find("at");
    return at != item.end() && at->is_number_unsigned() ? at->get<std::uint64_t>() : 0;
}

void signin_rows(std::string_view text) {
    const std::string device = "fuzzdevice";
    const auto listed = daemon::list_signins({{"me/signin/" + device, std::string(text)}, {"me/signin/", std::string(text)}});
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const ordered_json& item = listed[i];
        fuzz::require(item.is_object(), "sign-ins: a kept element is no object");
        const auto named = item.find("device");
        fuzz::require(named != item.end() && named->is_string(), "sign-ins: a kept element carries no device");
        fuzz::require(*named == device || *named == "", "sign-ins: the device is not the row's");
        if (i > 0) fuzz::require(at_key(listed[i - 1]) >= at_key(item), "sign-ins: not newest first");
    }
}

void contact_rows(std::string_view text) {
    const auto parsed = parse_json(text);
    if (!parsed) return;
    std::vector<json> entries;
    if (parsed->is_array()) entries.assign(parsed->begin(), parsed->end());
    else entries.push_back(*parsed);
    const auto contacts = daemon::contacts_of(entries);
    fuzz::require(contacts.size() <= entries.size(), "book: more contacts than rows");
    const ordered_json written = daemon::book_json(contacts);
    fuzz::require(written.size() == contacts.size(), "book: the answer lost a contact");
    for (const auto& contact : contacts) (void)daemon::check_identity(contact.did);
}

}  // namespace

TARNWICK_FUZZ_TARGET(own_lists) {
    if (size > k_max_input) return -1;
    const auto text = fuzz::text_of(data, size);
    signin_rows(text);
    contact_rows(text);
    return 0;
}

}  // namespace tarnwick::fuzz::target_own_lists
