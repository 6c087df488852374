/*
 * Converts an Executor between its compact text line, its JSON form and its fields, and derives
 * from the fields the URLs to connect to. The line form saves space by shrinking an envelope base
 * to a reference into the direct addresses, so envelope_field and expand_envelope must change
 * together and the address order carries meaning. Parsing accepts URL text without judging its
 * scheme; relay_endpoint and envelope_endpoint do that when a target is asked for, and answer with
 * nothing if it is unsuitable.
 */
#include "substrate/executor.hpp"

#include "substrate/record_line.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace tarnwick::hail {
namespace {

// Empty text counts as no digits; host_port relies on this to refuse "host:" and expand_envelope
// to leave a lone "h" as it is.
bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// "host:port" split at the last ":", with a non-empty host and a port of
// digits; none otherwise.
std::optional<std::pair<std::string_view, std::string_view>> host_port(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
    if (host.empty() || !all_digits(port)) return std::nullopt;
    return std::pair{host, port};
}

// The u field: an envelope base that names one of the direct hosts shrinks
// to its scheme letter, port and the address's index.
std::string envelope_field(const std::string& base, const std::vector<std::string>& direct) {
    // With direct addresses "a:1" and "b:2", an https base on host b and port 8443 becomes
    // "s8443.1", and an http base on host a and port 80 becomes "h80", index 0 being left out. The
    // direct address's own port plays no part in the match. A base with a path, without a port or
    // on another host is kept whole.
    const std::size_t sep = base.find("://");
    if (sep == std::string::npos) return base;
    const std::string_view scheme = std::string_view(base).substr(0, sep);
    char letter = 0;
    if (scheme == "http") letter = 'h';
    else if (scheme == "https") letter = 's';
    else return base;
    std::string_view rest = std::string_view(base).substr(sep + 3);
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    const auto base_hp = host_port(rest);
    if (!base_hp) return base;
    for (std::size_t i = 0; i < direct.size(); ++i) {
        const auto hp = host_port(direct[i]);
        if (!hp || hp->first != base_hp->first) continue;
        std::string out(1, letter);
        out += base_hp->second;
        if (i > 0) out += "." + std::to_string(i);
        return out;
    }
    return base;
}

// Reverses envelope_field. Text that is not a letter, digits and an optional index is returned
// unchanged, so a full URL passes through although it also begins with "h". A well-formed short
// form whose index names no usable direct address yields nothing.
std::optional<std::string> expand_envelope(const std::string& value, const std::vector<std::string>& direct) {
    if (value.empty() || (value[0] != 'h' && value[0] != 's')) return value;
    const std::string_view rest = std::string_view(value).substr(1);
    const std::size_t dot = rest.find('.');
    const std::string_view port = rest.substr(0, dot);
    const std::string_view index_text = dot == std::string_view::npos ? std::string_view("0") : rest.substr(dot + 1);
    if (!all_digits(port) || !all_digits(index_text)) return value;
    const auto index = record::read_unsigned(index_text, UINT64_MAX);
    if (!index || *index >= direct.size()) return std::nullopt;
    const auto hp = host_port(direct[*index]);
    if (!hp) return std::nullopt;
    return std::string(value[0] == 'h' ? "http://" : "https://") + std::string(hp->first) + ":" + std::string(port);
}

// Whether a URL that becomes a connection target uses a web scheme.
bool web_scheme(std::string_view url) {
    const std::size_t sep = url.find("://");
    if (sep == std::string_view::npos) return false;
    const std::string scheme = ascii_lower(url.substr(0, sep));
    return scheme == "https" || scheme == "http";
}

const char* json_kind(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "boolean";
        // Signed and unsigned integers are separate types in the JSON library but share one word
        // in error messages.
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer";
        case json::value_t::number_float: return "floating point";
        case json::value_t::string: return "string";
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

std::unexpected<Error> invalid_type(const json& v, std::string_view expected) {
    return fail(ErrorKind::invalid, std::string("invalid type: ") + json_kind(v) + ", expected " + std::string(expected));
}

Result<std::string> json_string(const json& v) {
    if (!v.is_string()) return invalid_type(v, "a string");
    return v.get<std::string>();
}

// Null becomes an empty optional, while a value of another wrong type is still an error.
Result<std::optional<std::string>> json_optional_string(const json& v) {
    if (v.is_null()) return std::optional<std::string>();
    return TRY(json_string(v));
}

}  // namespace

// The priority is written unconditionally, so it anchors the separators: d puts its ";" after
// itself and the later fields put theirs in front. Empty optional values are left out, so they
// read back as absent.
std::string Executor::to_line() const {
    std::string line;
    if (!device_pk.empty()) line += "d=" + device_pk + ";";
    line += "p=" + std::to_string(priority);
    if (relay_url && !relay_url->empty()) line += ";r=" + record::esc(*relay_url);
    if (!direct_addrs.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < direct_addrs.size(); ++i) joined += (i ? "," : "") + direct_addrs[i];
        line += ";a=" + record::esc(joined);
    }
    if (cert_hash && !cert_hash->empty()) line += ";h=" + *cert_hash;
    if (envelope_base && !envelope_base->empty())
        line += ";u=" + record::esc(envelope_field(*envelope_base, direct_addrs));
    return line;
}

