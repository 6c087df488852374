// The claim's exchange with the home's door and its reading of the
// answers: pure over `ClaimWays`, so that the fuzz build takes it without
// the peer transport's ways or the rest of the daemon.

#include <algorithm>

#include "daemon/boot_pair.hpp"
#include "peer/errors.hpp"
#include "substrate/seal.hpp"
#include "util/encoding.hpp"
#include "util/utf8.hpp"

namespace tarnwick::boot {
namespace {

constexpr std::string_view k_datakey_label = "tarnwick/datakey/v1";
constexpr std::string_view k_seed_label = "tarnwick/seed/v1";

Error unreachable(std::string why) { return Error(peer::PeerError::unreachable(std::move(why))); }

// What was sealed to this device under `label`: exactly 32 bytes, or none.
std::optional<SecretArray<32>> opened(const json& answer, const char* member, const hail::SigningKey& device,
                                      std::string_view label) {
    const auto at = answer.find(member);
    if (at == answer.end() || !at->is_string()) return std::nullopt;
    const auto sealed = base64url_decode(at->get<std::string>());
    if (!sealed) return std::nullopt;
    auto plain = hail::delegation::open_with(device, *sealed, as_bytes(label));
    if (!plain) return std::nullopt;
    std::optional<SecretArray<32>> out;
    if (plain->size() == 32) {
        out.emplace();
        std::copy(plain->begin(), plain->end(), out->data());
    }
    secure_wipe(plain->data(), plain->size());
    return out;
}

}  // namespace

Result<json> claim_answer(const std::pair<int, std::string>& answer) {
    if (answer.first != 200) return fail(ErrorKind::forbidden, utf8_replace_bad_bytes(answer.second));
    return parse_json_strict(answer.second);
}

std::string claim_state(const json& answer) {
    if (!answer.is_object()) return {};
    const auto at = answer.find("state");
    return at != answer.end() && at->is_string() ? at->get<std::string>() : std::string();
}

Result<Accepted> accepted_of(const json& answer, const hail::SigningKey& device) {
    if (!answer.is_object()) return fail(ErrorKind::invalid, "the yes carried no delegation");
    const auto signed_at = answer.find("delegation");
    const json* frame = nullptr;
    if (signed_at != answer.end() && signed_at->is_object())
        if (const auto inner = signed_at->find("delegation"); inner != signed_at->end() && inner->is_object())
            if (const auto named = inner->find("frame"); named != inner->end() && named->is_string()) frame = &*named;
    if (!frame) return fail(ErrorKind::invalid, "the yes carried no delegation");
    Accepted out;
    out.person = frame->get<std::string>();
    out.delegation = base64url_encode(as_bytes(to_compact(*signed_at)));  // keys in byte order
    out.key = opened(answer, "key", device, k_datakey_label);
    out.seed = opened(answer, "seed", device, k_seed_label);
    return out;
}

Result<Accepted> claim_over(std::string_view code, const hail::SigningKey& device, const keeper::About& about,
                            const ClaimWays& ways, Env& env) {
    const std::vector<std::string> doors = TRY(ways.doors());
    const std::string body = to_compact(about.serialize());
    std::string failure = "its record names no door";
    std::optional<std::pair<std::string, std::string>> at;  // the door and its token
    std::pair<int, std::string> first;
    std::optional<std::pair<int, std::string>> passed;  // the last door's "not here" (404)
    for (const auto& door : doors) {
        auto token = ways.hello(door);
        if (!token) {
            failure = token.error().message;
            continue;
        }
        first = TRY(ways.ask(door, "DEVICE.CLAIM " + std::string(code) + " s:" + *token, body, k_claim_secs));
        // The home's record names the doors of every computer that keeps
        // it; one that keeps a copy signs in but enrols nobody, and the
        // claim goes on to the next.
        if (first.first == 404) {
            passed = std::move(first);
            continue;
        }
        at.emplace(door, std::move(*token));
        break;
    }
    if (!at && passed) return std::unexpected(claim_answer(*passed).error());
    if (!at) return std::unexpected(unreachable(failure));
    const auto& [door, token] = *at;
    json answer = TRY(claim_answer(first));
    const auto since = env.steady_now();
    while (claim_state(answer) == "waiting" && env.steady_now() - since < k_claim_whole) {
        const auto later = TRY(ways.ask(door, "DEVICE.CLAIM s:" + token, "", k_claim_wait_secs));
        answer = TRY(claim_answer(later));
    }
    const std::string state = claim_state(answer);
    if (state == "accepted") return accepted_of(answer, device);
    return fail(ErrorKind::forbidden,
                "the person did not accept this device (" + (state.empty() ? std::string("no answer") : state) + ")");
}

}  // namespace tarnwick::boot
