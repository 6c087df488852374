#pragma once
// The person's circle of people, kept as private rows in the home: the
// book of contacts first. Nothing is cached; every call reads the rows
// again through the own-rows area, which seals and writes them.
//
// Any thread or task; no lock of its own.

#include <string>
#include <string_view>
#include <vector>

#include "model/roles.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

inline constexpr std::string_view k_contact_prefix = "me/contact/";
inline constexpr std::size_t k_person_name_bytes = 80;

// "did:dht:" and a valid key address, else "not a did:dht DID: <as given>".
Result<void> check_identity(std::string_view did);

// Every contact row that reads as a contact (both members text), in the
// order the rows are read; empty without a home.
std::vector<roles::Contact> book(Daemon& d);
// Adds a contact, renames one, or with a name empty once trimmed removes
// one; answers the book afterwards.
Result<std::vector<roles::Contact>> set_book(Daemon& d, std::string_view did, std::string_view name);
// The contacts of parsed rows, as `book` reads them.
std::vector<roles::Contact> contacts_of(const std::vector<json>& entries);
// The book as the door and the owner API answer it.
ordered_json book_json(const std::vector<roles::Contact>& contacts);

}  // namespace tarnwick::daemon
