// A door's answer to SYNC.LEVEL as this device reads it, and whether that
// answer with the copy's sync state spares a full exchange. The input is
// the answer's body, then (after the first NUL byte, when there is one) a
// state file. Only a JSON true with a text mark may confirm a level; a state
// with anything pending or an error is never quiet.

#include <cstring>

#include "daemon/sync/level_rules.hpp"
#include "fuzz_util.hpp"
#include "peer/answers.hpp"
#include "util/json.hpp"

namespace tarnwick::fuzz::target_level_answer {

using namespace tarnwick;

TARNWICK_FUZZ_TARGET(level_answer) {
    if (size > 64 * 1024) return -1;
    const std::string_view input = fuzz::text_of(data, size);
    const auto split = input.find('\0');
    const std::string_view body = input.substr(0, split);
    const std::string_view state_text = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    std::optional<daemon::DoorLevel> answer;
    if (auto level = peer::read_level(body)) {
        auto parsed = parse_json(body);
        fuzz::require(parsed.has_value(), "level: read from no JSON");
        const bool is_true = parsed->is_object() && parsed->contains("level") && (*parsed)["level"] == true;
        fuzz::require(level->level == is_true, "level: true and the JSON disagree");
        const bool text_mark = parsed->is_object() && parsed->contains("mark") && (*parsed)["mark"].is_string();
        fuzz::require(text_mark ? level->mark == (*parsed)["mark"].get<std::string>() : level->mark.empty(),
                      "level: the mark is not the JSON's text");
        answer = daemon::DoorLevel{level->level, level->mark};
    }
    if (daemon::confirms_level(answer))
        fuzz::require(answer->level && !answer->mark.empty(), "level: confirmed without a true and a mark");

    if (auto state = store::sync::State::parse(state_text)) {
        for (const std::uint64_t now : {std::uint64_t{0}, state->level.full_at, state->level.full_at + 3599,
                                        state->level.full_at + 3600}) {
            if (!daemon::may_be_quiet(*state, now)) continue;
            fuzz::require(state->missing.empty() && state->over.empty() && state->sent.empty() && state->error.empty(),
                          "quiet: with something pending");
            fuzz::require(!state->level.theirs.empty(), "quiet: without the door's mark");
            fuzz::require(now < state->level.full_at || now - state->level.full_at < 3600, "quiet: an old note");
        }
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_level_answer
