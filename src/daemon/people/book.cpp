/*
 * Reads the contact rows as a list and writes or removes one row by its identity; a name that is
 * empty after trimming removes the row, and the whole book is read again for the answer.
 */
#include <utility>

#include "daemon/daemon.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "util/utf8.hpp"

namespace tarnwick::daemon {

std::uint64_t secs_now(Daemon& d) { return d.env().now_ms() / 1000; }

std::vector<roles::Contact> book(Daemon& d) { return contacts_of(me_entries(d, k_contact_prefix)); }

Result<std::vector<roles::Contact>> set_book(Daemon& d, std::string_view did, std::string_view name) {
    TRY(check_identity(did));
    const std::string_view trimmed = trim_unicode_space(name);
    // The limit is in bytes, so a name in a multi-byte script reaches it with fewer characters.
    if (trimmed.size() > k_person_name_bytes) return fail(ErrorKind::invalid, "that name is a paragraph");
    std::optional<json> row;
    if (!trimmed.empty()) row = json{{"did", did}, {"name", trimmed}};  // keys in alphabetical order
    TRY(me_put(d, k_contact_prefix, did, row));
    return book(d);
}

}  // namespace tarnwick::daemon
