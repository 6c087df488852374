// Link forms: the first line is the origin, the rest the link. Staging and
// turning plain never fail; a staged link made of a clean address, key and
// path turns plain into the link it was made from; a pairing link's parts
// put back together give its plain form.

#include "fuzz_util.hpp"
#include "model/pairing_links.hpp"

namespace tarnwick::fuzz::target_pairing_links {

namespace {
// Links travel in QR codes and URLs; 4 KiB is far above any of ours.
constexpr std::size_t k_max_input = 4096;

bool holds_any(std::string_view text, std::string_view chars) { return text.find_first_of(chars) != std::string_view::npos; }

// Whether the staged form can carry `h` (a link without its leading "#")
// exactly: the key and path hold no "#", the path does not begin with a
// second "/" nor is a lone "/", and a ":" is followed by a key.
bool round_trips(std::string_view h) {
    const auto slash = h.find('/');
    const std::string_view first = h.substr(0, slash);
    const std::string_view rest = slash == std::string_view::npos ? std::string_view{} : h.substr(slash);
    if (holds_any(h, "#")) return false;
    if (rest == "/" || rest.starts_with("//")) return false;
    return !first.ends_with(':');
}
}  // namespace

TARNWICK_FUZZ_TARGET(pairing_links) {
    if (size > k_max_input) return -1;
    const std::string_view text = fuzz::text_of(data, size);
    const auto newline = text.find('\n');
    const std::string_view origin = newline == std::string_view::npos ? std::string_view{} : text.substr(0, newline);
    const std::string_view link = newline == std::string_view::npos ? text : text.substr(newline + 1);

    const std::string staged = pairing::stage_link(origin, link);
    std::string_view h = link;
    while (h.starts_with('#')) h.remove_prefix(1);
    std::string_view base = origin;
    while (base.ends_with('/')) base.remove_suffix(1);
    const std::string root = std::string(base) + "/#" + std::string(h);
    if (staged != root) {
        fuzz::require(staged.starts_with("https://"), "stage_link: staged form without https://");
        // An origin host carrying "#" cannot be read back from
        // the staged link's host; nor can the clean parts below.
        const std::string_view zone_text = std::string_view(staged).substr(8 + 52);
        const std::string_view zone = zone_text.substr(0, zone_text.find('/'));
        if (!holds_any(zone, "#") && round_trips(h)) {
            fuzz::require(pairing::plain_link(staged) == "#" + std::string(h), "plain_link: staged link does not give its link back");
        }
    }

    const std::string plain = pairing::plain_link(link);
    if (const auto parts = pairing::pair_link_parts(link)) {
        fuzz::require(!parts->second.empty(), "pair_link_parts: empty code");
        fuzz::require(!holds_any(parts->second, "+"), "pair_link_parts: code holds a +");
        fuzz::require(parts->first + "+" + parts->second == plain, "pair_link_parts: parts are not the plain link");
    } else {
        fuzz::require(!holds_any(plain, "+") || plain.ends_with('+'), "pair_link_parts: refused a link with a code");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_pairing_links
