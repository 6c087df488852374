/*
 * Hands a connected browser page to the arbiter's channel and answers the routes that page and its
 * workers call. A page's socket waits in one slot of Hosted: park fills it, and pump keeps calling
 * take until it gets a socket, then gives it to relay with both pipe ends. The routes are a table
 * of makers, each turning a Site into a Handler. Code, file and network calls move to the site's
 * blocking side, while fixed texts, the boot module and the channel's refusal are answered on the
 * calling thread.
 */
#include "web/arbiter_host.hpp"

#include <unistd.h>

#include <utility>

#include "assets/assets.hpp"
#include "web/body.hpp"

namespace tarnwick::web::arbiter_host {

namespace {
constexpr int k_page_looks = 100;
constexpr auto k_page_pause = std::chrono::milliseconds(100);
}  // namespace

// The pause must run its function exactly once: that function moves its captures into the next
// look, and the last one closes both pipe ends. A hundred misses with 100 ms after each make about
// ten seconds before it gives up.
void pump(std::shared_ptr<Hosted> hosted, int to_page, int from_page, Pause pause) {
    struct Look {
        static void again(std::shared_ptr<Hosted> hosted, int to_page, int from_page, Pause pause, int looked) {
            if (auto page = hosted->take()) {
                hosted->console.error("arbiter: the page is in hand");
                return relay(std::move(hosted), std::move(page), to_page, from_page);
            }
            // Pause is copied in, not moved, because the same object is called below to schedule
            // this function.
            auto next = [hosted, to_page, from_page, pause, looked]() mutable {
                if (looked + 1 < k_page_looks)
                    return again(std::move(hosted), to_page, from_page, std::move(pause), looked + 1);
                hosted->console.error("arbiter: no page connected to /ctl — is the shell showing /arbiter/?");
                ::close(to_page);
                ::close(from_page);
            };
            pause(k_page_pause, std::move(next));
        }
    };
    Look::again(std::move(hosted), to_page, from_page, std::move(pause), 0);
}

void Hosted::park(std::shared_ptr<PageSocket> socket) {
    std::shared_ptr<PageSocket> old;
    {
        std::lock_guard lock(page_mutex);
        old = std::exchange(page, std::move(socket));
    }
    // Closed after the lock is released, so that page_mutex covers the swap alone.
    if (old) close_page(old);
}

std::shared_ptr<PageSocket> Hosted::take() {
    std::lock_guard lock(page_mutex);
    // Emptying the slot in the same step means two callers cannot both get one page.
    return std::exchange(page, nullptr);
}

namespace {

const assets::File* page_file(std::string_view path) {
    for (const auto& file : assets::arbiter())
        if (file.name == path) return &file;
    return nullptr;
}

// One of the four fixed page texts; the worker's two under their policy.
Response page_text(const Request& request) {
    const std::string_view path = request.path();
    const assets::File* file = page_file(path);
    if (file == nullptr) return not_shipped(request.method, path);
    Response answer;
    answer.kept = file->bytes;
    set_header(answer.headers, "content-type", std::string(file->type));
    if (path == "/shim.js" || path == "/framecore.js")
        set_header(answer.headers, "content-security-policy", std::string(k_worker_policy));
    return answer;
}

// One maker serves all four names, since page_text picks the file by the request's path.
Handler fixed_text(const Site&) {
    return [](Request&& r, Params&&, Respond respond) { respond(page_text(r)); };
}

// A call body's JSON, or the framework's refusal of it.
template <class Call>
Handler hosted_call(const Site& site, Call call) {
    // The handler keeps the site's address, so the site must outlive it.
    const Site* s = &site;
    return [s, call](Request&& r, Params&&, Respond respond) {
        auto body = json_body(r);
        if (!body) return respond(std::move(body.error()));
        // Only the parsed body travels to the blocking side; a body that fails to parse is refused
        // before that.
        s->blocking([s, call, body = std::move(*body), respond = std::move(respond)] {
            respond(json_answer(200, call(s->hosted(), body)));
        });
    };
}

constexpr NamedHandler k_hosted_ways[] = {
    {"arbiter_page", fixed_text},
    {"arbiter_script", fixed_text},
    {"arbiter_shim", fixed_text},
    {"arbiter_framecore", fixed_text},
    {"arbiter_boot",
     [](const Site& site) -> Handler {
         return [s = &site](Request&&, Params&& p, Respond respond) {
             respond(boot(s->hosted(), param(p, "token").value_or("")));
         };
     }},
    {"arbiter_code",
     [](const Site& site) -> Handler {
         return [s = &site](Request&&, Params&& p, Respond respond) {
             // Copied into strings because the blocking job may run after the parameters are gone.
             const std::string id(param(p, "id").value_or(""));
             const std::string path(param(p, "path").value_or(""));
             s->blocking([s, id, path, respond = std::move(respond)] { respond(code(s->hosted(), id, path)); });
         };
     }},
    {"arbiter_ctl",
     [](const Site&) -> Handler {
         return [](Request&&, Params&&, Respond respond) {
             respond(text(426, "the arbiter's channel is a WebSocket; ask for the upgrade"));
         };
     }},
    {"arbiter_fs",
     [](const Site& site) -> Handler {
         return hosted_call(site, [](Hosted& hosted, const json& body) { return fs_call(hosted, body); });
     }},
    {"arbiter_net",
     [](const Site& site) -> Handler {
         return hosted_call(site, [](Hosted& hosted, const json& body) { return net_call(hosted, body, agent_fetch()); });
     }},
};

}  // namespace

HandlerTable handlers() { return k_hosted_ways; }

}  // namespace tarnwick::web::arbiter_host
