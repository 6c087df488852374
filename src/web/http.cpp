/*
 * Implements the helpers over plain requests and answers: case-blind header lookup and
 * replacement, splitting a target at its first question mark, ready-made answers and the loopback
 * address test. Lookups and splits return views into the request's own strings, so a view must not
 * outlive the request or a change to what it points into.
 */
#include "web/http.hpp"

#include <arpa/inet.h>
#include <system_error>
#include <netinet/in.h>


namespace tarnwick::web {
namespace {

// Folds ASCII letters by hand, so the result does not depend on the locale; other bytes must match
// exactly.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string_view> header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (same_name(key, name)) return std::string_view(value);
    return std::nullopt;
}

// The new entry goes to the end of the list, spelled as `name` is here, whatever case the erased
// ones had.
void set_header(Headers& headers, std::string_view name, std::string value) {
    std::erase_if(headers, [&](const auto& entry) { return same_name(entry.first, name); });
    headers.emplace_back(std::string(name), std::move(value));
}

// The error code overload keeps the destructor from throwing; a file already moved away is no
// error.
StagedBody::~StagedBody() {
    if (file.empty()) return;
    std::error_code ec;
    std::filesystem::remove(file, ec);
}

// "/a?x=1" gives "/a", and "?x=1" gives "/".
std::string_view Request::path() const {
    std::string_view whole = target;
    const auto mark = whole.find('?');
    if (mark != std::string_view::npos) whole = whole.substr(0, mark);
    return whole.empty() ? std::string_view("/") : whole;
}

std::string_view Request::query() const {
    const auto mark = target.find('?');
    return mark == std::string::npos ? std::string_view() : std::string_view(target).substr(mark + 1);
}

Response text(int status, std::string_view body) {
    Response answer{status, {}, std::string(body)};
    answer.headers.emplace_back("content-type", std::string(k_plain));
    return answer;
}

Response json_answer(int status, const json& value) {
    // Text that is not UTF-8 (a name read from disk) is written replaced:
    // dump() would throw from inside the handler.
    Response answer{status, {}, to_compact(value)};
    answer.headers.emplace_back("content-type", std::string(k_json));
    return answer;
}

Response empty(int status) { return Response{status, {}, {}}; }

bool is_loopback_ip(std::string_view ip) {
    const std::string text(ip);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6) != 0;
    return false;
}

}  // namespace tarnwick::web
