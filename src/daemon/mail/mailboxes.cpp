// The signer of outgoing mail and its budget, rows found by id, and the
// person's mailboxes: their slots and URLs, the one request a mailbox gets,
// proofs, and the figures kept in the vault's "mail/stats".

#include <netdb.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <mutex>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/feed.hpp"
#include "daemon/mail/mail.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "model/keeper.hpp"
#include "model/own_rows.hpp"
#include "substrate/https_agent.hpp"
#include "substrate/mail.hpp"
#include "substrate/proof.hpp"
#include "util/encoding.hpp"
#include "vault/key_source.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon {

namespace {

constexpr std::string_view k_stats_entry = "mail/stats";
constexpr std::uint64_t k_http_secs = 15;

// The first address a host resolves to when every one is public; none
// when one is not, or when it resolves to none.
std::optional<std::string> public_address(const std::string& host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(found, &::freeaddrinfo);
    std::optional<std::string> first;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        char text[NI_MAXHOST] = {};
        if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
            return std::nullopt;
        if (!mail::public_ip(text)) return std::nullopt;
        if (!first) first = a->ai_family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text);
    }
    return first;
}

}  // namespace

// ---- signer, budget and lookup ----

MailSigner mail_signer(Daemon& d) {
    MailSigner out{signer(d), std::nullopt};
    if (out.signer.delegation) {
        if (auto read = hail::SignedDelegation::from_base64url(*out.signer.delegation)) out.delegation = std::move(*read);
    }
    return out;
}

std::size_t mail_budget(Daemon& d) {
    const MailSigner s = mail_signer(d);
    return hail::mail::body_budget(s.signer.did, d.user_did(), s.delegation);
}

std::optional<json> mail_by_id(Daemon& d, std::string_view prefix, std::string_view id) {
    // This program keeps a mail under its id's own key: that one row is
    // read first, as a delivery reads and edits its row several times and
    // opening every row of a long outbox each time cost more than the
    // send. A row that stands under another key is found by reading all.
    if (const auto home = home_address(d))
        if (const auto key = me_key(d, *home)) {
            const std::string own = me::sealed_row(prefix, *key, id);
            for (MeRow& row : me_rows(d, own))
                if (row.key == own && mail::text_of(row.value, "id") == id) return std::move(row.value);
        }
    for (json& entry : me_entries(d, prefix))
        if (mail::text_of(entry, "id") == id) return std::move(entry);
    return std::nullopt;
}

// ---- mailboxes ----

namespace mail {

std::vector<std::string> mirror_hosts(const Daemon& d) {
    std::vector<std::string> out;
    for (const std::string& reflector : d.reflectors()) out.push_back(slot_host_part(reflector));
    return out;
}

std::optional<std::string> mailbox_url(const Daemon& d, std::string_view slot) {
    return mailbox_url_among(slot, mirror_hosts(d));
}

std::string slot_host(const Daemon& d, std::string_view slot) { return slot_host_among(slot, mirror_hosts(d)); }

std::optional<std::string> others_mailbox_url(const Daemon& d, std::string_view slot) {
    auto target = others_mailbox_target(d, slot);
    if (!target) return std::nullopt;
    return std::move(target->url);
}

std::optional<MailboxTarget> others_mailbox_target(const Daemon& d, std::string_view slot) {
    auto url = mailbox_url(d, slot);
    if (!url) return std::nullopt;
    if (mirror_index(slot) || vault::is_test_mode()) return MailboxTarget{std::move(*url), {}};
    const std::string named = slot_host_part(slot);
    std::string host = named;
    // A bracketed form reads as a name for the scheme, and resolves as the address inside.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const auto address = public_address(host);
    if (!address) return std::nullopt;
    const auto colon = slot.rfind(':');
    const std::string port = colon == std::string_view::npos ? "443" : std::string(slot.substr(colon + 1));
    // An address is never looked up; a name is, and only once.
    MailboxTarget out{std::move(*url), {}};
    if (!public_ip(host)) out.pinned.push_back(named + ":" + port + ":" + *address);
    return out;
}

Result<HttpReply> http(std::string_view method, const std::string& url, const std::optional<std::string>& proof,
                       const std::optional<std::string>& body, std::size_t max_body,
                       const std::vector<std::string>& pinned) {
    hail::HttpCall call;
    call.url = url;
    call.pinned = pinned;
    call.max_body = max_body;
    if (method == "POST") {
        call.method = "POST";
        call.body = body.value_or("");
        call.headers.emplace_back("content-type", "application/json");
    } else if (method == "DELETE") {
        call.method = "DELETE";
    }
    if (proof) call.headers.emplace_back("x-tarnwick-proof", *proof);
    auto answer = hail::https_agent(k_http_secs).call(call);
    if (!answer) return std::unexpected(answer.error().error);
    HttpReply out{static_cast<std::uint16_t>(answer->status), {}};
    // An error status is an answer like any other; its body is not kept.
    if (answer->status < 400) out.body = std::move(answer->body);
    return out;
}

}  // namespace mail

std::string register_body(Daemon& d, std::string_view host) {
    const Signer s = signer(d);
    const std::string nonce = hail::person::nonce();
    const std::string audience = "relay@" + std::string(host);
    return mail::proof_body(audience, s.did, s.delegation, nonce, hail::person::prove(s.key, audience, nonce));
}

std::string mailbox_proof(Daemon& d, std::string_view slot) {
    return base64url_encode(as_bytes(register_body(d, mail::slot_host(d, slot))));
}

std::vector<std::string> mailbox_slots(Daemon& d) {
    std::optional<std::vector<std::string>> set;
    d.read_keeper([&](const keeper::Keeper& k) { set = k.mailboxes; });
    if (set) return *set;
    return mail::default_slots(d.user_did());
}

Result<void> set_mailboxes(Daemon& d, const std::optional<std::vector<std::string>>& slots) {
    if (slots)
        if (const auto refused = mail::slots_refusal(*slots)) return fail(ErrorKind::invalid, *refused);
    // The own-rows pass is told by the edit once the save holds.
    TRY(edit_keeper(d, [&](keeper::Keeper& k) { k.mailboxes = slots; }));
    tell_changed(d, "display", std::nullopt);
    return {};
}

// Reads "mail/stats" under the vault lock, changes it and writes it back
// before the lock goes, so that a listing and an acknowledgement never
// undo each other.
Result<void> change_stats(Daemon& d, const std::function<void(json&)>& change) {
    std::lock_guard lock(d.vault_lock());
    json stats = json::object();
    if (auto held = d.vault().get_str(k_stats_entry)) stats = mail::stats_of(*held);
    change(stats);
    return d.vault().put(k_stats_entry, as_bytes(to_compact(stats)));
}

Result<void> mailbox_seen(Daemon& d) {
    TRY(change_stats(d, [](json& stats) { mail::clear_warnings(stats); }));
    tell_changed(d, "mailbox", std::nullopt);
    return {};
}

ordered_json mailbox_stats(Daemon& d) {
    json mirrors = json::object();
    {
        std::lock_guard lock(d.vault_lock());
        if (auto held = d.vault().get_str(k_stats_entry)) mirrors = mail::stats_of(*held);
    }
    ordered_json out;
    out["budget"] = mail_budget(d);
    out["mirrors"] = mirrors;
    out["slots"] = mailbox_slots(d);
    return out;
}

}  // namespace tarnwick::daemon
