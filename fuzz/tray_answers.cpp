// What a daemon's owner API answers the tray: the waiting claim, a pick
// request, a profile request, the events counter and the notices. The
// input's first byte picks the reader, the rest is the body. No reader
// throws; what each gives back holds to its own rules: a claim carries
// text `did` and `mark` that the body held, a pick's mode is never empty
// unless the body said so, a profile request's flags are set only where
// the body held `true`, and reading the same body twice gives the same.

#include <string>

#include "fuzz_util.hpp"
#include "tray/answers.hpp"
#include "util/json.hpp"

namespace tarnwick::fuzz::target_tray_answers {

namespace {

using namespace tarnwick;

constexpr std::size_t k_max_input = 64 * 1024;

bool holds_true(std::string_view body, const char* key) {
    auto parsed = parse_json(body);
    if (!parsed || !parsed->is_object()) return false;
    auto it = parsed->find(key);
    return it != parsed->end() && it->is_boolean() && it->get<bool>();
}

void claim(std::string_view body) {
    const auto got = tray::read_claim(body);
    require(got == tray::read_claim(body), "claim: two readings differ");
    if (!got) return;
    const auto parsed = parse_json(body);
    require(parsed && parsed->is_object(), "claim: read from what is no object");
    require((*parsed)["did"] == got->did && (*parsed)["mark"] == got->mark, "claim: did or mark changed");
    require(got->tap == holds_true(body, "tap") && got->daemon == holds_true(body, "daemon") &&
                got->shared_only == holds_true(body, "shared_only"),
            "claim: a flag not the body's true");
}

void pick(std::string_view body) {
    const auto got = tray::read_pick(body);
    require(got == tray::read_pick(body), "pick: two readings differ");
    if (!got) return;
    if (got->mode.empty()) {
        const auto parsed = parse_json(body);
        require(parsed && (*parsed)["mode"] == "", "pick: an empty mode the body did not give");
    }
}

void profile_request(std::string_view body) {
    const auto got = tray::read_profile_request(body);
    require(got == tray::read_profile_request(body), "profile request: two readings differ");
    for (const auto& [flag, key] : {std::pair{got.install, "install"}, std::pair{got.check, "check"},
                                    std::pair{got.discard, "discard"}, std::pair{got.rename, "rename"}})
        require(flag == holds_true(body, key), "profile request: a flag not the body's true");
}

void events(std::string_view body) {
    const auto seq = tray::events_seq(body);
    require(seq == tray::events_seq(body), "events: two readings differ");
}

void notices(std::string_view body) {
    const auto texts = tray::read_notices(body);
    const auto parsed = parse_json(body);
    require(texts.empty() || (parsed && parsed->is_array() && texts.size() <= parsed->size()),
            "notices: more texts than elements");
}

}  // namespace

TARNWICK_FUZZ_TARGET(tray_answers) {
    if (size == 0 || size > k_max_input) return -1;
    const std::string_view text = fuzz::text_of(data, size);
    const std::string_view body = text.substr(1);
    switch (static_cast<unsigned char>(text.front()) % 5) {
        case 0: claim(body); break;
        case 1: pick(body); break;
        case 2: profile_request(body); break;
        case 3: events(body); break;
        default: notices(body); break;
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_tray_answers
