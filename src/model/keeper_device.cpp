/*
 * Reads, writes, makes and changes the rows that describe the person's computers, and builds the
 * description a machine gives of itself. A description made by `About::this_machine` or read from
 * JSON can be handed to `Device::fresh`, which derives a name and habits from it; later a
 * `DevicePatch` is read and applied by `Device::patch`. Reading settles only shape and type, so
 * limits on length and range are held by `About::check` and `Device::patch`, which the caller has
 * to run. Parsers return at the first refusal.
 */
#include "model/keeper_device.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "model/keeper_read.hpp"
#include "substrate/text.hpp"
#include "tarnwick/version.hpp"
#include "util/utf8.hpp"

namespace tarnwick::keeper {
namespace {

// Indexed by the enum's value in both directions, by `to_string` and by the readers, so the words
// must stand in the order the enumerators are declared. The same goes for the next list.
constexpr std::array<std::string_view, 3> k_uptimes = {"always_on", "around", "intermittent"};
constexpr std::array<std::string_view, 2> k_files = {"sync", "user_only"};
// In the order of the members, which the array form of a row relies on.
constexpr std::array<std::string_view, 9> k_device_fields = {"id",    "name",    "kind",  "os",   "uptime",
                                                             "files", "primary", "shape", "color"};

// Counted in bytes, which equals letters here because only a to z is let through.
constexpr std::size_t k_shape_bytes = 16;
// The colors start at 1; 0 is kept free as the patch value that clears the choice.
constexpr std::uint8_t k_last_color = 12;
constexpr std::size_t k_device_name_chars = 64;

}  // namespace

// Returning the bare pointer works because the views cover string literals, which end in a zero
// byte and live as long as the program.
const char* to_string(Uptime uptime) { return k_uptimes[static_cast<std::size_t>(uptime)].data(); }
const char* to_string(Files files) { return k_files[static_cast<std::size_t>(files)].data(); }

// The position of the word in the list is cast straight to the enumerator, so `around`, at index
// 1, becomes `Uptime::around`.
Result<Uptime> read_uptime(const json& value) {
    return static_cast<Uptime>(TRY(detail::read_word(value, k_uptimes)));
}

Result<Files> read_files(const json& value) {
    return static_cast<Files>(TRY(detail::read_word(value, k_files)));
}

// ---- About ----

Result<About> About::deserialize(std::string_view text) { return deserialize(TRY(parse_json_strict(text))); }

template <std::same_as<json> J>
Result<About> About::deserialize(const J& value) {
    const auto r = TRY(JsonFields::of(value, detail::voice(), "struct About"));
    About a;
    TRY(r.read("kind", a.kind));
    TRY(r.read("os", a.os));
    TRY(r.read("browser", a.browser));
    TRY(r.read("timezone", a.timezone));
    TRY(r.read("language", a.language));
    TRY(r.read("daemon", a.daemon));
    TRY(r.read("laptop", a.laptop));
    TRY(r.read("shared_only", a.shared_only));
    return a;
}
template Result<About> About::deserialize(const json&);

namespace {

inline constexpr std::size_t k_about_text_max = 64;

// Linux names batteries BAT0, BAT1 and so on. Errors go into `ec` instead of being thrown: a
// missing folder skips the loop, a failure while walking ends it, and both answer false.
bool has_battery(const std::filesystem::path& folder) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("BAT")) return true;
    return false;
}

// DMI chassis types Portable, Laptop, Notebook and Sub Notebook.
bool portable_chassis(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return false;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file's number ends in a newline, and `from_chars` accepts neither blanks nor a plus sign
    // in front, so these are taken off first.
    std::string_view word = text;
    while (!word.empty() && std::isspace(static_cast<unsigned char>(word.front()))) word.remove_prefix(1);
    while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back()))) word.remove_suffix(1);
    if (word.starts_with('+')) word.remove_prefix(1);
    unsigned type = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), type);
    // The number must fill the whole word: "10\n" is trimmed to "10" and read as 10, a laptop,
    // while "10x" stops before the end and answers false.
    if (ec != std::errc{} || end != word.data() + word.size() || word.empty() || type > 255) return false;
    return type == 8 || type == 9 || type == 10 || type == 14;
}

}  // namespace

