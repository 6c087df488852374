// What a preview request names to copy: the look read as an object or as
// an array of two texts. A look that reads writes back (as an object) to the
// same look; nothing crashes, whatever the text.

#include "fuzz_util.hpp"
#include "model/looks.hpp"

namespace tarnwick::fuzz::target_look_data {

namespace {
// An owner body is at most 2 MiB; a look is a small part of one.
constexpr std::size_t k_max_input = 65'536;
}  // namespace

TARNWICK_FUZZ_TARGET(look_data) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    const auto text = fuzz::text_of(data, size);
    const auto look = space::LookData::parse(text);
    if (!look) return 0;
    json object = json::object();
    object["space"] = look->space;
    object["path"] = look->path;
    const auto again = space::LookData::from_value(object);
    fuzz::require(again.has_value() && *again == *look, "look: its own object reads otherwise");
    const auto pair = space::LookData::from_value(json::array({look->space, look->path}));
    fuzz::require(pair.has_value() && *pair == *look, "look: its own pair reads otherwise");
    return 0;
}

}  // namespace tarnwick::fuzz::target_look_data
