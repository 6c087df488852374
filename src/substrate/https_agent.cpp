/*
 * Makes one blocking request through libcurl and returns either the answer or a failure that tells
 * how it ended. HttpsAgent::call first puts the URL through url_refusal, then sets up a fresh easy
 * handle and gives libcurl a Reading from its own stack, which on_header and on_body fill while
 * curl_easy_perform runs. Afterwards the body limit is looked at before curl's own result, because
 * exceeding the limit also shows up as a curl error. https_agent starts libcurl's global state
 * before it hands out an agent.
 */
#include "substrate/https_agent.hpp"

#include <memory>
#include <mutex>

#include "substrate/curl_call.hpp"
#include "util/utf8.hpp"

namespace tarnwick::hail {
namespace {

// What the two callbacks share with call, reached through libcurl's user pointer. It must outlive
// the transfer, and progress points into the caller's HttpCall. The over flag tells a stop made by
// on_body from other write errors.
struct Reading {
    HttpAnswer answer;
    std::size_t max_body = 0;
    bool truncate = false;
    bool over = false;
    const std::function<void(std::size_t)>* progress = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* r = static_cast<Reading*>(user);
    const std::size_t n = size * count;
    // Testing before appending keeps the body from ever passing max_body, so the subtraction below
    // cannot wrap. With a bound of 10, 8 bytes held and a piece of 5, truncate takes 2 more;
    // without it the body stays at 8. Exactly 10 bytes are within the bound.
    if (r->answer.body.size() + n > r->max_body) {
        r->over = true;
        if (r->truncate) r->answer.body.append(data, r->max_body - r->answer.body.size());
        return 0;  // stops the transfer
    }
    r->answer.body.append(data, n);
    // call sets the pointer even when the caller gave no function, so both the pointer and the
    // function behind it are tested.
    if (r->progress && *r->progress) (*r->progress)(r->answer.body.size());
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* r = static_cast<Reading*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        r->answer.headers.clear();  // a new answer after an interim one
        return n;
    }
    const auto colon = line.find(':');
    // The blank line that ends the headers has no colon. It still has to return n, because any
    // other count makes libcurl abort the transfer.
    if (colon == std::string_view::npos) return n;
    std::string name = ascii_lower(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    r->answer.headers[std::move(name)] = std::string(value);
    return n;
}

struct EasyFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::optional<std::string> url_refusal(std::string_view url) {
    if (url.starts_with("https://")) return std::nullopt;
    constexpr std::string_view loopback = "http://127.0.0.1";
    if (url.starts_with(loopback)) {
        std::string_view rest = url.substr(loopback.size());
        if (rest.starts_with(':')) {
            rest.remove_prefix(1);
            std::size_t digits = 0;
            while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
            rest.remove_prefix(digits);
            if (digits == 0) rest = "x";  // "http://127.0.0.1:" names no port
        }
        if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return std::nullopt;
    }
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos || scheme > 16) return "that is no address asked: only https://, or http:// to 127.0.0.1";
    return std::string(url.substr(0, scheme)) + ":// addresses are not asked: only https://, or http:// to 127.0.0.1";
}

HttpsAgent https_agent(std::uint64_t time_out_secs) {
    static std::once_flag once;
    // Several threads may ask for their first agent at once; call_once lets one of them initialize
    // libcurl while the others wait.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return HttpsAgent(std::chrono::seconds(time_out_secs));
}

std::expected<HttpAnswer, HttpFailure> HttpsAgent::call(const HttpCall& call) const {
    if (auto refused = url_refusal(call.url)) return std::unexpected(HttpFailure{Error{ErrorKind::invalid, *refused}});
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    if (!easy) return std::unexpected(HttpFailure{Error{ErrorKind::internal, "could not start a request"}});
    CURL* h = easy.get();
    Reading reading;
    reading.max_body = call.max_body;
    reading.truncate = call.truncate;
    reading.progress = &call.on_progress;
    char error_text[CURL_ERROR_SIZE] = {};
    std::unique_ptr<curl_slist, ListFree> headers;
    for (const auto& [name, value] : call.headers) {
        // "name:" with nothing after it keeps libcurl from sending its own.
        const std::string line = value.empty() ? name + ":" : name + ": " + value;
        // curl_slist_append returns the head of the list, usually the pointer it was given. The
        // list is released first because reset would otherwise free the very list it is about to
        // hold.
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
    }
    std::unique_ptr<curl_slist, ListFree> pins;
    for (const std::string& pin : call.pinned) pins.reset(curl_slist_append(pins.release(), pin.c_str()));
    const std::string user_agent(k_user_agent);
    curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
    const std::chrono::milliseconds whole = call.time_out.value_or(time_out_);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(whole.count()));
    if (call.connect_time_out)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(call.connect_time_out->count()));
    // Set before the options below, so that what this call asks for, such as its own certificate
    // rule, has the last word.
    curl_call_defaults(h, error_text);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reading);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &reading);
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (pins) curl_easy_setopt(h, CURLOPT_RESOLVE, pins.get());
    if (call.own_certificate) curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    if (call.path_as_is) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    if (call.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    if (call.body) {
        // libcurl keeps this pointer and makes no copy, so the body must stay unchanged until the
        // transfer ends. The explicit size lets a body with zero bytes in it go out whole.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
    }
    const CURLcode rc = curl_easy_perform(h);
    // on_body's early stop makes rc an error, yet with truncate the shortened body is the wanted
    // answer. This must therefore come before the test of rc.
    if (reading.over && reading.truncate) {
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reading.answer.status);
        return std::move(reading.answer);
    }
    if (reading.over)
        return std::unexpected(HttpFailure{
            Error{ErrorKind::too_large, "the answer is longer than " + std::to_string(call.max_body) + " bytes"}});
    if (rc != CURLE_OK) {
        HttpFailure failure{Error{ErrorKind::unavailable,
                                  error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc))}};
        failure.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
        failure.not_connected = rc == CURLE_COULDNT_CONNECT;
        // curl gives one code for both limits, so the times reached decide: a step that never
        // finished reads 0. If an https call has a TCP time but no TLS time, the handshake was
        // still running and the connect limit is named.
        if (rc == CURLE_OPERATION_TIMEDOUT && call.connect_time_out && *call.connect_time_out < whole) {
            // Connected means the TCP connection stood and, for https, TLS too.
            curl_off_t tcp = 0, tls = 0;
            curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &tcp);
            curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &tls);
            failure.connect_timed_out = tcp == 0 || (call.url.starts_with("https://") && tls == 0);
        }
        return std::unexpected(std::move(failure));
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reading.answer.status);
    return std::move(reading.answer);
}

}  // namespace tarnwick::hail
