/*
 * Seals bytes under a passphrase into a small text file, opens such files again, and converts the
 * recovery payload to and from JSON. Sealing encrypts, armors and then puts the marker line in
 * front; opening checks that line, removes the armor if there is any and decrypts. The payload
 * functions know nothing of the encryption: a caller seals what to_json gives and parses what open
 * returns. Seed and vault values are built and read through SecretBytes, and the JSON parser's own
 * copies are overwritten.
 */
#include "vault/recovery_seal.hpp"

#include "util/json.hpp"
#include "vault/age_file.hpp"

namespace tarnwick::seal {
namespace {

std::unexpected<RecoveryError> refused(RecoveryError::Kind kind) { return std::unexpected(RecoveryError{kind, {}}); }

// Builds a new buffer of the exact joint size and moves it in, so what is already held is never
// copied through an ordinary string.
void append(SecretBytes& out, std::string_view text) {
    SecretBytes grown(out.size() + text.size());
    std::copy(out.view().begin(), out.view().end(), grown.mut().begin());
    std::copy(text.begin(), text.end(), grown.mut().begin() + static_cast<std::ptrdiff_t>(out.size()));
    out = std::move(grown);
}

// The parser's copies of secret strings are overwritten before they are freed.
void wipe_strings(json& value) {
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        secure_wipe(text.data(), text.size());
    } else if (value.is_structured()) {
        for (auto& item : value) wipe_strings(item);
    }
}

SecretBytes secret_text(const json& value) { return SecretBytes(as_bytes(value.get_ref<const std::string&>())); }

// A JSON string of secret text, escaped into the wiping buffer itself.
void append_string(SecretBytes& out, ByteView text) {
    // The worst case is six output bytes for one input byte, plus the two quotes, so put needs no
    // bounds check. Three bytes of input reserve 20.
    SecretBytes escaped(text.size() * 6 + 2);
    std::size_t n = 0;
    auto put = [&](char c) { escaped.mut()[n++] = static_cast<std::uint8_t>(c); };
    put('"');
    for (const std::uint8_t c : text) {
        if (c == '"' || c == '\\') {
            put('\\');
            put(static_cast<char>(c));
        } else if (c < 0x20) {
            const char* digits = "0123456789abcdef";
            for (const char e : {'\\', 'u', '0', '0', digits[c >> 4], digits[c & 15]}) put(e);
        } else {
            put(static_cast<char>(c));
        }
    }
    put('"');
    // Only the n bytes written are taken, not the whole worst-case buffer.
    append(out, as_text(escaped.view().first(n)));
}

}  // namespace

std::string RecoveryError::message() const {
    switch (kind) {
        case Open: return "wrong passphrase, or the seal is corrupt";
        case NotASeal: return "not a tarnwick recovery seal";
        case Seal: return "could not create the seal: " + text;
    }
    return {};
}

std::string RecoveryError::debug() const {
    switch (kind) {
        case Open: return "Open";
        case NotASeal: return "NotASeal";
        case Seal: return "Seal(" + json(text).dump() + ")";
    }
    return {};
}

RecoveryError::operator Error() const {
    // Only a failure to create a seal counts as internal; the two opening failures come from the
    // input or the passphrase and are reported as invalid.
    return Error{kind == Seal ? ErrorKind::internal : ErrorKind::invalid, message()};
}

SealResult<Bytes> seal_with(std::string_view passphrase, ByteView plaintext, std::optional<std::uint8_t> work_factor) {
    const unsigned factor = work_factor.value_or(k_default_work_factor);
    // Checked before the costly derivation. The upper bound is the opener's own ceiling, so a
    // factor of 23 is refused here and does not yield a file that open would reject.
    if (factor < age::k_min_work_factor || factor > k_max_opened_work_factor)
        return std::unexpected(RecoveryError::sealing("the work factor must be 1 to 22, or the seal could not be opened"));
    auto file = age::encrypt_with_passphrase(passphrase, plaintext, factor);
    if (!file) return std::unexpected(RecoveryError::sealing(file.error().message));
    const std::string armored = age::armor(*file);
    Bytes out(k_first_line.begin(), k_first_line.end());
    out.push_back('\n');
    out.insert(out.end(), armored.begin(), armored.end());
    return out;
}

