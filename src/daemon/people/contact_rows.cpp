// The identity check and the contact rows as the book reads and answers
// them; pure, so that the fuzz build takes it without the daemon.

#include "daemon/people/people.hpp"
#include "substrate/record_error.hpp"
#include "util/json.hpp"

namespace tarnwick::daemon {

Result<void> check_identity(std::string_view did) {
    constexpr std::string_view prefix = "did:dht:";
    if (did.size() <= prefix.size() || !did.starts_with(prefix) || !hail::record::decode_pk(did.substr(prefix.size())))
        return fail(ErrorKind::invalid, "not a did:dht DID: " + std::string(did));
    return {};
}

std::vector<roles::Contact> contacts_of(const std::vector<json>& entries) {
    std::vector<roles::Contact> out;
    for (const json& entry : entries) {
        if (!entry.is_object()) continue;
        const auto did = entry.find("did");
        const auto name = entry.find("name");
        if (did == entry.end() || name == entry.end() || !did->is_string() || !name->is_string()) continue;
        out.push_back(roles::Contact{did->get<std::string>(), name->get<std::string>()});
    }
    return out;
}

ordered_json book_json(const std::vector<roles::Contact>& contacts) {
    ordered_json out = ordered_json::array();
    for (const auto& contact : contacts) out.push_back(contact.to_json());
    return out;
}

}  // namespace tarnwick::daemon
