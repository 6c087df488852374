/*
 * Puts signed packets to record relays and fetches them back over HTTP with libcurl. publish and
 * resolve both build an address URL and hand it to exchange, which runs one blocking request and
 * collects status, body and Retry-After into a Response through two callbacks. An answer with a
 * status comes back as a Response even when its body broke off, so the callers judge the status
 * first and the body after. Failures leave as a RelayError, which converts to the general Error.
 * Requests on all threads share one libcurl share object and one time limit.
 */
#include "substrate/relay.hpp"

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "substrate/curl_call.hpp"
#include "substrate/record_line.hpp"
#include "substrate/text.hpp"
#include "util/utf8.hpp"

namespace tarnwick::hail {

namespace {

// Fields that do not belong to the kind keep their defaults, so a reader must look at kind before
// using any of them.
RelayError of_kind(RelayError::Kind kind) {
    RelayError e;
    e.kind = kind;
    return e;
}

}  // namespace

RelayError RelayError::disabled() { return of_kind(Disabled); }

RelayError RelayError::http_status(long status, std::string words) {
    RelayError e = of_kind(Status);
    e.status = status;
    e.words = std::move(words);
    return e;
}

RelayError RelayError::newer() { return of_kind(Newer); }

// An empty wait means the relay named no delay that could be read as whole seconds.
RelayError RelayError::rate_limited(std::optional<std::uint64_t> wait) {
    RelayError e = of_kind(RateLimited);
    e.status = 429;
    e.wait = wait;
    return e;
}

RelayError RelayError::not_found() { return of_kind(NotFound); }

RelayError RelayError::transport_failed(std::string what) {
    RelayError e = of_kind(Transport);
    e.transport = std::move(what);
    return e;
}

RelayError RelayError::bad_record(RecordError error) {
    RelayError e = of_kind(Record);
    e.record = std::move(error);
    return e;
}

std::string RelayError::message() const {
    switch (kind) {
        case Disabled:
            return "publishing is off in this build; set TARNWICK1_ALLOW_PUBLISH=1 to allow (fresh keys only)";
        // The words bring their own ": ", so status 503 with words ": busy" reads "relay returned
        // HTTP 503: busy", and empty words leave no loose punctuation.
        case Status: return "relay returned HTTP " + std::to_string(status) + words;
        case Newer: return "the relay holds a newer record for this address";
        case RateLimited: return "relay is rate limiting (HTTP 429)";
        case NotFound: return "no record at this address";
        case Transport: return "transport error: " + transport;
        case Record: return record.message();
    }
    return {};
}

RelayError::operator Error() const {
    // Status, RateLimited and Transport keep this default; the other four kinds are mapped below.
    ErrorKind k = ErrorKind::unavailable;
    if (kind == Disabled) k = ErrorKind::forbidden;
    if (kind == NotFound) k = ErrorKind::not_found;
    if (kind == Newer) k = ErrorKind::conflict;
    if (kind == Record) k = ErrorKind::invalid;
    return Error{k, message()};
}

namespace relay {
namespace {

// In milliseconds. Atomic because set_time_limit may run while other threads start requests;
// exchange loads it once per request, so a change touches later requests only.
std::atomic<long> g_time_limit_ms{k_time_limit.count()};

// The process's one HTTP client: libcurl initialised once, and one share
// object so that every request reuses connections, DNS answers and TLS
// sessions, whatever thread it runs on.
struct Client {
    // Stays null when libcurl or the share could not be set up; exchange then passes null, and its
    // requests run without shared state.
    CURLSH* share = nullptr;
    // One mutex for each kind of shared data, indexed by libcurl's own lock number, so a thread
    // using the DNS cache does not hold up one using TLS sessions.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    Client() {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return;
        share = curl_share_init();
        if (share == nullptr) return;
        // The lock callbacks and their user pointer go in before any data is shared. libcurl keeps
        // this pointer, so the Client must stay at one address for as long as the share is used.
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Client::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Client::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Client*>(self)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Client*>(self)->locks[static_cast<std::size_t>(data)].unlock();
    }
};

Client& client() {
    static Client c;  // made on first use, under the language's one-time initialisation
    return c;
}

// The user pointer of both callbacks for one request; cap must be set before the transfer starts.
struct Exchange {
    Response response;
    std::size_t cap = 0;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    // Cannot wrap below zero: a piece is appended only when it fits, so the body never grows past
    // cap. With cap 1024 and 1000 bytes held, a piece of 24 fits and one of 25 ends the transfer.
    const std::size_t room = ex->cap - ex->response.body.size();
    if (n > room) {
        ex->response.body_over = true;
        return 0;  // stop reading: what is over the cap is never used
    }
    ex->response.body.insert(ex->response.body.end(), data, data + n);
    return n;
}

// Called by libcurl once per header line, status lines included. Returning anything but n would
// abort the transfer, so lines of no interest still return n.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        ex->response.retry_after.reset();  // a new answer (after an interim one)
        return n;
    }
    const std::size_t colon = line.find(':');
    // The first Retry-After of an answer wins; later ones are ignored.
    if (colon == std::string_view::npos || ex->response.retry_after) return n;
    if (ascii_lower(line.substr(0, colon)) != "retry-after") return n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    ex->response.retry_after = std::string(value);
    return n;
}

struct EasyFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Trailing slashes are dropped so that exactly one stands between relay and address.
std::string request_url(std::string_view relay, std::string_view address) {
    while (!relay.empty() && relay.back() == '/') relay.remove_suffix(1);
    return std::string(relay) + "/" + std::string(address);
}