SealResult<SecretBytes> open(std::string_view passphrase, ByteView sealed) {
    return open_up_to(passphrase, sealed, k_max_opened_work_factor);
}

SealResult<SecretBytes> open_up_to(std::string_view passphrase, ByteView sealed, unsigned max_work_factor) {
    const std::string_view text = as_text(sealed);
    // The marker has 16 bytes, so the text must have at least 17 before index 16 can be read. A
    // marker followed by a carriage return is refused too, since the line feed must come directly
    // after it.
    if (text.size() <= k_first_line.size() || !text.starts_with(k_first_line) || text[k_first_line.size()] != '\n')
        return refused(RecoveryError::NotASeal);
    const std::string_view body = text.substr(k_first_line.size() + 1);
    // Holds the decoded bytes for as long as file points into them; it must therefore outlive the
    // decryption below.
    std::optional<Bytes> dearmored;
    ByteView file = as_bytes(body);
    if (age::looks_armored(body)) {
        dearmored = age::dearmor(body);
        if (!dearmored) return refused(RecoveryError::Open);
        file = *dearmored;
    }
    auto plain = age::decrypt_with_passphrase(passphrase, file, max_work_factor);
    // The reason is dropped on purpose of the interface: a wrong passphrase and a damaged file
    // give the caller the same answer.
    if (!plain) return refused(RecoveryError::Open);
    return std::move(*plain);
}

SecretBytes SealPayload::to_json() const {
    SecretBytes out;
    // The identity and the entry names pass through ordinary strings; the seed and the values go
    // through append_string instead.
    append(out, "{\"v\":" + std::to_string(v) + ",\"user_did\":" + to_compact(json(user_did)) +
                    ",\"created\":" + std::to_string(created) + ",\"seed_hex\":");
    append_string(out, seed_hex.view());
    append(out, ",\"vault\":{");
    bool first = true;
    for (const auto& [name, hex] : vault) {
        // The comma goes before each entry except the first, so an empty map gives "{}" with
        // nothing in it.
        append(out, (first ? "" : ",") + to_compact(json(name)) + ":");
        append_string(out, hex.view());
        first = false;
    }
    append(out, "}}");
    return out;
}

Result<SealPayload> SealPayload::parse(std::string_view text) {
    auto parsed = parse_json_strict(text);
    if (!parsed) return std::unexpected(parsed.error());
    json value = std::move(*parsed);
    // The checks sit in a lambda so that each early return still passes the wipe below. A check
    // that returned straight from parse would leave the seed in freed memory.
    auto read = [&]() -> Result<SealPayload> {
        if (!value.is_object()) return fail(ErrorKind::invalid, "invalid type: expected a seal payload object");
        for (const char* name : {"v", "user_did", "created", "seed_hex"})
            if (!value.contains(name)) return fail(ErrorKind::invalid, std::string("missing field `") + name + "`");
        const json& v = value["v"];
        // The range is tested before the cast to eight bits, where 256 would turn into 0.
        if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 255)
            return fail(ErrorKind::invalid, "invalid value: `v` is not a number 0..255");
        if (!value["user_did"].is_string() || !value["seed_hex"].is_string())
            return fail(ErrorKind::invalid, "invalid type: `user_did` and `seed_hex` are strings");
        if (!value["created"].is_number_unsigned())
            return fail(ErrorKind::invalid, "invalid type: `created` is an unsigned number");
        SealPayload payload;
        payload.v = static_cast<std::uint8_t>(v.get<std::uint64_t>());
        payload.user_did = value["user_did"].get<std::string>();
        payload.created = value["created"].get<std::uint64_t>();
        payload.seed_hex = secret_text(value["seed_hex"]);
        // An absent vault and a null one both leave the map empty.
        if (value.contains("vault") && !value["vault"].is_null()) {
            const json& entries = value["vault"];
            if (!entries.is_object()) return fail(ErrorKind::invalid, "invalid type: `vault` is an object");
            for (const auto& [name, hex] : entries.items()) {
                if (!hex.is_string()) return fail(ErrorKind::invalid, "invalid type: `vault` values are strings");
                payload.vault.emplace(name, secret_text(hex));
            }
        }
        return payload;
    };
    auto result = read();
    // Must come after read, because the payload copies its secrets out of these strings.
    wipe_strings(value);
    return result;
}

}  // namespace tarnwick::seal
