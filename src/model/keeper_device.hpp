#pragma once
// The person's computers as the keeper record lists them: one `Device` row
// per machine, the two words that describe it (`Uptime`, `Files`), the
// owner's change of a row (`DevicePatch`), and the description a computer
// or browser gives of itself (`About`), which the keeper keeps with every
// identity it met.
//
// Readers take JSON text (or its bytes) or a parsed value and check only
// shape and type: a key named twice, a value of the wrong type, a word
// outside its list or a missing `id` or `name` refuses the whole record;
// keys a record does not know are skipped. Lengths and ranges are checked
// where a row is made or changed (`Device::fresh`, `Device::patch`), never
// on reading. The value readers are templates over `json` alone, so that a
// string given to `deserialize` is always read as JSON text. Everything here is a plain value and a pure function of its
// arguments (`Device::fresh` also draws random bytes); any thread.

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace tarnwick::keeper {

// How often a device is on.
enum class Uptime { always_on, around, intermittent };
// What a device keeps of the person's spaces: everything, or the person's
// lists and chats and only the files opened there.
enum class Files { sync, user_only };

const char* to_string(Uptime uptime);
const char* to_string(Files files);
// The word as a JSON string, or an object whose only member is the word with
// the value null; anything else is refused. A door row's `uptime` reads so too.
Result<Uptime> read_uptime(const json& value);
Result<Files> read_files(const json& value);

// What a device or browser says of itself. Every member is optional when
// reading; the five texts are always written, each flag only when true.
struct About {
    std::string kind;  // "desktop", "tablet", "server", "phone" or empty
    std::string os;
    std::string browser;
    std::string timezone;
    std::string language;
    bool daemon = false;       // a computer that runs this program, not a browser
    bool laptop = false;
    bool shared_only = false;  // nowhere safe to keep the account

    static Result<About> deserialize(std::string_view text);
    template <std::same_as<json> J>
    static Result<About> deserialize(const J& value);
    ordered_json serialize() const;

    // The computer this program runs on, with `sys` the folder that holds
    // "class/power_supply" and "class/dmi/id/chassis_type" ("/sys" outside
    // tests). A file or folder that cannot be read only makes it no laptop.
    static About this_machine(const std::filesystem::path& sys = "/sys");
    // A known kind (or none) and texts of at most 64 characters; the flags
    // are not looked at.
    Result<void> check() const;

    bool operator==(const About&) const = default;
};

struct DevicePatch;

// One of the person's computers. Read from an object, or from an array of
// the members in declared order.
struct Device {
    std::string id;    // eight hexadecimal characters when made; later the machine's key address
    std::string name;
    std::string kind;
    std::string os;
    Uptime uptime = Uptime::around;
    Files files = Files::sync;
    bool primary = false;             // the row of the computer the profile runs on
    std::string shape;                // how the device is drawn; empty when none is chosen
    std::optional<std::uint8_t> color;

    static Result<Device> deserialize(std::string_view text);
    template <std::same_as<json> J>
    static Result<Device> deserialize(const J& value);
    // Members in declared order: the first six always, `primary` when true,
    // `shape` when not empty, `color` when set.
    ordered_json serialize() const;

    // A new row for a machine first seen: a random id, a name from the
    // description, and the uptime and files its kind suggests.
    static Device fresh(const About& about);
    // The name a machine gets from its description ("Mac", "iPhone",
    // "Linux desktop", "A device").
    static std::string named_from(const About& about);
    // Applies the owner's change after checking all of it; on refusal the
    // row is left as it was and the error holds the sentence for the person.
    Result<void> patch(const DevicePatch& change);

    bool operator==(const Device&) const = default;
};

// A JSON array of devices; the first refused element refuses the list.
template <std::same_as<json> J>
Result<std::vector<Device>> read_devices(const J& value);
Result<std::vector<Device>> read_devices(std::string_view text);

// The owner's change of one row: each member is optional, and a missing or
// null one leaves that part of the row as it is.
struct DevicePatch {
    std::optional<std::string> name;
    std::optional<Uptime> uptime;
    std::optional<Files> files;
    std::optional<std::string> shape;       // the empty text clears it
    std::optional<std::uint8_t> color;      // 0 clears it, 1 to 12 sets it

    static Result<DevicePatch> deserialize(std::string_view text);
    template <std::same_as<json> J>
    static Result<DevicePatch> deserialize(const J& value);

    bool operator==(const DevicePatch&) const = default;
};

}  // namespace tarnwick::keeper
