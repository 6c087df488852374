/*
 * Prepares a feedback message and reads what its report needs. `check` has to run before
 * `message`, which copies the fields as they are and tests only for emptiness. Refusals are whole
 * sentences carried in an `invalid` error. The readers of the system version and of the log return
 * none instead of an error, and each log line passes through `masked` before `tail` returns it.
 */
#include "diag/feedback.hpp"

#include <cstdlib>
#include <fstream>

#include "util/utf8.hpp"

namespace tarnwick::feedback {
namespace {

Error refused(std::string sentence) { return Error{ErrorKind::invalid, std::move(sentence)}; }

std::string trimmed(std::string_view text) { return std::string(trim_unicode_space(text)); }

// Compares single ASCII bytes, so the bytes of a multi-byte UTF-8 character never count as white
// space.
bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

Result<Feedback> check(Feedback given) {
    // Trimmed before the tests, so text of nothing but spaces is refused as empty and outer spaces
    // do not count toward the limit.
    given.text = trimmed(given.text);
    if (given.kind != "bug" && given.kind != "idea" && given.kind != "other")
        return std::unexpected(refused("feedback is bug, idea or other"));
    if (given.text.empty()) return std::unexpected(refused("say something first"));
    if (given.text.size() > k_max_text) return std::unexpected(refused("that is too long for one message"));
    bool pictures_fit = given.images.size() <= k_max_images;
    for (const auto& image : given.images) pictures_fit = pictures_fit && image.size() <= k_max_image;
    if (!pictures_fit) return std::unexpected(refused("at most four pictures, each a small JPEG"));
    given.name = trimmed(given.name);
    given.email = trimmed(given.email);
    return given;
}

json message(const Feedback& checked, std::optional<json> report) {
    json out = json::object();
    if (!checked.email.empty()) out["email"] = checked.email;
    out["images"] = checked.images;
    out["kind"] = checked.kind;
    if (!checked.name.empty()) out["name"] = checked.name;
    // The presence of `report` decides here; the `report` flag in `checked` is not read.
    if (report) {
        (*report)["page"] = checked.page;
        (*report)["browser"] = checked.browser;
        out["report"] = std::move(*report);
    }
    out["testing"] = false;
    out["text"] = checked.text;
    return out;
}

std::string endpoint(std::string_view base) {
    while (base.ends_with('/')) base.remove_suffix(1);
    return std::string(base) + "/feedback";
}

Result<std::uint64_t> issue_number(std::string_view answer) {
    auto parsed = parse_json(answer);
    if (!parsed) return std::unexpected(parsed.error());
    // Shared by each case where the answer parses as JSON but holds no usable number. Text that is
    // not JSON returns the parser's own error.
    const Error none = refused("the feedback server named no issue");
    if (!parsed->is_object()) return std::unexpected(none);
    const auto number = parsed->find("number");
    if (number == parsed->end()) return std::unexpected(none);
    if (number->is_number_unsigned()) return number->get<std::uint64_t>();
    // Covers a non-negative value stored as signed. A fraction such as 3.0, a string or -1 falls
    // through to the refusal.
    if (number->is_number_integer() && number->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(number->get<std::int64_t>());
    return std::unexpected(none);
}

std::string url_from_env() {
    const char* given = std::getenv("TARNWICK1_FEEDBACK_URL");
    if (given != nullptr && *given != '\0' && utf8_valid(given)) return given;
    return std::string(k_builtin_url);
}

std::optional<std::string> os_version_in(std::string_view text) {
    constexpr std::string_view key = "PRETTY_NAME=";
    std::size_t at = 0;
    // After a last line without a newline, `at` becomes the size plus one, which ends the loop.
    // The test also keeps `substr` from starting past the end.
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        // The key must open the line, and the first such line decides.
        if (line.starts_with(key)) {
            line.remove_prefix(key.size());
            while (line.starts_with('"')) line.remove_prefix(1);
            while (line.ends_with('"')) line.remove_suffix(1);
            return std::string(line);
        }
        at = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> os_version(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return os_version_in(text);
}

std::string masked(std::string_view line) {
    std::string out;
    std::size_t at = 0;
    while (true) {
        // The search resumes after the masked fragment, so a second "/v/" inside the same fragment
        // is hidden along with it. "GET /v/abc ok" becomes "GET /v/… ok".
        const std::size_t link = line.find("/v/", at);
        if (link == std::string_view::npos) break;
        std::size_t end = link + 3;
        while (end < line.size() && !is_white(line[end])) ++end;
        out.append(line.substr(at, link + 3 - at));
        // The mark is added only where something was hidden; a bare "/v/" stays as it is.
        if (end > link + 3) out += "\xE2\x80\xA6";  // …
        at = end;
    }
    out.append(line.substr(at));
    return out;
}

std::optional<std::vector<std::string>> tail(const std::filesystem::path& file, std::size_t count) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) return std::nullopt;
    const bool middle = static_cast<std::uintmax_t>(size) > k_tail_bytes;
    // A file of 307,200 bytes is read from byte 45,056, leaving out all but its last 262,144
    // bytes.
    const std::streamoff from = middle ? size - static_cast<std::streamoff>(k_tail_bytes) : 0;
    in.seekg(from);
    if (!in) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(size - from), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A short read, as when the file shrinks after its size was taken, gives none and not a part
    // of the tail.
    if (in.gcount() != static_cast<std::streamsize>(bytes.size())) return std::nullopt;
    // The cut can split a character. Its broken bytes fall in the first line, which is dropped
    // below. The views in `lines` point into this string, so it must stay alive until the copies
    // are made.
    const std::string text = utf8_replace_bad_runs(bytes);

    std::vector<std::string_view> lines;
    std::size_t at = 0;
    // The strict test means that a newline at the end of the file adds no empty last line.
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        const bool last = end == std::string::npos;
        if (last) end = text.size();
        std::string_view line(text.data() + at, end - at);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        at = end + 1;
    }
    // A read that began inside the file may have started in the middle of a line, so its first
    // line goes.
    std::size_t first = middle && !lines.empty() ? 1 : 0;
    // With 500 lines and a count of 200, `first` becomes 300. With 201 lines after a cut it stays
    // 1, since exactly 200 remain.
    if (lines.size() - first > count) first = lines.size() - count;
    std::vector<std::string> out;
    out.reserve(lines.size() - first);
    for (std::size_t i = first; i < lines.size(); ++i) out.push_back(masked(lines[i]));
    return out;
}

}  // namespace tarnwick::feedback
