#include "peer/answers.hpp"

#include "util/encoding.hpp"
#include "util/json.hpp"

namespace tarnwick::peer {
namespace {

const json* member(const json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(std::string(name));
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const json& object, std::string_view name) {
    const json* value = member(object, name);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<SecretArray<32>> key_of(const json& value) {
    if (!value.is_string()) return std::nullopt;
    auto bytes = base64url_decode(value.get_ref<const std::string&>());
    if (!bytes || bytes->size() != 32) return std::nullopt;
    SecretArray<32> key{std::span<const std::uint8_t, 32>(bytes->data(), 32)};
    secure_wipe(bytes->data(), bytes->size());
    return key;
}

Error unreadable(std::string_view what) {
    return Error{ErrorKind::unavailable, "the door's answer " + std::string(what)};
}

}  // namespace

std::optional<std::uint64_t> whole_of(const json& object, std::string_view name) {
    const json* value = member(object, name);
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer()) {
        const auto n = value->get<std::int64_t>();
        if (n >= 0) return static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

Result<Hello> read_hello(std::string_view body) {
    const json answer = TRY(parse_json(body));
    Hello out;
    out.token = text_of(answer, "token").value_or("");
    if (const json* delegation = member(answer, "delegation"); delegation && delegation->is_object())
        out.delegation = base64url_encode(as_bytes(to_compact(*delegation)));
    out.card_at = whole_of(answer, "card_at");
    out.door = text_of(answer, "door");
    return out;
}

Result<json> read_space(std::string_view body) { return parse_json(body); }

Result<std::optional<KeyCurrent>> read_key_current(std::string_view body) {
    const json answer = TRY(parse_json(body));
    const json* key = member(answer, "key");
    if (!key) return std::nullopt;
    auto current = key_of(*key);
    if (!current) return std::nullopt;
    KeyCurrent out{std::move(*current), {}};
    // A JSON object's members come in ascending order of their names.
    if (const json* seats = member(answer, "seats"); seats && seats->is_object()) {
        for (const auto& [name, value] : seats->items()) {
            if (auto seat = key_of(value)) out.seats.emplace_back(name, std::move(*seat));
        }
    }
    return std::optional<KeyCurrent>(std::move(out));
}

Result<std::optional<std::string>> read_seat(std::string_view body) {
    const json answer = TRY(parse_json(body));
    auto address = text_of(answer, "address");
    if (!address || address->empty()) return std::optional<std::string>();
    return address;
}

Result<SyncAnswer> read_sync(std::string_view body) {
    const json answer = TRY(parse_json(body));
    if (!answer.is_object()) return std::unexpected(unreadable("to a sync is not an object"));
    SyncAnswer out;
    const auto high = whole_of(answer, "high");
    if (!high) return std::unexpected(unreadable("to a sync names no high mark"));
    out.high = *high;
    out.merged = whole_of(answer, "merged").value_or(0);
    // The marks move past what the answer carries, so operations that do
    // not read are refused whole rather than skipped.
    if (const json* ops = member(answer, "ops")) {
        if (!ops->is_array()) return std::unexpected(unreadable("to a sync carries no list of operations"));
        out.ops.reserve(ops->size());
        for (const json& item : *ops) {
            auto op = store::op_from_json(item);
            if (!op) return std::unexpected(unreadable("to a sync carries an operation that does not read: " +
                                                       op.error().message));
            out.ops.push_back(std::move(*op));
        }
    }
    if (const json* want = member(answer, "want"); want && want->is_array()) {
        bool texts = true;
        for (const json& item : *want) texts = texts && item.is_string();
        if (texts)
            for (const json& item : *want) out.want.push_back(item.get<std::string>());
    }
    if (const json* marks = member(answer, "marks"); marks && marks->is_object()) {
        std::map<std::string, std::string> read;
        bool texts = true;
        for (const auto& [name, value] : marks->items()) {
            if (!value.is_string()) {
                texts = false;
                break;
            }
            read.emplace(name, value.get<std::string>());
        }
        if (texts) out.marks = std::move(read);
    }
    out.mark = text_of(answer, "mark");
    return out;
}

Result<Level> read_level(std::string_view body) {
    const json answer = TRY(parse_json(body));
    Level out;
    const json* level = member(answer, "level");
    out.level = level && level->is_boolean() && level->get<bool>();
    out.mark = text_of(answer, "mark").value_or(std::string());
    return out;
}

}  // namespace tarnwick::peer
