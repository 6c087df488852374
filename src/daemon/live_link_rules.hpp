#pragma once
// The pure parts of live links: what a request to open one carries, how a
// shared link's fragment is read and matched against what a space
// publishes, the visitor's messages and the answers to them, and the one
// link's listing. No daemon and no clock; `live_links.hpp` holds the slot.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/bytes.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon::livelink {

// A link lives this long past its opening or its last keep (exactly this
// long still counts as kept).
inline constexpr std::chrono::seconds k_window{120};
// The least time between two counted tries of one visitor.
inline constexpr std::chrono::seconds k_pause{3};
// The wrong word after which the link closes itself.
inline constexpr std::uint32_t k_wrong_limit = 1000;
inline constexpr std::size_t k_word_least = 3;
inline constexpr std::size_t k_word_most = 32;

// A refusal as an error value whose kind carries the status (400, 403,
// 404, 503); `status_of` gives the status back.
Error refuse(std::uint16_t status, std::string text);
std::uint16_t status_of(const Error& error);

// Each '/'-separated segment percent-encoded (upper-case hex, the
// unreserved bytes kept), joined again with '/'.
std::string encode_path(std::string_view path);
// Trimmed and lower-cased (full Unicode), then byte for byte.
bool same_word(std::string_view a, std::string_view b);

// What `LIVE.OPEN` carries: the link and the word, trimmed. Anything that
// is not a JSON object of strings reads as empty texts.
struct OpenAsk {
    std::string url;
    std::string word;
};
OpenAsk read_open(std::string_view body);
// 3 to 32 Unicode scalar values.
bool word_fits(std::string_view word);

// The text after a link's last '#', or the whole text without one.
std::string_view fragment_of(std::string_view link);

// A link's fragment as the live link reads it: a person's public profile
// ("p=<key>"), else an address, the key up to its first '+', and the path
// (leading '/' removed, cut at '?', percent-decoded).
struct LinkAsked {
    bool profile = false;
    std::string address;  // the profile's key when `profile`
    std::string key;
    std::string path;
    bool operator==(const LinkAsked&) const = default;
};
// Refused 400 "That link's path can't be read." for a path that does not decode.
Result<LinkAsked> read_fragment(std::string_view fragment);

// "#{address}" then ":{key}" when there is a key, then "/{encoded path}"
// when there is a path.
std::string fragment_for(std::string_view address, std::string_view key, std::string_view path);

// What a space shares of a link that names something other than the space
// itself: the first of its published links, in name order, that is not for
// members only, stands at the link's address under the link's key and is
// the whole file tree, the path, a folder above it, or (not a file) asked
// with no path. The fragment to share, or none.
std::optional<std::string> published_match(const json& links, const LinkAsked& link);

// One visitor message: {"hello": ...}, or a try with the visitor's key and
// sealed box, or anything else (answered as gone).
struct Hello {};
struct Try {
    std::array<std::uint8_t, 32> pk{};
    Bytes box;
};
struct Unusable {};
using VisitorMessage = std::variant<Hello, Try, Unusable>;
VisitorMessage read_visitor(std::string_view body);
// The word an opened box holds: its JSON "word" string, else empty.
std::string word_in(std::string_view plaintext);

// The answers a visitor may get, compact with sorted keys.
std::string hello_answer(std::span<const std::uint8_t, 32> pk);
std::string gone_answer();
std::string wrong_answer();
std::string wait_answer();
std::string right_answer(ByteView sealed);
// What the right word opens: {"mark", "name", "url"}.
std::string sealed_answer(std::string_view mark, std::string_view name, std::string_view url);

// The built-in reflector's token ("m1" to "m4") for its exact host, else none.
std::optional<std::string> reflector_token(std::string_view host);

// What the owner's page is shown of the link held.
struct Listing {
    std::string id;
    std::string handle;
    std::string reflector;
    std::string url;
    std::uint32_t given = 0;
};
ordered_json listed(const Listing& link);

}  // namespace tarnwick::daemon::livelink
