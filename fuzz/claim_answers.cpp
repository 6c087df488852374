// What the home's door answers a claim, as `boot::claim_over` (the claim of
// `boot::claim_at`) reads it. The input's first byte says which of two doors
// sign in; the rest, split at 0x1f, are the door's answers in turn: each
// piece's first byte picks the status (its low two bits: 200, 403, 409, or a
// lost request) and how long the door held the ask (the rest, in seconds),
// the remaining bytes its body; past the last piece every ask is lost. The
// claim never throws, asks no more once three minutes have passed since the
// first answer, speaks the two lines it should, answers a yes only after
// an "accepted" answer the person's delegation names, and every refusal it
// gives is text (empty only where the door refused with an empty body).
//
// Then a yes built here: the input's bytes sealed to this device as its key,
// and the same bytes under the key's label as its seed. The key opens
// exactly when it is 32 bytes, to those bytes; the seed, sealed under
// another label, never does.

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "daemon/boot_pair.hpp"
#include "fuzz_util.hpp"
#include "substrate/seal.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace tarnwick::fuzz::target_claim_answers {

namespace {

using namespace tarnwick;

constexpr std::size_t k_max_input = 64 * 1024;

// The real file system with a steady clock that moves only when the door
// holds an ask.
class HeldClock : public EnvWrapper {
public:
    HeldClock() : EnvWrapper(Env::system()) {}
    std::chrono::steady_clock::time_point steady_now() override { return now; }
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
};

struct Piece {
    int status = 0;  // 0: the request is lost
    std::uint64_t held_secs = 0;
    std::string body;
};

std::vector<Piece> pieces_of(std::string_view text) {
    std::vector<Piece> out;
    while (!text.empty()) {
        const auto cut = text.find('\x1f');
        const std::string_view piece = text.substr(0, cut);
        Piece p;
        if (!piece.empty()) {
            const auto byte = static_cast<unsigned char>(piece[0]);
            constexpr int statuses[] = {200, 403, 409, 0};
            p.status = statuses[byte & 3];
            p.held_secs = byte >> 2;
            p.body = std::string(piece.substr(1));
        }
        out.push_back(std::move(p));
        if (cut == std::string_view::npos) break;
        text.remove_prefix(cut + 1);
    }
    return out;
}

const hail::SigningKey& device() {
    static const hail::SigningKey key = [] {
        std::array<std::uint8_t, 32> seed{};
        for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
        return hail::SigningKey(std::span<const std::uint8_t, 32>(seed));
    }();
    return key;
}

const keeper::About& about() {
    static const keeper::About made = [] {
        keeper::About a;
        a.kind = "desktop";
        a.os = "linux";
        a.daemon = true;
        return a;
    }();
    return made;
}

std::string sealed(ByteView plain, std::string_view label) {
    auto blob = hail::delegation::seal_to(device().address(), plain, as_bytes(label));
    require(blob.has_value(), "claim: sealing to the device failed");
    return base64url_encode(*blob);
}

void over_scripted_doors(std::string_view text) {
    if (text.empty()) return;
    const auto first = static_cast<unsigned char>(text[0]);
    const auto pieces = pieces_of(text.substr(1));
    HeldClock clock;
    std::size_t next = 0;
    std::optional<std::chrono::steady_clock::time_point> since;  // after the first answer
    std::optional<std::string> signed_at;
    std::optional<Piece> last;  // the last answer handed out

    boot::ClaimWays ways;
    ways.doors = [] { return Result<std::vector<std::string>>(std::vector<std::string>{"a", "b"}); };
    ways.hello = [&](const std::string& door) -> Result<std::string> {
        const bool up = door == "a" ? (first & 1) != 0 : (first & 2) != 0;
        if (!up) return fail(ErrorKind::unavailable, door + " is down");
        signed_at = door;
        return "t" + door;
    };
    ways.ask = [&](const std::string& door, const std::string& line, const std::string& body,
                   std::uint64_t secs) -> Result<std::pair<int, std::string>> {
        require(signed_at && door == *signed_at, "claim: asked at a door it did not sign in at");
        if (!since) {
            require(line == "DEVICE.CLAIM c0de s:t" + door, "claim: the first line");
            require(body == to_compact(about().serialize()) && secs == boot::k_claim_secs, "claim: the first body");
        } else {
            require(line == "DEVICE.CLAIM s:t" + door && body.empty() && secs == boot::k_claim_wait_secs,
                    "claim: a waiting line");
            require(clock.now - *since < boot::k_claim_whole, "claim: asked again after three minutes");
        }
        if (next >= pieces.size()) return fail(ErrorKind::unavailable, "lost");
        const Piece& p = pieces[next++];
        clock.now += std::chrono::seconds(p.held_secs);
        if (!since) since = clock.now;
        last = p;
        if (p.status == 0) return fail(ErrorKind::unavailable, "lost");
        return std::pair<int, std::string>{p.status, p.body};
    };

    const auto got = boot::claim_over("c0de", device(), about(), ways, clock);
    if (!got) {
        const std::string& said = got.error().message;
        require(utf8_valid(said), "claim: a refusal that is no text");
        // Only a door's refusal can be empty: its body is the sentence.
        require(!said.empty() || (last && last->status != 200 && last->status != 0 && last->body.empty()),
                "claim: a refusal that says nothing");
        return;
    }
    require(last && last->status == 200, "claim: a yes without a 200");
    const auto answer = parse_json_strict(last->body);
    require(answer && boot::claim_state(*answer) == "accepted", "claim: a yes from an answer that said none");
    const json& signed_delegation = answer->at("delegation");
    require(got->person == signed_delegation.at("delegation").at("frame").get<std::string>(),
            "claim: the person is not the delegation's");
    const auto decoded = base64url_decode(got->delegation);
    require(decoded.has_value(), "claim: the delegation is no base64url");
    const auto reread = parse_json_strict(as_text(*decoded));
    require(reread && *reread == signed_delegation, "claim: the delegation changed on its way");
}

void a_built_yes(std::string_view text) {
    const ByteView plain = as_bytes(text.substr(0, 96));
    json yes = json::object();
    yes["state"] = "accepted";
    yes["delegation"] = json::parse(R"({"delegation":{"frame":"p","steward":"d","expires":1},"sig":"s"})");
    yes["key"] = sealed(plain, "tarnwick/datakey/v1");
    yes["seed"] = sealed(plain, "tarnwick/datakey/v1");  // under the wrong label
    const auto got = boot::accepted_of(yes, device());
    require(got.has_value() && got->person == "p", "claim: a well-formed yes refused");
    require(got->key.has_value() == (plain.size() == 32), "claim: a key that is not 32 bytes, or one lost");
    if (got->key) require(std::equal(plain.begin(), plain.end(), got->key->data()), "claim: the key changed");
    require(!got->seed, "claim: a seed opened under the key's label");
}

}  // namespace

TARNWICK_FUZZ_TARGET(claim_answers) {
    if (size > k_max_input) return -1;
    const std::string_view text = fuzz::text_of(data, size);
    over_scripted_doors(text);
    a_built_yes(text);
    return 0;
}

}  // namespace tarnwick::fuzz::target_claim_answers
