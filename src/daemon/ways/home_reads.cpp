/*
 * Reads records and door answers that the caller already holds, without sending anything. A
 * person's packet gives the home link, the home's frame record is judged by age and turned into
 * ways, and a reply's status and body become a result or an error kind.
 */
#include "daemon/ways/home_reads.hpp"

#include "peer/errors.hpp"
#include "peer/locators.hpp"
#include "substrate/person_record.hpp"
#include "util/utf8.hpp"

namespace tarnwick::daemon {

Result<std::optional<std::string>> home_link_in(std::string_view did, const hail::SignedPacket& packet) {
    auto person = packet.open_person();
    if (!person) return fail(ErrorKind::invalid, std::string(did) + "'s record: " + person.error().message());
    // An empty profile counts as no home, so callers test the optional alone.
    if (!person->profile || person->profile->empty()) return std::optional<std::string>();
    return person->profile;
}

bool home_open(const hail::FrameRecord& record, std::uint64_t now) {
    if (!record.open) return false;
    // The first test guards the unsigned subtraction, which would wrap for a time after `now`. An
    // age of 10,799 seconds is still open, 10,800 is not.
    return record.published_at >= now || now - record.published_at < k_home_fresh_secs;
}

std::vector<std::string> home_ways(const hail::FrameRecord& record, std::string_view address,
                                   const std::optional<std::string>& here) {
    std::vector<std::string> ways;
    for (const auto& executor : record.executors)
        for (auto& way : peer::locators(executor, address, here)) ways.push_back(std::move(way));
    return ways;
}

std::string body_text(std::string_view body) { return utf8_replace_bad_runs(body); }

Result<std::string> ask_answer(int status, std::string_view body) {
    if (status == 200) return std::string(body);
    if (status == 504) return std::unexpected(Error(peer::PeerError::unreachable(body_text(body))));
    // Statuses without a case below, such as 500, stay unavailable.
    ErrorKind kind = ErrorKind::unavailable;
    switch (status) {
        case 400: kind = ErrorKind::invalid; break;
        case 401:
        case 403: kind = ErrorKind::forbidden; break;
        case 404: kind = ErrorKind::not_found; break;
        case 409: kind = ErrorKind::conflict; break;
        case 413: kind = ErrorKind::too_large; break;
        default: break;
    }
    return fail(kind, body_text(body));
}

}  // namespace tarnwick::daemon
