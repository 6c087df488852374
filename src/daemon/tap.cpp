/*
 * Waits until a door of the person's home hands this device its key. The waiting loop runs pass
 * after pass; a pass signs in at the doors in turn and asks each one that accepts until it
 * decides. What a pass met is gathered in a fresh record, from which the loop picks the sentence
 * to say and the length of the pause, or gives up. An accepted answer is opened with the device's
 * own signing key, and a delegation that came with it is checked and saved to the boot file before
 * the key is returned.
 */
#include "daemon/tap.hpp"

#include <sys/prctl.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "daemon/console.hpp"
#include "substrate/seal.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"
#include "vault/boot_file.hpp"

namespace tarnwick::boot {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view k_datakey_label = "tarnwick/datakey/v1";
// Compared with a door's refusal as a whole text: this exact sentence lets the pass go on, while
// any other wording ends the wait with an error.
constexpr std::string_view k_lapsed_refusal = "no delegation vouches for this device";
// The door holds an ask while the person decides; a pass waits this long
// for the decision before asking the doors again.
constexpr auto k_wait_on_person = 179s;
constexpr auto k_gone_pause = 2s;
constexpr auto k_stop_look = 250ms;
constexpr int k_short_pauses = 6;

// "HH:MM UTC" of the wall clock.
std::string start_time(std::uint64_t now_ms) {
    // Milliseconds are cut to whole seconds, so 3725000 gives 3725 and reads "01:02 UTC".
    const std::time_t secs = static_cast<std::time_t>(now_ms / 1000);
    std::tm parts{};
    ::gmtime_r(&secs, &parts);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d UTC", parts.tm_hour, parts.tm_min);
    return text;
}

// Says a text only when it differs from the last one said.
class Sayer {
public:
    // Keeps a reference, so the Wait must outlive the Sayer.
    explicit Sayer(const Wait& wait) : wait_(wait) {}
    void operator()(std::string text) {
        if (text == last_) return;
        last_ = std::move(text);
        if (wait_.say) wait_.say(last_);
    }

private:
    const Wait& wait_;
    std::string last_;
};

// Sleeps in slices of at most 250 ms, looking at the stop flag before each one, so a stop ends
// even a long pause soon. The flag is read nowhere else here: a stop raised during a pass is
// noticed at the pause after it. A Wait without a flag sleeps the full length.
Result<void> pause(const Wait& wait, Env& env, std::chrono::milliseconds length) {
    const auto deadline = env.steady_now() + length;
    for (;;) {
        if (wait.stop && wait.stop->load()) return fail(ErrorKind::unavailable, "stopped while waiting for the key");
        const auto now = env.steady_now();
        if (now >= deadline) return {};
        // Rounded up because the clock is finer than a millisecond: with 0.4 ms left, cutting down
        // would give sleeps of 0 and a busy loop until the deadline.
        env.sleep_for(std::min(k_stop_look, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
    }
}

// An accepted answer: the key sealed to this device, and a new delegation
// when the answer carries one.
Result<Handed> handed(const Boot& boot, const json& body) {
    const hail::SigningKey device = TRY(boot.signing_key());
    const auto key = body.find("key");
    std::optional<Bytes> sealed;
    if (key != body.end() && key->is_string()) sealed = base64url_decode(key->get<std::string>());
    std::optional<Bytes> opened;
    if (sealed)
        if (auto plain = hail::delegation::open_with(device, *sealed, as_bytes(k_datakey_label))) opened = std::move(*plain);
    // A missing key, a key that isn't a string, bad base64url, a seal that does not open and a
    // wrong length all end here; the copy below relies on exactly 32 bytes.
    if (!opened || opened->size() != 32) return fail(ErrorKind::forbidden, "the key handed could not be opened");
    Handed out;
    std::copy(opened->begin(), opened->end(), out.key.data());
    secure_wipe(opened->data(), opened->size());
    if (const auto delegation = body.find("delegation"); delegation != body.end() && delegation->is_object())
        out.delegation = base64url_encode(as_bytes(to_compact(*delegation)));  // keys in byte order
    return out;
}

enum class Ending { unanswered, gone, lapsed, waited_out };

struct PassState {
    bool gone = false;
    bool lapsed = false;
    bool waited_out = false;
    std::optional<std::string> refused_answer;  // a status other than 200
    // Stands when the list of doors is empty; otherwise the latest failure to list or greet a door
    // replaces it.
    std::string failure = "its record names no door";
};

// Asks one door that took the sign-in until it decides. None: the pass goes
// on with the next door.
Result<std::optional<Handed>> ask_door(const Boot& boot, const TapWays& ways, const std::string& door,
                                       const std::string& token, PassState& pass,
                                       std::chrono::steady_clock::time_point started, Env& env) {
    // Only "waiting" goes round again. There is no sleep here, since the door itself holds each
    // ask.
    for (;;) {
        const auto answer = TRY(ways.key_data(door, token));
        if (answer.first != 200) {
            pass.refused_answer = utf8_replace_bad_bytes(answer.second);
            return std::nullopt;
        }
        const json body = TRY(parse_json_strict(answer.second));
        const auto state_at = body.is_object() ? body.find("state") : body.end();
        // A body that is no object, or has no text under "state", gives an empty state and so ends
        // as a refusal below.
        const std::string state =
            body.is_object() && state_at != body.end() && state_at->is_string() ? state_at->get<std::string>() : "";
        if (state == "gone") {
            pass.gone = true;
            return std::nullopt;
        }
        if (state == "waiting") {
            // Counted from the start of the pass, so time spent at earlier doors is included, and
            // looked at only once an answer is in. Waiting answers at 170 s and 200 s mean one
            // more ask after the first and the end of the pass after the second.
            if (env.steady_now() - started > k_wait_on_person) {
                pass.waited_out = true;
                return std::nullopt;
            }
            continue;
        }
        if (state == "accepted") return TRY(handed(boot, body));
        return fail(ErrorKind::forbidden, "the person did not hand this device its key (" + state + ")");
    }
}

// One pass over the home's doors.
Result<std::optional<Handed>> one_pass(const Boot& boot, const TapWays& ways, PassState& pass, Env& env) {
    auto doors = ways.doors();
    if (!doors) {
        pass.failure = doors.error().message;
        return std::nullopt;
    }
    const auto started = env.steady_now();
    for (const std::string& door : *doors) {
        auto hello = ways.hello(door);
        if (!hello) {
            pass.failure = hello.error().message;
            continue;
        }
        if (const auto* refused = std::get_if<Refused>(&*hello)) {
            if (refused->text != k_lapsed_refusal) return fail(ErrorKind::forbidden, refused->text);
            pass.lapsed = true;
            continue;
        }
        auto got = TRY(ask_door(boot, ways, door, std::get<std::string>(*hello), pass, started, env));
        if (got) return got;
        // The pass has used up its time, so the remaining doors are left for the next pass, which
        // starts its own count.
        if (pass.waited_out) break;
    }
    return std::nullopt;
}

}  // namespace

Wait Wait::quiet() { return Wait{[](std::string_view) {}, std::make_shared<std::atomic<bool>>(false), 10'000ms}; }

Result<Handed> tap(const Boot& boot, const TapWays& ways, const Wait& wait, Env& env) {
    // Tried first so that a boot file without a usable key fails at once instead of after a wait
    // on the doors.
    TRY(boot.signing_key());  // the signer of every sign-in
    // Taken once, before the loop: a time that moved with each pass would make every sentence new
    // and defeat the Sayer.
    const std::string since = start_time(env.now_ms());
    Sayer say(wait);
    for (int passes = 1;; ++passes) {
        PassState pass;
        auto got = TRY(one_pass(boot, ways, pass, env));
        if (got) return std::move(*got);
        std::chrono::milliseconds length = wait.every;
        // The order decides when several things happened in one pass. A wait on the person or a
        // "gone" outranks a refused answer, so one door saying "gone" and another answering 403
        // leads to a new pass after 2 s; the refusal ends the wait only when neither occurred.
        if (pass.waited_out) {
            say("waiting for its key since " + since + ": asked at one of your computers, waiting on you");
        } else if (pass.gone) {
            say("another device's ask is in front of you; asking again");
            length = k_gone_pause;
        } else if (pass.refused_answer) {
            return fail(ErrorKind::forbidden, *pass.refused_answer);
        } else if (pass.lapsed) {
            say("waiting for its key since " + since +
                ": its sign-in ran out, and no computer of yours renews it; update Tarnwick on one of them");
            length = wait.every * k_short_pauses;
        } else {
            say("waiting for its key since " + since + ": none of your computers answers (" + pass.failure + ")");
            // Counts passes of every kind. With a pause of 10 s, passes one to six are followed by
            // 10 s and later ones by 60 s.
            if (passes > k_short_pauses) length = wait.every * k_short_pauses;
        }
        TRY(pause(wait, env, length));
    }
}

Result<SecretArray<32>> fetch_key_over(const std::filesystem::path& profile_folder,
                                       const std::function<TapWays(const Boot&)>& ways_for, const Wait& wait) {
    auto boot = Boot::load(profile_folder);
    if (!boot) return fail(ErrorKind::not_found, "no boot file beside " + profile_folder.string());
    const TapWays ways = ways_for(*boot);
    Handed got = TRY(tap(*boot, ways, wait));
    // Done before the key is given out: if the check or the save fails, the caller gets that error
    // and no key.
    if (got.delegation) {
        const hail::SigningKey device = TRY(boot->signing_key());
        // Kept only when it verifies, names this device, holds now and is the
        // boot file's person's: the answer comes from the network.
        TRY(check_delegation(*got.delegation, device.address(), boot->person, daemon::clock::now_secs()));
        boot->delegation = *got.delegation;
        TRY(boot->save(profile_folder));
    }
    if (wait.say) wait.say("key handed");
    return std::move(got.key);
}

// Applies to the whole process: Linux then writes no core dump of it and refuses ptrace from
// unprivileged processes, which keeps the key in memory out of both. A failure of the call is
// ignored.
void non_dumpable() { (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

}  // namespace tarnwick::boot
