// `DEVICE.STATUS` answers as the gathering reads them: the input is split
// into the replies of three ways (a status from the first byte of each
// piece, the rest its body). The asking never throws; it stops at the
// first 200 whose body is JSON within the readers' limits (that body its
// answer) or at the first 400 ({"older": true}); the gathered object keeps
// every answer or marks it unreachable, and is written out as the route
// answers it.

#include <string>
#include <vector>

#include "daemon/devices/status.hpp"
#include "fuzz_util.hpp"
#include "util/json.hpp"

namespace tarnwick::fuzz::target_device_status {

namespace {

using namespace tarnwick;

constexpr std::size_t k_max_input = 64 * 1024;

struct Piece {
    int status = 0;
    std::string body;
};

int status_of(unsigned char byte) {
    switch (byte % 5) {
        case 0: return 200;
        case 1: return 400;
        case 2: return 500;
        case 3: return 0;  // the request fails
        default: return -1;  // the sign-in fails
    }
}

std::vector<Piece> pieces_of(std::string_view text) {
    std::vector<Piece> out;
    while (out.size() < 3) {
        const auto cut = text.find('\x1f');
        const std::string_view piece = text.substr(0, cut);
        Piece p;
        if (!piece.empty()) {
            p.status = status_of(static_cast<unsigned char>(piece[0]));
            p.body = std::string(piece.substr(1));
        }
        out.push_back(std::move(p));
        if (cut == std::string_view::npos) break;
        text.remove_prefix(cut + 1);
    }
    return out;
}

}  // namespace

TARNWICK_FUZZ_TARGET(device_status) {
    if (size > k_max_input) return -1;
    const auto pieces = pieces_of(fuzz::text_of(data, size));
    std::vector<std::string> ways;
    for (std::size_t i = 0; i < pieces.size(); ++i) ways.push_back(std::to_string(i));
    daemon::StatusDoor door;
    door.sign_in = [&](const std::string& way) -> Result<std::string> {
        if (pieces.at(std::stoul(way)).status == -1) return std::unexpected(Error{ErrorKind::unavailable, "no"});
        return way;
    };
    door.ask = [&](const std::string& way, const std::string&) -> Result<std::pair<int, std::string>> {
        const Piece& p = pieces.at(std::stoul(way));
        if (p.status == 0) return std::unexpected(Error{ErrorKind::unavailable, "lost"});
        return std::pair<int, std::string>{p.status, p.body};
    };
    const auto answer = daemon::ask_status(ways, door);

    std::optional<ordered_json> expected;
    for (const Piece& p : pieces) {
        if (p.status == 200) {
            if (!json_text_problem(p.body).empty()) continue;
            auto body = ordered_json::parse(p.body, nullptr, false);
            if (body.is_discarded()) continue;
            expected = std::move(body);
            break;
        }
        if (p.status == 400) {
            expected = ordered_json::parse(R"({"older":true})");
            break;
        }
    }
    fuzz::require(answer.has_value() == expected.has_value(), "status: answered when no way did, or not when one did");
    if (answer) fuzz::require(*answer == *expected, "status: not the first answer");

    const std::map<std::string, std::optional<ordered_json>> answers = {{"a", answer}, {"b", std::nullopt}};
    const ordered_json all = daemon::gathered_status("own", ordered_json::object(), answers,
                                                     [](const std::string&) { return std::nullopt; });
    fuzz::require(all.size() == 3, "status: an entry went missing");
    fuzz::require(all["b"] == ordered_json::parse(R"({"reachable":false})"), "status: the silent device not marked");
    if (answer) fuzz::require(all["a"] == *answer, "status: the answer was changed");
    // The route writes the gathered object out whole.
    fuzz::require(parse_ordered_json_strict(to_compact(all)).has_value(), "status: the route's answer does not read");
    return 0;
}

}  // namespace tarnwick::fuzz::target_device_status
