/*
 * Reads the answer to a redeem strictly as to who sent it and leniently as to the rest, then
 * shapes it into the JSON that taking stores. read_redeem_answer comes first; its result feeds
 * taken_record, and its space goes to offered_invitation with the home that home_of_link cuts from
 * the link. from_memory works later, on a record read back. The functions share no state: which
 * spaces are kept now is learned through a callback.
 */
#include "daemon/invites/take_forms.hpp"

#include "model/pairing_links.hpp"

namespace tarnwick::daemon {
namespace {

constexpr std::string_view k_redeem_did = "did:dht:";

bool redeem_identity(const json& value) {
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    // The prefix test must come before substr, which throws when its start lies past the end. For
    // "did:dht:abc" the address tested is "abc".
    return text.size() >= 8 && text.starts_with(k_redeem_did) &&
           pairing::is_address(std::string_view(text).substr(k_redeem_did.size()));
}

std::optional<std::string> redeem_text(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

Result<RedeemAnswer> read_redeem_answer(std::string_view body) {
    const json answer = TRY(parse_json(body));
    const auto from = answer.is_object() ? answer.find("from") : answer.end();
    // The order matters: the iterator is dereferenced only once the answer is known to be an
    // object that has the key.
    if (!answer.is_object() || from == answer.end() || !redeem_identity(*from))
        return fail(ErrorKind::invalid, "the inviter's home said no one");
    RedeemAnswer read;
    read.from = from->get<std::string>();
    read.from_name = redeem_text(answer, "from_name").value_or("");
    const auto live = answer.find("live");
    // The type is tested before get, which throws on a JSON value that is not a boolean.
    read.live = live != answer.end() && live->is_boolean() && live->get<bool>();
    const auto card = answer.find("card");
    read.card = card == answer.end() ? "null" : to_compact(*card);
    const auto space = answer.find("space");
    if (space != answer.end() && space->is_object()) read.space = *space;
    return read;
}

// The result is a view into the caller's text and must not outlive it. "a+b+c" gives "a", and a
// link without "+" comes back whole.
std::string_view home_of_link(std::string_view link) {
    const auto plus = link.find('+');
    return plus == std::string_view::npos ? link : link.substr(0, plus);
}

json offered_invitation(const json& space, std::string_view from_name, std::string_view home) {
    json offered = space.is_object() ? space : json::object();
    offered.erase("connect");
    offered["from_name"] = std::string(from_name);
    const auto code = offered.find("accept");
    json accept = json::object();
    // The offered accept is copied before the new object replaces it: "X" offered with home "H"
    // ends as {"code": "X", "home": "H"}.
    accept["code"] = code == offered.end() ? json(nullptr) : *code;
    accept["home"] = std::string(home);
    offered["accept"] = std::move(accept);
    return offered;
}

// Sets no address, link or role: take_invite_with adds them at the top level after a join, or
// under waits when the join failed.
json taken_record(const RedeemAnswer& answer) {
    json record = json::object();
    record["from"] = answer.from;
    record["from_name"] = answer.from_name;
    record["space"] = nullptr;
    if (answer.space.is_object())
        if (const auto name = answer.space.find("space"); name != answer.space.end()) record["space"] = *name;
    return record;
}

json from_memory(json record, const std::function<bool(std::string_view address)>& kept) {
    if (!record.is_object()) return record;
    if (const auto waits = record.find("waits"); waits != record.end()) {
        // Copied first, because the erase below invalidates the iterator.
        const json was = *waits;
        record.erase("waits");
        if (const auto address = redeem_text(was, "address"); address && kept(*address))
            for (const char* key : {"address", "link", "role"})
                record[key] = was.is_object() && was.contains(key) ? was[key] : json(nullptr);
    }
    // Runs on the merged record. With waits naming A, a kept A ends as the record's address, and
    // an A not kept leaves no trace of it.
    if (const auto address = redeem_text(record, "address"); address && !kept(*address))
        for (const char* key : {"address", "link", "role"}) record.erase(key);
    return record;
}

}  // namespace tarnwick::daemon
