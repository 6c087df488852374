/*
 * Turns the JSON bodies of the door's answers into typed values, one read function per kind of
 * answer. Most parse the whole body into a tree and look members up through `member`, `text_of`,
 * `whole_of` and `key_of`, which report a missing or mistyped member as absent instead of failing.
 * `read_sync` differs: it streams the body through `SyncReader`, which converts operations during
 * the parse and leaves the remaining members in `rest` for the same lookups. Broken JSON is an
 * error everywhere; how much a bad member matters is decided by each reader.
 */
#include "peer/answers.hpp"

#include <optional>

#include "util/encoding.hpp"
#include "util/json.hpp"

namespace tarnwick::peer {
namespace {

// Null means absent or not an object; a member holding JSON null still gives a pointer, so callers
// check the type as well. The pointer reaches into `object` and is good only while that lives
// unchanged.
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

// Only text that decodes to exactly 32 bytes is a key. The decoded buffer is wiped once its bytes
// are copied, so the heap keeps no second copy of them.
std::optional<SecretArray<32>> key_of(const json& value) {
    if (!value.is_string()) return std::nullopt;
    auto bytes = base64url_decode(value.get_ref<const std::string&>());
    if (!bytes || bytes->size() != 32) return std::nullopt;
    SecretArray<32> key{std::span<const std::uint8_t, 32>(bytes->data(), 32)};
    secure_wipe(bytes->data(), bytes->size());
    return key;
}

// `what` completes the sentence, as in "to a sync is not an object".
Error unreadable(std::string_view what) {
    return Error{ErrorKind::unavailable, "the door's answer " + std::string(what)};
}

// A sync answer read as the library's tree reader reads it (a key given
// twice keeps its last value), but for the elements of the top object's
// "ops" list: each is made into its operation as soon as it is read, and
// only an empty list is left in the tree. An answer of 16 MiB of
// operations was a tree of some 50 MiB.
class SyncReader {
    using Dom = nlohmann::detail::json_sax_dom_parser<json>;

public:
    // The false turns exceptions off in the tree builder: a syntax error makes the parse return
    // false instead of throwing.
    SyncReader() : dom_(rest, false) {}

    // `dom_` writes into this by reference, so it is declared before `dom_` and the reader must
    // stay in place during a parse.
    json rest;
    std::vector<store::Op> ops;
    // The first element of the list that does not read, in its order.
    std::optional<std::string> refused;

    bool null() {
        return value([](Dom& d) { return d.null(); });
    }
    bool boolean(bool v) {
        return value([&](Dom& d) { return d.boolean(v); });
    }
    bool number_integer(json::number_integer_t v) {
        return value([&](Dom& d) { return d.number_integer(v); });
    }
    bool number_unsigned(json::number_unsigned_t v) {
        return value([&](Dom& d) { return d.number_unsigned(v); });
    }
    bool number_float(json::number_float_t v, const json::string_t& text) {
        return value([&](Dom& d) { return d.number_float(v, text); });
    }
    bool string(json::string_t& v) {
        return value([&](Dom& d) { return d.string(v); });
    }
    bool binary(json::binary_t& v) {
        return value([&](Dom& d) { return d.binary(v); });
    }
    bool start_object(std::size_t n) {
        return open([&](Dom& d) { return d.start_object(n); }, false);
    }
    bool start_array(std::size_t n) {
        return open([&](Dom& d) { return d.start_array(n); }, true);
    }
    bool end_object() {
        return close([](Dom& d) { return d.end_object(); });
    }
    bool end_array() {
        return close([](Dom& d) { return d.end_array(); });
    }
    // Depth 1 is tested so that an "ops" key deeper in the answer is an ordinary member. A key
    // inside an element goes to that element's tree and leaves `ops_next_` alone.
    bool key(json::string_t& name) {
        if (in_element()) return element_dom_->key(name);
        ops_next_ = depth_ == 1 && name == "ops";
        return dom_.key(name);
    }
    template <class Exception>
    bool parse_error(std::size_t at, const std::string& token, const Exception& error) {
        return dom_.parse_error(at, token, error);
    }

private:
    // The top object is at depth 1 and its list of operations at 2.
    static constexpr std::size_t k_list = 2;

    // In {"ops":[{"a":1}]} the depth is 1 after the first brace, 2 after the bracket and 3 within
    // the element, so only the last is in an element. The list's own start and end go to `dom_`.
    bool in_element() const { return in_ops_ && depth_ > k_list; }

