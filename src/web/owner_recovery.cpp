/*
 * Makes the recovery file, reads out the written-down key and restores an account from either.
 * Bodies are parsed before on_daemon is called, so a malformed one is refused with the account
 * untouched. A restore then splits in two: the written-down key replaces the seed right here,
 * while a sealed file goes to daemon::restore_seal.
 */
#include "web/owner_recovery.hpp"

#include <string>
#include <utility>

#include "daemon/backups/backups.hpp"
#include "daemon/daemon.hpp"
#include "daemon/spaces/spaces.hpp"
#include "substrate/capability.hpp"
#include "substrate/text.hpp"
#include "util/secret.hpp"
#include "web/body.hpp"
#include "web/owner_answers.hpp"
#include "web/owner_err.hpp"

namespace tarnwick::web {
namespace {

Response seal_download(Bytes sealed) {
    Response answer = text(200, as_text(sealed));
    set_header(answer.headers, "content-type", "application/octet-stream");
    // As an attachment the file is saved by a browser under this name instead of being shown.
    set_header(answer.headers, "content-disposition", "attachment; filename=\"" + std::string(k_seal_name) + "\"");
    return answer;
}

// The card's key read back; the seed stays in a wiping buffer.
Response restore_handwritten(daemon::Daemon& d, const std::string& code) {
    auto read = hail::base32::from_handwritten(code);
    // A mistyped key must be refused here, before the spaces are dropped below.
    if (!read) return text(400, std::string(k_not_a_key));
    // Copies exactly 32 bytes, so the decoded key must hold that many; the copy has to come before
    // the wipe of its source.
    const SecretArray<32> bytes(std::span<const std::uint8_t, 32>(read->data(), 32));
    secure_wipe(read->data(), read->size());
    // The old account's own spaces go before the new seed is installed; if dropping them fails,
    // the seed is not installed.
    if (auto dropped = daemon::drop_own_spaces(d); !dropped) return owner_err(std::move(dropped.error()));
    if (auto installed = d.install_seed(hail::Seed(bytes.view())); !installed)
        return owner_err(std::move(installed.error()));
    // The first two parts of the report stay empty this way; the did is read after the install, so
    // it belongs to the new seed.
    return json_200(daemon::RestoreReport{{}, {}, d.user_did()}.serialize());
}

}  // namespace

void owner_seal(const Site& site, Request&& request, Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto passphrase = seal_req(*body);
    if (!passphrase) return respond(std::move(passphrase.error()));
    on_daemon(site, std::move(respond), [passphrase = std::move(*passphrase)](daemon::Daemon& d) {
        // Checked ahead of the export, but after the body is parsed: a malformed body is refused
        // as such even on a device.
        if (d.is_device()) return text(409, std::string(daemon::k_no_identity));
        auto sealed = daemon::export_seal(d, passphrase);
        return sealed ? seal_download(std::move(*sealed)) : owner_err(std::move(sealed.error()));
    });
}

void owner_handwritten(const Site& site, Respond respond) {
    on_daemon(site, std::move(respond), [](daemon::Daemon& d) {
        auto key = daemon::handwritten_identity(d);
        // Whatever the failure, it answers 409 with the daemon's own message, not through
        // owner_err.
        if (!key) return text(409, key.error().message);
        return json_200(ordered_json{{"key", std::move(*key)}});
    });
}

void owner_restore(const Site& site, Request&& request, Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto req = restore_req(*body);
    if (!req) return respond(std::move(req.error()));
    on_daemon(site, std::move(respond), [req = std::move(*req)](daemon::Daemon& d) {
        if (!req.handwritten.empty()) return restore_handwritten(d, req.handwritten);
        auto report = daemon::restore_seal(d, req.passphrase, req.seal);
        return report ? json_200(report->serialize()) : owner_err(std::move(report.error()));
    });
}

HandlerTable owner_recovery_handlers() {
    static constexpr NamedHandler k_ways[] = {
        {"owner_seal",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) {
                 owner_seal(*s, std::move(r), std::move(respond));
             };
         }},
        {"owner_handwritten",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) { owner_handwritten(*s, std::move(respond)); };
         }},
        {"owner_restore",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) {
                 owner_restore(*s, std::move(r), std::move(respond));
             };
         }},
    };
    return k_ways;
}

}  // namespace tarnwick::web