// One request; a transport failure is the Transport error.
std::expected<Response, RelayError> exchange(const std::string& url, const Bytes* put_body, std::size_t cap) {
    Client& c = client();
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    if (!easy) return std::unexpected(RelayError::transport_failed("could not start a request"));
    Exchange ex;
    ex.cap = cap;
    char error_text[CURL_ERROR_SIZE] = {};
    std::unique_ptr<curl_slist, ListFree> headers;
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_SHARE, c.share);
    // The temporary string may die after this call because libcurl copies string options; the same
    // holds for the URL.
    curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(k_user_agent).c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, g_time_limit_ms.load());
    curl_call_defaults(h, error_text);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    if (put_body != nullptr) {
        const std::string content_type = "Content-Type: " + std::string(k_media_type);
        headers.reset(curl_slist_append(nullptr, content_type.c_str()));
        // An empty "Expect:" removes that header, so libcurl does not hold back the body waiting
        // for an interim 100 answer. The append returns the head of the list, hence release before
        // reset.
        headers.reset(curl_slist_append(headers.release(), "Expect:"));
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        // Only the method word changes here; the body still travels by libcurl's POST path.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
        // libcurl does not copy this buffer, so put_body must outlive the perform call. The size
        // is given apart because a packet is binary and may hold zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, put_body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(put_body->size()));
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    const CURLcode rc = curl_easy_perform(h);
    // Read before the result code is checked: a transfer that failed midway may already have a
    // status, and that decides which way the failure is reported.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ex.response.status);
    if (rc != CURLE_OK) {
        std::string text = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc));
        // When on_body stopped the transfer, libcurl only reports a write error, so the real
        // reason replaces its text.
        if (ex.response.body_over) text = "response body exceeds " + std::to_string(cap) + " bytes";
        // Without a status there is no answer at all.
        if (ex.response.status == 0)
            return std::unexpected(RelayError::transport_failed(std::move(text)));
        ex.response.body_failed = std::move(text);
    }
    // The move is spelled out because a member of a local is not moved from implicitly.
    return std::move(ex.response);
}

}  // namespace

bool publish_allowed() {
    const char* value = std::getenv("TARNWICK1_ALLOW_PUBLISH");
    if (value == nullptr) return true;
    const std::string_view text(value);
    if (!utf8_valid(text)) return true;
    return text == "1";
}

std::optional<std::uint64_t> retry_after_seconds(std::string_view value) {
    // A value with control or non-ASCII bytes gives none at once. "120" yields 120, while the date
    // form of the header fails in read_unsigned and also gives none.
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (!(u == ' ' || u == '\t' || (u >= 0x21 && u <= 0x7e))) return std::nullopt;
    }
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return record::read_unsigned(value, UINT64_MAX);
}

std::string said(const Response& response) {
    // resolve reads up to 1100 bytes, so an error body of 1050 bytes arrives whole there and still
    // gives no words.
    if (response.body_over || response.body_failed || response.body.size() > k_max_words_body) return {};
    if (!utf8_valid(as_text(response.body))) return {};
    const std::string_view text = trim_unicode_space(as_text(response.body));
    if (text.empty()) return {};
    return ": " + std::string(utf8_prefix(text, k_max_words));
}

std::expected<void, RelayError> publish(std::string_view relay, const SignedPacket& packet) {
    if (!publish_allowed()) return std::unexpected(RelayError::disabled());
    const auto r = exchange(request_url(relay, packet.address), &packet.body, k_max_words_body);
    if (!r) return std::unexpected(r.error());
    // The status alone decides: a 2xx answer counts as published even if its body was too long or
    // broke off.
    if (r->status >= 200 && r->status <= 299) return {};
    if (r->status == 429)
        return std::unexpected(
            RelayError::rate_limited(r->retry_after ? retry_after_seconds(*r->retry_after) : std::nullopt));
    std::string words = said(*r);
    // The relay's wording tells a newer record from other conflicts. Only the words kept by said
    // are searched, so a 409 without the phrase among them stays a plain Status error.
    if (r->status == 409 && ascii_lower(words).find("not the most recent") != std::string::npos)
        return std::unexpected(RelayError::newer());
    return std::unexpected(RelayError::http_status(r->status, std::move(words)));
}

std::expected<SignedPacket, RelayError> resolve(std::string_view relay, std::string_view address) {
    const auto r = exchange(request_url(relay, address), nullptr, k_max_fetched);
    if (!r) return std::unexpected(r.error());
    // Checked before body_failed, so a 404 whose body broke off is still NotFound.
    if (r->status == 404) return std::unexpected(RelayError::not_found());
    if (r->status < 200 || r->status > 299) return std::unexpected(RelayError::http_status(r->status, said(*r)));
    // Past this point the body is whole. One over 1100 bytes ends here as a transport error naming
    // the cap.
    if (r->body_failed) return std::unexpected(RelayError::transport_failed(*r->body_failed));
    // A 2xx status says nothing about the content: the body becomes a packet only if it verifies
    // for the address asked for.
    auto packet = SignedPacket::from_relay(address, r->body);
    if (!packet) return std::unexpected(RelayError::bad_record(std::move(packet.error())));
    return std::move(*packet);
}

void set_time_limit(std::chrono::milliseconds limit) { g_time_limit_ms.store(limit.count()); }

}  // namespace relay
}  // namespace tarnwick::hail
