/*
 * Turns a daemon failure into an HTTP answer: 409 for a missing consent, as JSON, or for a
 * contact's identity, as text, and 400 for a plain error.
 */
#include "web/owner_err.hpp"

namespace tarnwick::web {

std::string AContact::message() const {
    return "that is " + name + "'s identity, a contact of yours, never a device of yours";
}

Response owner_err(OwnerError error) {
    if (auto* consent = std::get_if<library::NeedsConsent>(&error)) {
        json body = json::object();
        body["error"] = consent->message();
        body["name"] = consent->name;
        body["needs_consent"] = consent->asks.to_json();
        return json_answer(409, body);
    }
    if (auto* contact = std::get_if<AContact>(&error)) return text(409, contact->message());
    // std::get throws if another alternative is held, so a new one needs its own branch above.
    const Error& failed = std::get<Error>(error);
    return text(400, failed.message);
}

}  // namespace tarnwick::web
