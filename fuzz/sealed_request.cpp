// A sealed request as the envelope route receives it. The first byte picks
// the form: the rest as the body itself (which no key opens), or the rest as
// the plaintext of a request sealed under the space's key, which must come
// back as a reply sealed under the same key with its header line.

#include <cstdlib>
#include <filesystem>

#include "door/sealed.hpp"
#include "fuzz_util.hpp"

namespace tarnwick::fuzz::target_sealed_request {

namespace {

using namespace tarnwick;
using namespace tarnwick::door;

hail::CapabilityKey key() {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(1);
    return hail::CapabilityKey(bytes);
}

ServedSpaces& served() {
    static ServedSpaces* spaces = [] {
        char folder[] = "/tmp/fuzz_sealed_XXXXXX";
        if (!mkdtemp(folder)) fuzz::broken("no temporary folder");
        auto rows = store::Store::open(std::filesystem::path(folder) / "_meta" / "space.jsonl", "door");
        if (!rows) fuzz::broken("no row store");
        auto access = std::make_unique<Access>(space::Tier::open, roles::MemberList{}, key());
        auto live = std::make_shared<LiveSpace>("space", "door", "did:dht:person", folder, space::Space{},
                                                std::make_shared<RowStore>(std::move(*rows)), std::move(access),
                                                std::weak_ptr<DaemonLink>(), key());
        auto* made = new ServedSpaces;
        made->spaces.emplace("space", std::move(live));
        return made;
    }();
    return *spaces;
}

}  // namespace

TARNWICK_FUZZ_TARGET(sealed_request) {
    if (size == 0 || size > 65536) return -1;
    const auto input = fuzz::text_of(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        auto answer = envelope(served(), EnvelopeAsk{"space", std::nullopt, std::nullopt, input, nullptr});
        fuzz::require(answer.status == 403, "envelope: a body no key sealed was opened");
        fuzz::require(answer.headers.empty(), "envelope: a bare status with headers");
        return 0;
    }
    const auto split = split_opened(input);
    fuzz::require(split.line.find('\n') == std::string::npos, "split: a newline in the line");
    auto sealed = key().seal(as_bytes(input), as_bytes("space"));
    if (!sealed) return 0;
    auto answer = envelope(served(), EnvelopeAsk{"space", "127.0.0.1", "localhost:1", as_text(*sealed), nullptr});
    fuzz::require(answer.status == 200, "envelope: a sealed request not answered");
    if (answer.stream) return 0;  // a watch: dropping it ends it
    auto reply = key().open(as_bytes(answer.body), as_bytes("space"));
    fuzz::require(reply.has_value(), "envelope: a reply not sealed under the request's key");
    const std::string_view text = as_text(*reply);
    fuzz::require(text.find('\n') != std::string_view::npos, "envelope: a reply without its header line");
    return 0;
}

}  // namespace tarnwick::fuzz::target_sealed_request
