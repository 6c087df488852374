#include "frames/worker_lines.hpp"

#include <charconv>

#include "frames/manifest.hpp"
#include "model/named_keys.hpp"
#include "model/roles.hpp"
#include "model/space_paths.hpp"
#include "store/store.hpp"
#include "util/encoding.hpp"

namespace tarnwick::arbiter {

namespace {

std::string line_text(const json& line, const char* name) {
    const auto it = line.find(name);
    return it != line.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

int base64_digit(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Why a text is not strict padded base64, in the decoder's words.
std::string base64_fault(std::string_view text) {
    std::size_t pad = 0;
    while (pad < text.size() && pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
    const std::size_t digits = text.size() - pad;
    for (std::size_t i = 0; i < digits; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (base64_digit(c) < 0)
            return "Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(i) + ".";
    }
    if (text.size() % 4 != 0) return "Invalid input length.";
    if (pad > 0 && digits % 4 < 2) return "Invalid padding";
    if (digits > 0) {
        const auto last = static_cast<unsigned char>(text[digits - 1]);
        return "Invalid last symbol " + std::to_string(last) + ", offset " + std::to_string(digits - 1) + ".";
    }
    return "Invalid padding";
}

}  // namespace

KvAsk read_kv(const json& line) {
    KvAsk ask;
    ask.op = line_text(line, "op");
    ask.key = line_text(line, "key");
    if (const auto it = line.find("value"); it != line.end() && it->is_string()) ask.value = it->get<std::string>();
    if (const auto it = line.find("proof"); it != line.end()) ask.proof = &*it;
    return ask;
}

KvRoute route_kv(std::string_view session, const KvAsk& ask) {
    auto [shelf, rest] = door::shelf_of(std::string(session), ask.key);
    KvRoute route{std::move(shelf), std::move(rest), {}, std::nullopt, false};
    route.presented = route.shelf.presented();
    if (const auto* table = std::get_if<door::Shelf::Table>(&route.shelf.value)) route.table = table->name;
    route.writes = ask.op == "put" || ask.op == "del" || ask.op == "add";
    return route;
}

Result<void> grants(const library::Manifest* manifest, bool writes, bool shared) {
    if (shared) return {};
    const library::DataGrant data = manifest ? manifest->data : library::DataGrant::none;
    if (writes && data == library::DataGrant::write) return {};
    if (!writes && data != library::DataGrant::none) return {};
    const std::string word = writes ? "write" : "read";
    return fail(ErrorKind::forbidden, "this frame's manifest does not ask to " + word + " the space's files (`\"data\": \"" +
                                          word + "\"`)");
}

Result<void> forwardable(const KvAsk& ask, const KvRoute& route) {
    const bool prefix = ask.op == "list" || ask.op == "query";
    if (prefix && route.rest.empty()) return {};
    if (!store::key_ok(route.rest)) return std::unexpected(store::StoreError::bad_key(route.rest).to_error());
    return {};
}

Result<std::uint64_t> add_amount(std::string_view text) {
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return fail(ErrorKind::invalid, "cannot parse integer from empty string");
    for (const char c : text)
        if (c < '0' || c > '9') return fail(ErrorKind::invalid, "invalid digit found in string");
    std::uint64_t amount = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), amount);
    if (ec != std::errc{} || end != text.data() + text.size())
        return fail(ErrorKind::invalid, "number too large to fit in target type");
    return amount;
}

FileAsk read_file(const json& line) {
    FileAsk ask;
    ask.op = line_text(line, "op");
    ask.path = std::string(space::trim_slashes(line_text(line, "path")));
    const auto own = line.find("own");
    ask.own = own != line.end() && own->is_boolean() && own->get<bool>();
    ask.writes = ask.op == "write" || ask.op == "remove";
    return ask;
}

Result<std::filesystem::path> file_path(std::string_view trimmed) {
    if (trimmed.empty()) return std::filesystem::path();
    const auto refused = [&] { return fail(ErrorKind::invalid, keys::quoted(trimmed) + " is not a path in this space"); };
    auto safe = space::safe_path(trimmed);
    if (!safe) return refused();
    for (const auto& name : *safe)
        if (name.native().starts_with('.')) return refused();
    return *safe;
}

Result<std::string> file_body(const json& line) {
    const std::string text = line_text(line, "body");
    auto bytes = base64_decode(text);
    if (!bytes) return fail(ErrorKind::invalid, base64_fault(text));
    if (bytes->size() > k_worker_file_max) return fail(ErrorKind::too_large, "a file a frame writes is at most 8 MiB");
    return std::string(bytes->begin(), bytes->end());
}

}  // namespace tarnwick::arbiter