// Fields are looked up by letter, so their order in the line does not matter. A bad d or p refuses
// the whole line, whereas an envelope that cannot be expanded only leaves envelope_base empty.
RecordResult<Executor> Executor::from_line(std::string_view line) {
    const record::Fields fields = record::parse_fields(line);
    Executor e;
    if (auto d = record::field(fields, "d"); d && !d->empty()) {
        // Decoded only as a test; the address is kept in its text form.
        if (!record::decode_pk(*d)) return std::unexpected(RecordError::bad_field("d"));
        e.device_pk = *d;
    }
    if (auto p = record::field(fields, "p")) {
        const auto value = record::read_unsigned(*p, 255);
        if (!value) return std::unexpected(RecordError::bad_field("p"));
        e.priority = static_cast<std::uint8_t>(*value);
    }
    if (auto a = record::field(fields, "a")) {
        std::size_t start = 0;
        while (true) {
            const std::size_t comma = a->find(',', start);
            // Empty pieces are kept as entries, which preserves the positions that the index in u
            // counts by.
            e.direct_addrs.push_back(a->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    e.relay_url = record::field(fields, "r");
    e.cert_hash = record::field(fields, "h");
    // Must come after the a field has been split, because the short form is resolved against
    // direct_addrs.
    if (auto u = record::field(fields, "u")) e.envelope_base = expand_envelope(*u, e.direct_addrs);
    return e;
}

// Accepts either a full web URL, returned as it stands, or the short form "mN:port", where N
// counts k_reflector_hosts from 1: "m2:443" gives an https URL on the second host with port 443.
// Anything else gives nothing.
std::optional<std::string> Executor::relay_endpoint() const {
    if (!relay_url || relay_url->empty()) return std::nullopt;
    if (relay_url->find("://") != std::string::npos) {
        if (!web_scheme(*relay_url)) return std::nullopt;
        return *relay_url;
    }
    const std::size_t colon = relay_url->rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string token = relay_url->substr(0, colon);
    for (std::size_t n = 0; n < k_reflector_hosts.size(); ++n)
        if (token.starts_with('m') && token.substr(1) == std::to_string(n + 1))
            return "https://" + std::string(k_reflector_hosts[n]) + ":" + relay_url->substr(colon + 1) + "/";
    return std::nullopt;
}

std::optional<std::string> Executor::envelope_endpoint(std::string_view address) const {
    // The scheme is tested here because expand_envelope hands on text it does not recognise.
    // Trailing slashes are then dropped so that a single one precedes "t".
    if (!envelope_base || envelope_base->empty() || !web_scheme(*envelope_base)) return std::nullopt;
    std::string_view base = *envelope_base;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base) + "/t/" + std::string(address);
}

// Unlike the line form, an optional that holds an empty string is still written, so it survives a
// round trip. The priority must be present because from_json insists on it.
ordered_json Executor::to_json() const {
    ordered_json out = ordered_json::object();
    if (!device_pk.empty()) out["device_pk"] = device_pk;
    if (relay_url) out["relay_url"] = *relay_url;
    if (!direct_addrs.empty()) out["direct_addrs"] = direct_addrs;
    if (cert_hash) out["cert_hash"] = *cert_hash;
    out["priority"] = priority;
    if (envelope_base) out["envelope_base"] = *envelope_base;
    return out;
}

Result<Executor> Executor::from_json(const json& value) {
    if (!value.is_object()) return invalid_type(value, "struct Executor");
    // Both names fill the same field, so accepting the two together would let the iteration order
    // pick the winner.
    if (value.contains("envelope_base") && value.contains("envelope_url"))
        return fail(ErrorKind::invalid, "duplicate field `envelope_base`");
    Executor e;
    bool have_priority = false;
    // Unknown members are ignored. The device address is taken as text here and not decoded, which
    // differs from from_line.
    for (const auto& [key, v] : value.items()) {
        if (key == "device_pk") {
            e.device_pk = TRY(json_string(v));
        } else if (key == "relay_url") {
            e.relay_url = TRY(json_optional_string(v));
        } else if (key == "direct_addrs") {
            if (!v.is_array()) return invalid_type(v, "a sequence");
            for (const auto& item : v) e.direct_addrs.push_back(TRY(json_string(item)));
        } else if (key == "cert_hash") {
            e.cert_hash = TRY(json_optional_string(v));
        } else if (key == "priority") {
            if (!v.is_number_integer()) return invalid_type(v, "u8");
            // The JSON parser stores non-negative integers as unsigned, so -1 and 256 both end
            // here as out of range, while 1.5 is refused above as a wrong type.
            if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 255)
                return fail(ErrorKind::invalid, "invalid value: integer `" + v.dump() + "`, expected u8");
            e.priority = static_cast<std::uint8_t>(v.get<std::uint64_t>());
            have_priority = true;
        } else if (key == "envelope_base" || key == "envelope_url") {
            e.envelope_base = TRY(json_optional_string(v));
        }
    }
    if (!have_priority) return fail(ErrorKind::invalid, "missing field `priority`");
    return e;
}

// Null is a successful result holding no executor, which the caller can tell apart from a
// malformed one.
Result<std::optional<Executor>> Executor::from_json_optional(const json& value) {
    if (value.is_null()) return std::optional<Executor>();
    return TRY(from_json(value));
}

Result<Executor> Executor::from_json_text(std::string_view text) {
    const json value = TRY(parse_json_strict(text));
    return from_json(value);
}

}  // namespace tarnwick::hail
