// The keeper's records as a restore or another device may have written
// them: `person.json` whole, and each record that also travels on its own
// (devices and lists of them, displays, notes, pointers and maps of them,
// patches, descriptions, the AI-work choice, backup settings). Every record
// that reads writes back to text that reads to the same record, and writing
// that again gives the same bytes. The checks and the patch run on what
// reads, and what they let through keeps their limits.

#include "fuzz_util.hpp"
#include "model/keeper.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace tarnwick::fuzz::target_keeper {

namespace {

using namespace tarnwick;
using namespace tarnwick::keeper;

constexpr std::size_t k_max_input = 64 * 1024;

// What reads writes back to what reads to the same record, byte for byte.
template <class Record>
void round_trip(std::string_view text, const char* what) {
    const auto read = Record::deserialize(text);
    if (!read) return;
    const std::string written = to_compact(read->serialize());
    const auto again = Record::deserialize(written);
    fuzz::require(again.has_value(), what);
    fuzz::require(*again == *read, what);
    fuzz::require(to_compact(again->serialize()) == written, what);
}

void whole_keeper(std::string_view text) {
    auto keeper = Keeper::deserialize(text);
    if (!keeper) return;
    const std::string written = keeper->to_text();
    const auto again = Keeper::deserialize(written);
    fuzz::require(again.has_value() && *again == *keeper, "keeper: what was read does not read back once written");
    fuzz::require(again->to_text() == written, "keeper: writing twice gives other bytes");

    for (const auto& [did, note] : keeper->notes) {
        (void)keeper->is_mine(did);
        (void)keeper->is_shared(did);
    }
    const std::size_t rows = keeper->hardware.size();
    keeper->name_hardware_by_key("fuzzkey");
    fuzz::require(keeper->hardware.size() == rows, "keeper: naming rows by key changed their number");
    const auto named = Keeper::deserialize(keeper->to_text());
    fuzz::require(named.has_value() && *named == *keeper, "keeper: rows named by key do not read back");

    if (const auto display = Display::checked(keeper->display)) {
        fuzz::require(utf8_count(display->name) <= k_display_name_chars, "display: a name longer than its limit passed");
        fuzz::require(display->face.hue <= k_last_hue, "display: a hue out of range passed");
        fuzz::require(display->face.text.size() <= k_face_bytes, "display: a face longer than its limit passed");
        fuzz::require(display->avatar.empty() || Display::avatar_bytes(display->avatar).has_value(),
                      "display: a checked avatar does not decode");
    }
}

void patched_device(std::string_view text) {
    const auto patch = DevicePatch::deserialize(text);
    if (!patch) return;
    Device device = Device::fresh(About{});
    const Device before = device;
    if (!device.patch(*patch)) {
        fuzz::require(device == before, "device patch: a refused patch changed the row");
        return;
    }
    fuzz::require(device.shape.size() <= 16 && device.shape.find_first_not_of("abcdefghijklmnopqrstuvwxyz") ==
                                                   std::string::npos,
                  "device patch: a shape that is no short lowercase word passed");
    fuzz::require(!device.color || (*device.color >= 1 && *device.color <= 12), "device patch: a colour out of range passed");
    fuzz::require(!device.name.empty(), "device patch: an empty name passed");
}

// What the check lets through is a known kind and texts of at most 64
// characters; it never looks at the flags.
void checked_about(std::string_view text) {
    const auto about = About::deserialize(text);
    if (!about) return;
    About flipped = *about;
    flipped.daemon = !flipped.daemon;
    flipped.laptop = !flipped.laptop;
    flipped.shared_only = !flipped.shared_only;
    const bool passed = about->check().has_value();
    fuzz::require(flipped.check().has_value() == passed, "about: the flags changed the check");
    if (!passed) return;
    const std::string& kind = about->kind;
    fuzz::require(kind.empty() || kind == "desktop" || kind == "tablet" || kind == "server" || kind == "phone",
                  "about: an unknown kind passed");
    for (const std::string* t : {&about->os, &about->browser, &about->timezone, &about->language})
        fuzz::require(utf8_count(*t) <= 64, "about: a text longer than 64 characters passed");
}

}  // namespace

TARNWICK_FUZZ_TARGET(keeper) {
    if (size > k_max_input) return -1;
    const auto text = fuzz::text_of(data, size);
    whole_keeper(text);
    round_trip<Device>(text, "device: what was read does not read back once written");
    round_trip<Display>(text, "display: what was read does not read back once written");
    round_trip<Note>(text, "note: what was read does not read back once written");
    round_trip<Backup>(text, "backup: what was read does not read back once written");
    round_trip<Pointer>(text, "pointer: what was read does not read back once written");
    round_trip<About>(text, "about: what was read does not read back once written");
    round_trip<AiWork>(text, "ai work: what was read does not read back once written");
    round_trip<backup::Settings>(text, "backup settings: what was read does not read back once written");
    if (const auto devices = read_devices(text)) {
        ordered_json list = ordered_json::array();
        for (const Device& d : *devices) list.push_back(d.serialize());
        const auto again = read_devices(to_compact(list));
        fuzz::require(again.has_value() && *again == *devices, "devices: the list does not read back once written");
    }
    if (const auto pointers = read_pointers(text)) {
        ordered_json map = ordered_json::object();
        for (const auto& [name, pointer] : *pointers) map[name] = pointer.serialize();
        const auto again = read_pointers(to_compact(map));
        fuzz::require(again.has_value() && *again == *pointers, "pointers: the map does not read back once written");
    }
    patched_device(text);
    checked_about(text);
    return 0;
}

}  // namespace tarnwick::fuzz::target_keeper
