#pragma once
// The page check: a Chromium-family browser on this computer, headless,
// driven over its DevTools pipe (fds 3 and 4, one NUL after each JSON
// message), opens a look's loopback link, waits for the viewer to draw the
// frame and gathers what the frame's own documents threw.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace tarnwick::browser {

inline constexpr std::size_t k_most_errors = 100;
inline constexpr std::size_t k_longest_error = 2000;  // bytes
inline constexpr std::size_t k_longest_message = 64u << 20;  // bytes of one unfinished piece
inline constexpr std::chrono::seconds k_call_time_out{20};
inline constexpr std::chrono::seconds k_draw_time_out{20};
inline constexpr std::chrono::seconds k_settle{3};
inline constexpr std::chrono::milliseconds k_poll{250};
inline constexpr std::chrono::seconds k_close_grace{5};
inline constexpr std::chrono::milliseconds k_close_poll{100};
inline constexpr std::string_view k_profile_prefix = "tarnwick-look-";
inline constexpr std::string_view k_never_answered = "the viewer never answered";

// What a check saw.
struct Seen {
    bool drew = false;
    std::string sign{k_never_answered};
    std::vector<std::string> errors;
};

// The browser program: CHROME alone when set, else the usual places, else
// the newest Chromium that Playwright keeps under the home folder.
std::optional<std::filesystem::path> find();
// Of Playwright's Chromium builds under `home`, the greatest path.
std::optional<std::filesystem::path> playwright_build(const std::filesystem::path& home);

// Who the check's browser signs in as before it opens the link: given the
// did of the key the viewer made in the fresh profile, the delegation (as
// JSON) the viewer keeps and signs in with. Without one the browser is
// nobody, which a look's trial space refuses.
using Vouch = std::function<std::expected<json, std::string>(std::string_view browser_did)>;

// A visitor of the check's own: a fresh person key, dropped once signed,
// vouching for the browser's key. It holds no role anywhere, so a trial
// space on this computer counts it as a look and nothing else lets it in.
std::expected<json, std::string> fresh_visitor(std::string_view browser_did);

// One check, start to end: the browser is closed and its folder removed
// whatever happened. With `vouch`, the browser first keeps a delegation on
// the link's origin, where the viewer finds it.
std::expected<Seen, std::string> open(const std::filesystem::path& browser, std::string_view url,
                                      const Vouch& vouch = {});

// Splits what the browser writes at NULs, each piece parsed as JSON; a piece
// that is no JSON is dropped, and one that grows past the bound is dropped
// up to its NUL.
class Splitter {
public:
    std::vector<json> feed(std::string_view bytes);
    std::size_t pending() const { return piece_.size(); }

private:
    std::string piece_;
    bool skipping_ = false;
};

// The messages the reader thread hands over.
class Channel {
public:
    void put(json message);
    void close();
    // The next message before `until`; none on time-out or once closed and empty.
    std::optional<json> take(std::chrono::steady_clock::time_point until);
    std::vector<json> drain();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<json> messages_;
    bool closed_ = false;
};

class Pipe {
public:
    Pipe(int writer, Channel& channel) : writer_(writer), channel_(channel) {}
    std::expected<std::uint64_t, std::string> send(std::string_view method, const json& params,
                                                   std::optional<std::string_view> session = std::nullopt);
    std::expected<json, std::string> call(std::string_view method, const json& params,
                                          std::optional<std::string_view> session = std::nullopt);
    std::deque<json>& aside() { return aside_; }
    Channel& channel() { return channel_; }

private:
    int writer_;
    Channel& channel_;
    std::uint64_t counter_ = 0;
    std::deque<json> aside_;
};

std::expected<void, std::string> listen(Pipe& pipe, std::string_view session, bool runtime_and_log);

// A target the browser attached on its own, from Target.attachedToTarget.
struct Attached {
    std::string session;
    bool frame = false;
};
std::optional<Attached> attached(const json& event);
// The error text an event reports: an exception thrown, or a console error.
std::optional<std::string> error_of(const json& event);
// Adds an error within the bounds, a repeat of the last one dropped.
void note_error(std::vector<std::string>& errors, std::string error);
// The viewer's answer to the watch expression: drew and sign, or none when
// the value is no text.
std::optional<std::pair<bool, std::string>> viewer_said(const json& answer);

}  // namespace tarnwick::browser