About About::this_machine(const std::filesystem::path& sys) {
    About a;
    // Only the presence of the variable counts; set to an empty value it still makes a server.
    a.kind = std::getenv("TARNWICK1_SERVE") != nullptr ? "server" : "desktop";
    a.os = "Linux";
    a.browser = std::string("Tarnwick ") + k_version;
    a.daemon = true;
    // Either sign is enough, and the chassis file is not opened once a battery is found.
    a.laptop = has_battery(sys / "class" / "power_supply") || portable_chassis(sys / "class" / "dmi" / "id" / "chassis_type");
    return a;
}

// Stops at the first fault. The limit is in characters, so 64 letters of two bytes each pass
// although they take 128 bytes.
Result<void> About::check() const {
    if (!kind.empty() && kind != "desktop" && kind != "tablet" && kind != "server" && kind != "phone")
        return fail(ErrorKind::invalid, "unknown device kind: " + kind);
    for (const std::string* text : {&os, &browser, &timezone, &language}) {
        const auto chars = utf8_decode(*text);
        // Text that is not UTF-8 cannot be counted in characters; its bytes
        // bound it instead.
        const std::size_t count = chars ? chars->size() : text->size();
        if (count > k_about_text_max) return fail(ErrorKind::invalid, "device description too long");
    }
    return {};
}

ordered_json About::serialize() const {
    ordered_json out = ordered_json::object();
    out["kind"] = kind;
    out["os"] = os;
    out["browser"] = browser;
    out["timezone"] = timezone;
    out["language"] = language;
    // A flag left out reads back as false, the member's default, so nothing is lost.
    if (daemon) out["daemon"] = true;
    if (laptop) out["laptop"] = true;
    if (shared_only) out["shared_only"] = true;
    return out;
}

// ---- Device ----

Result<Device> Device::deserialize(std::string_view text) { return deserialize(TRY(parse_json_strict(text))); }

template <std::same_as<json> J>
Result<Device> Device::deserialize(const J& value) {
    const auto r = TRY(JsonFields::of(value, detail::voice(), "struct Device", k_device_fields));
    Device d;
    // Only these two refuse the row when missing. Other members keep their defaults, which for
    // `uptime` is `around` and for `files` is `sync`.
    TRY(r.require("id", d.id));
    TRY(r.require("name", d.name));
    TRY(r.read("kind", d.kind));
    TRY(r.read("os", d.os));
    TRY(r.read_with("uptime", d.uptime, read_uptime));
    TRY(r.read_with("files", d.files, read_files));
    TRY(r.read("primary", d.primary));
    TRY(r.read("shape", d.shape));
    TRY(detail::read_optional(r, "color", d.color));
    return d;
}
template Result<Device> Device::deserialize(const json&);

ordered_json Device::serialize() const {
    ordered_json out = ordered_json::object();
    out["id"] = id;
    out["name"] = name;
    out["kind"] = kind;
    out["os"] = os;
    out["uptime"] = to_string(uptime);
    out["files"] = to_string(files);
    if (primary) out["primary"] = true;
    if (!shape.empty()) out["shape"] = shape;
    if (color) out["color"] = *color;
    return out;
}

// Special names come first, then the general pattern. A macOS laptop is "Mac" because that test
// precedes the laptop one; a phone with "Android" falls through to "Android phone", a server
// without a system becomes "A server", and "Linux" without a kind "Linux device".
std::string Device::named_from(const About& about) {
    const std::string& kind = about.kind;
    const std::string& os = about.os;
    if (kind == "desktop") {
        if (os == "macOS") return "Mac";
        if (about.laptop) return os + " laptop";
    } else if (kind == "tablet" && (os == "iOS" || os == "iPadOS")) {
        return "iPad";
    } else if (kind == "phone" && os == "iOS") {
        return "iPhone";
    }
    if (!os.empty()) return kind.empty() ? os + " device" : os + " " + kind;
    return kind.empty() ? "A device" : "A " + kind;
}

