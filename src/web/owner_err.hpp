#pragma once
// The one answer every owner handler gives for a failed daemon operation:
// 409 JSON for a frame that lacks consent, 409 text for a contact offered
// as a device, 400 text for everything else. Pure.

#include <string>
#include <variant>

#include "frames/consent.hpp"
#include "util/result.hpp"
#include "web/http.hpp"

namespace tarnwick::web {

// An identity the person keeps as a contact, offered as one of their own
// devices; carries the address book's name for it.
struct AContact {
    std::string name;
    // "that is <name>'s identity, a contact of yours, never a device of yours"
    std::string message() const;
};

// A daemon failure as an owner handler meets it: the plain error or one of
// the two kinds the answer tells apart.
using OwnerError = std::variant<Error, library::NeedsConsent, AContact>;

Response owner_err(OwnerError error);

}  // namespace tarnwick::web