    // A value that takes the top "ops" key's place begins it again: the
    // last of a key given twice is the one read.
    void ops_begin() {
        ops_next_ = false;
        ops.clear();
        refused.reset();
    }
    template <class Add>
    bool value(Add&& add) {
        if (ops_next_) ops_begin();
        if (in_element()) return add(*element_dom_);
        if (!in_ops_ || depth_ != k_list) return add(dom_);
        // A bare value directly in the list, such as the 7 in "ops":[7], is a whole element: it
        // gets a tree of its own and is finished at once.
        json element;
        Dom one(element, false);
        const bool done = add(one);
        finish(element);
        return done;
    }
    template <class Add>
    bool open(Add&& add, bool list) {
        if (ops_next_) {
            ops_begin();
            // An object under "ops" leaves this false and goes into `rest` whole, where
            // `read_sync` sees that it is no list.
            in_ops_ = list;
        } else if (in_ops_ && depth_ == k_list) {
            element_.emplace();
            element_dom_.emplace(*element_, false);
        }
        // Counted before choosing the tree, so that an element's opening event already lands in
        // `element_dom_`.
        ++depth_;
        return add(in_element() ? *element_dom_ : dom_);
    }
    template <class Add>
    bool close(Add&& add) {
        // Asked before the depth drops, so that an element's closing event still reaches its own
        // tree.
        if (in_element()) {
            --depth_;
            const bool done = add(*element_dom_);
            if (depth_ == k_list) {
                finish(*element_);
                // The builder refers to `element_`, so it goes first.
                element_dom_.reset();
                element_.reset();
            }
            return done;
        }
        if (in_ops_ && depth_ == k_list) in_ops_ = false;
        --depth_;
        return add(dom_);
    }
    void finish(const json& element) {
        // After the first refusal nothing more is converted, and `ops` stays incomplete;
        // `read_sync` checks `refused` before taking it.
        if (refused) return;
        auto op = store::op_from_json(element);
        if (op) ops.push_back(std::move(*op));
        else refused = op.error().message;
    }

    Dom dom_;
    std::size_t depth_ = 0;
    bool ops_next_ = false;  // the last key was the top object's "ops"
    bool in_ops_ = false;    // within the top object's list of operations
    std::optional<json> element_;
    std::optional<Dom> element_dom_;
};

}  // namespace

// Accepts integers from 0 up; -1, 3.0 and "3" all give nothing. Unsigned is tested first because
// the library counts unsigned numbers as integers too, and 2^63 or more would not fit the signed
// read below.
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

// Fails only on a body that does not parse. A missing token becomes empty text, and the delegation
// object is written out again compactly and encoded as base64url text.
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

// No key, or one that does not decode to 32 bytes, is a successful empty result. A seat whose key
// does not read is left out without affecting the others.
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
    // An empty address counts as no seat.
    if (!address || address->empty()) return std::optional<std::string>();
    return address;
}

Result<SyncAnswer> read_sync(std::string_view body) {
    // The streaming parse below does not go through `parse_json`, so the text is checked here
    // first.
    if (auto problem = json_text_problem(body); !problem.empty()) return fail(ErrorKind::invalid, problem);
    SyncReader reader;
    if (!json::sax_parse(body.begin(), body.end(), &reader)) return fail(ErrorKind::invalid, "invalid JSON");
    const json& answer = reader.rest;
    if (!answer.is_object()) return std::unexpected(unreadable("to a sync is not an object"));
    SyncAnswer out;
    const auto high = whole_of(answer, "high");
    if (!high) return std::unexpected(unreadable("to a sync names no high mark"));
    out.high = *high;
    out.merged = whole_of(answer, "merged").value_or(0);
    // The marks move past what the answer carries, so operations that do
    // not read are refused whole rather than skipped.
    if (const json* ops = member(answer, "ops")) {
        // The array found in `rest` is empty by design and only proves the shape; the operations
        // come from `reader.ops`.
        if (!ops->is_array()) return std::unexpected(unreadable("to a sync carries no list of operations"));
        if (reader.refused)
            return std::unexpected(unreadable("to a sync carries an operation that does not read: " + *reader.refused));
        out.ops = std::move(reader.ops);
    }
    if (const json* want = member(answer, "want"); want && want->is_array()) {
        // All or nothing: ["a", 1] leaves `want` empty, yet the answer still reads.
        bool texts = true;
        for (const json& item : *want) texts = texts && item.is_string();
        if (texts)
            for (const json& item : *want) out.want.push_back(item.get<std::string>());
    }
    if (const json* marks = member(answer, "marks"); marks && marks->is_object()) {
        // Gathered aside first, so that one value that is not text leaves `out.marks` untouched
        // instead of half filled.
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
    // Only a JSON true counts; a missing level, 1 or "true" reads as false.
    out.level = level && level->is_boolean() && level->get<bool>();
    out.mark = text_of(answer, "mark").value_or(std::string());
    return out;
}

}  // namespace tarnwick::peer