Device Device::fresh(const About& about) {
    Device d;
    // Four random bytes, written as eight hexadecimal characters; `Keeper::name_hardware_by_key`
    // may later replace them with the key address.
    d.id = hail::random_hex(4);
    d.name = named_from(about);
    d.kind = about.kind;
    d.os = about.os;
    const bool handheld = about.kind == "tablet" || about.kind == "phone";
    // A server gets `always_on` and `sync`, a phone or tablet `intermittent` and `user_only`, and
    // everything else, an empty kind included, `around` and `sync`. `primary`, `shape` and `color`
    // stay at their defaults for the caller to set.
    d.uptime = about.kind == "server" ? Uptime::always_on : handheld ? Uptime::intermittent : Uptime::around;
    d.files = handheld ? Files::user_only : Files::sync;
    return d;
}

// Every check stands before the first assignment; mixing the two would leave a refused row partly
// changed.
Result<void> Device::patch(const DevicePatch& change) {
    if (change.shape) {
        // The empty text passes as well, since it holds no forbidden character, and so clears the
        // shape below.
        const bool word = change.shape->size() <= k_shape_bytes &&
                          change.shape->find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos;
        if (!word) return fail(ErrorKind::invalid, "a device's kind is a short lowercase word");
    }
    if (change.color && *change.color > k_last_color) return fail(ErrorKind::invalid, "a device's color is 1 to 12");
    std::string trimmed;
    if (change.name) {
        // The length counts what was given, blanks around it included.
        trimmed = trim_unicode_space(*change.name);
        // A name of blanks alone is refused as empty. 62 letters with three blanks around them
        // count as 65 and are refused too, though the trimmed name would fit.
        if (trimmed.empty() || utf8_count(*change.name) > k_device_name_chars)
            return fail(ErrorKind::invalid, "a device name is one to 64 characters");
    }
    if (change.name) name = std::move(trimmed);
    if (change.uptime) uptime = *change.uptime;
    if (change.files) files = *change.files;
    if (change.shape) shape = *change.shape;
    if (change.color) {
        if (*change.color == 0) color.reset();
        else color = *change.color;
    }
    return {};
}

template <std::same_as<json> J>
Result<std::vector<Device>> read_devices(const J& value) {
    // Tested first because iterating a JSON object would walk its member values, and null would
    // pass as an empty list.
    if (!value.is_array()) return fail(detail::voice().kind, "invalid type: expected a sequence of devices");
    std::vector<Device> out;
    out.reserve(value.size());
    for (const json& item : value) {
        Device d = TRY(Device::deserialize(item));
        out.push_back(std::move(d));
    }
    return out;
}
template Result<std::vector<Device>> read_devices(const json&);

Result<std::vector<Device>> read_devices(std::string_view text) { return read_devices(TRY(parse_json_strict(text))); }

// ---- DevicePatch ----

Result<DevicePatch> DevicePatch::deserialize(std::string_view text) {
    return deserialize(TRY(parse_json_strict(text)));
}

// Nothing is judged here beyond type and word: a color of 200 reads well and is refused only by
// `Device::patch`.
template <std::same_as<json> J>
Result<DevicePatch> DevicePatch::deserialize(const J& value) {
    const auto r = TRY(JsonFields::of(value, detail::voice(), "struct DevicePatch"));
    DevicePatch p;
    TRY(r.read("name", p.name));
    TRY(r.read_with("uptime", p.uptime, read_uptime));
    TRY(r.read_with("files", p.files, read_files));
    TRY(r.read("shape", p.shape));
    TRY(detail::read_optional(r, "color", p.color));
    return p;
}
template Result<DevicePatch> DevicePatch::deserialize(const json&);

}  // namespace tarnwick::keeper
