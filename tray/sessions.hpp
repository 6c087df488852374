#pragma once
// The tray's owner-API access to each daemon: the API base from the
// profile's instance.json, a bearer session bought with a control-socket
// code, the control room's entry link, two readings of the current profile
// (spaces still opening, whether its person is set up), and the listeners
// that long-poll each daemon's change counter and mark the profile heard.
//
// The `Supervisor` calls run on the main thread; each owner-API call is
// bounded by the supervisor's `call_time_out` (0.7 s). A listener is a thread of its own
// with its own client (35 s); it touches only `Sessions` and `Heard`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "substrate/https_agent.hpp"
#include "tray/answers.hpp"
#include "tray/supervisor.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::tray {

inline constexpr std::chrono::seconds k_listen_time_out{35};
inline constexpr std::uint64_t k_listen_wait_secs = 25;
inline constexpr std::chrono::seconds k_listen_pause{2};
inline constexpr std::chrono::seconds k_full_every{30};

// An owner-API call that gave no usable answer: `status` is 0 for a
// transport failure, else the answer's status (400 and above).
struct CallFailure {
    long status = 0;
    Error error;
};

// One owner-API call with the bearer token and the 0.7 s bound (or the
// given one); the body of an answer below 400.
std::expected<std::string, CallFailure> owner_call(const hail::HttpsAgent& agent, std::string_view method,
                                                   const std::string& url, const std::string& token,
                                                   std::optional<std::string> body = std::nullopt,
                                                   std::chrono::milliseconds time_out = k_agent_time_out);

// "http://127.0.0.1:<port>" of the profile folder's instance.json.
std::optional<std::string> api_base(const std::filesystem::path& folder);

struct OwnerApi {
    std::string base;
    std::string token;
};

Result<OwnerApi> owner_api_for(Supervisor& s, const std::string& name);
// `start`s the current profile first.
Result<OwnerApi> owner_api(Supervisor& s);
// "http://127.0.0.1:<port>/owner/enter<query>#<code><suffix>".
Result<std::string> owner_url_with(Supervisor& s, std::string_view query, std::string_view suffix);
// The names to serve now: the heard ones, and every child's each 30 s.
std::set<std::string> due(Supervisor& s);
// 0: not opening, or not known.
std::uint64_t still_opening(Supervisor& s);
// None when the tray cannot tell.
std::optional<bool> onboarded(Supervisor& s);

// The listener's pure core: what one poll's outcome means.
struct ListenState {
    std::optional<std::uint64_t> seq;  // the counter last seen
};
struct ListenStep {
    bool mark = false;
    bool pause = false;  // wait 2 s before the next poll
};
// `answer` is the events answer's body, or the failure (401 told apart by
// the caller before this).
ListenStep listen_step(ListenState& state, const std::expected<std::string, CallFailure>& answer);
// The long poll's address: with no counter remembered, the count at once
// (`wait=0`), so that the first answer never waits for a change.
std::string events_url(std::uint16_t port, const std::optional<std::uint64_t>& after);

// The body of one listener thread; returns once the profile folder is gone.
void listen(std::filesystem::path folder, std::string name, std::shared_ptr<Sessions> sessions,
            std::shared_ptr<Heard> heard);

}  // namespace tarnwick::tray
