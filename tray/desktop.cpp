// The desktop tray's start-up and its event loop.

#include "tray/desktop.hpp"

#include <glib.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>

#include "release/tray.hpp"
#include "tray/entry.hpp"
#include "tray/item/sni.hpp"
#include "tray/links.hpp"
#include "tray/menu.hpp"
#include "tray/requests.hpp"
#include "tray/sessions.hpp"
#include "tray/supervisor.hpp"
#include "tray/updates.hpp"

namespace tarnwick::tray {

// Starts the tray and runs its GLib main loop, in which handle does one turn of work. Menu clicks
// arrive as acts and update results as words, each through a queue, and Proxy has the main context
// call handle. A turn draws the picture, moves the phase on, then runs pass, drain_words and
// drain_acts in that order. Phases lead from starting through settling to idle, with busy during a
// download and closing before an exit or an install. ANIMATING is atomic because the loop writes
// it while the tick thread reads it to choose its pause.
std::atomic<bool> ANIMATING{false};

void Acts::send(item::Act act) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(act));
}

// Takes the oldest act and never waits; none means the queue is empty.
std::optional<item::Act> Acts::try_take() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    auto act = std::move(queue_.front());
    queue_.pop_front();
    return act;
}

// Whole mebibytes, rounded down: 5,767,168 bytes are 5.5 of them and show as "5 MB".
std::string progress_text(std::string_view version, std::uint64_t bytes) {
    constexpr std::uint64_t k_mebibyte = 1'048'576;
    return "Updating to Tarnwick " + std::string(version) + " — " + std::to_string(bytes / k_mebibyte) + " MB so far…";
}

namespace {

using Clock = std::chrono::steady_clock;
using Kind = Act::Kind;
using PhaseKind = Phase::Kind;

// Wakes the loop from any thread; fails once the loop has ended.
class Proxy {
public:
    using Wake = void (*)();
    explicit Proxy(Wake wake) : wake_(wake) {}
    // The check and the attach share one lock with end(), so once end() has returned no further
    // source can be attached.
    bool wake() {
        std::lock_guard lock(mutex_);
        if (ended_) return false;
        // Always a source of the main context, never a call in place: an
        // invoke from a thread could take the context while the loop is not
        // running yet and run the handler on that thread.
        GSource* source = g_idle_source_new();
        // The handler's address itself travels as the source's data, so the source does not need
        // the Proxy when it runs. G_SOURCE_REMOVE makes each wake run once.
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                reinterpret_cast<Wake>(data)();
                return G_SOURCE_REMOVE;
            },
            reinterpret_cast<gpointer>(wake_), nullptr);
        g_source_attach(source, g_main_context_default());
        // The context holds its own reference after the attach; dropping ours lets the source be
        // freed once it has run.
        g_source_unref(source);
        return true;
    }
    void end() {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }

private:
    std::mutex mutex_;
    Wake wake_;
    bool ended_ = false;
};

// The tick thread's park: a wait that an unpark cuts short.
class Parker {
public:
    void park(std::chrono::milliseconds most) {
        std::unique_lock lock(mutex_);
        // The flag remembers an unpark that came before the park, which then returns at once. It
        // also keeps a spurious wake-up from ending the wait early.
        woken_.wait_for(lock, most, [&] { return unparked_; });
        unparked_ = false;
    }
    void unpark() {
        {
            std::lock_guard lock(mutex_);
            unparked_ = true;
        }
        woken_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable woken_;
    bool unparked_ = false;
};

// The state of the one loop. The queues, the proxy and the parker are shared pointers because
// callbacks and other threads keep copies of them.
struct LoopState {
    Supervisor s;
    int lock = -1;
    std::shared_ptr<Acts> acts = std::make_shared<Acts>();
    WordSender words = std::make_shared<Words>();
    Rows rows;
    std::optional<item::Item> item;
    bool item_tried = false;
    std::optional<Offer> offer;
    std::optional<PendingClaim> claim;
    std::vector<std::string> starting;
    std::uint64_t opening = 0;
    // Empty means not known yet. The menu then treats the profile as onboarded, but no page opens
    // until the value is a definite true or false.
    std::optional<bool> onboarded;
    std::vector<std::pair<std::string, bool>> profiles;
    Phase phase;
    Clock::time_point last_frame, every_half, every_second;
    bool waiting = false;
    bool exit = false;
    bool opened_once = false;
    bool welcome_opened = false;
    // Where the start link leads; the first page opened uses it up.
    std::optional<Opens> pending_entry;
    // While set, the closing phase ends in an install instead of a plain exit.
    std::optional<std::string> pending_install;
    std::shared_ptr<Proxy> proxy;
    std::shared_ptr<Parker> parker = std::make_shared<Parker>();
    GMainLoop* loop = nullptr;
    // The id of the pending wake-up timer, 0 when there is none.
    guint deadline = 0;
    int code = 0;
};

// The one loop of the process; the GLib callbacks reach it here.
LoopState* LOOP = nullptr;

void handle(bool first);

void detach(std::optional<std::thread> thread) {
    // A std::thread destroyed while still joinable ends the process, and a join would stall the
    // loop.
    if (thread) thread->detach();
}

Opens take_entry(LoopState& l) { return std::exchange(l.pending_entry, std::nullopt).value_or(Opens{}); }

void show_picture(LoopState& l) {
    if (l.item) l.item->set_picture(picture(l.phase, l.waiting));
}

void rebuild(LoopState& l) {
    l.rows = build_menu(l.s, l.claim, l.opening, l.onboarded != false, l.offer);
    if (l.item) l.item->set_rows(l.rows);
}

void end_loop(LoopState& l, int code) {
    // The flag makes a turn that still runs after this quit again instead of working on.
    l.exit = true;
    l.code = code;
    if (l.loop != nullptr) g_main_loop_quit(l.loop);
}

void launch_every(LoopState& l) {
    l.starting.clear();
    for (const auto& name : l.s.profiles()) {
        // A daemon that still runs after the replace is kept and not launched a second time. Only
        // launched names enter the starting list, which the starting phase waits on.
        if (l.s.is_running(name)) {
            Supervisor::replace(l.s.root, name);
            if (l.s.is_running(name)) continue;
        }
        if (auto launched = l.s.launch(name); launched)
            l.starting.push_back(name);
        else
            complain("tray: could not start " + name + ": " + launched.error().message);
    }
}

void begin(LoopState& l, PhaseKind kind, float value = 0) { l.phase = Phase{kind, value, Clock::now()}; }

void closing(LoopState& l) {
    // Called once a turn while closing. Exited children leave the map first, so the wait ends as
    // soon as the last is gone, or at k_closing_wait at the latest.
    std::erase_if(l.s.children, [](auto& entry) { return entry.second.exited(); });
    if (!l.s.children.empty() && Clock::now() - l.phase.since < k_closing_wait) return;
    l.s.kill_the_rest();
    if (!l.pending_install) {
        end_loop(l, 0);
        return;
    }
    // Emptied here so that, should the install fail, a later quit ends the tray and does not
    // install again.
    const std::string bytes = std::exchange(l.pending_install, std::nullopt).value_or("");
    // The lambda gives TRY a place to return to: any failed step lands in the recovery below
    // instead of leaving closing().
    auto installed = [&]() -> Result<void> {
        const auto app = TRY(release::app_path());
        TRY(release::apply(bytes, app));
        // The new build takes the lock of a tray that is ending: were it
        // still held, the new one would take itself for a second tray.
        if (l.lock >= 0) ::close(std::exchange(l.lock, -1));
        return release::relaunch(app);
    }();
    if (installed) {
        end_loop(l, 0);
        return;
    }
    complain("tray: update: " + installed.error().message);
    // The lock may already have been let go when the relaunch failed, so it is taken again before
    // the daemons are started anew.
    if (l.lock < 0) l.lock = hold_tray_lock(l.s.root);
    launch_every(l);
    begin(l, PhaseKind::starting);
    if (l.offer) {
        l.offer->state = Offer::State::failed;
        l.offer->text = installed.error().message;
    }
    rebuild(l);
}

void pass(LoopState& l) {
    const auto names = due(l.s);
    const bool news = names.contains(l.s.current);
    const bool picks_changed = serve_picks(l.s, names);
    serve_notices(l.s, names);
    // Taken out so it acts once. An install goes into the act queue, which the same turn drains
    // after this pass; any other word starts a check.
    if (auto word = std::exchange(l.s.update_word, std::nullopt)) {
        if (*word == "install")
            l.acts->send(Act{Kind::update, {}});
        else
            check_now(l.s.root, std::string(k_channel_desktop), l.words).detach();
    }
    // Without news for the current profile the old claim stands, and nothing is asked. Onboarding
    // is not asked again once it is true.
    auto claim = news ? pending_claim(l.s) : l.claim;
    const auto opening = still_opening(l.s);
    auto now_onboarded = l.onboarded;
    if (news && l.onboarded != true) now_onboarded = onboarded(l.s);
    auto profiles = l.s.running();
    // Compares with the last pass, so the menu is rebuilt only when something it shows may have
    // changed.
    if (picks_changed || claim != l.claim || opening != l.opening || now_onboarded != l.onboarded ||
        profiles != l.profiles) {
        l.claim = std::move(claim);
        l.opening = opening;
        l.onboarded = now_onboarded;
        l.profiles = std::move(profiles);
        rebuild(l);
    }
    // Outside idle the picture belongs to the running phase; the waiting mark is brought up to
    // date once idle returns.
    if (l.item && l.phase.kind == PhaseKind::idle) {
        const bool w = l.offer.has_value() || l.claim.has_value();
        if (w != l.waiting) {
            l.waiting = w;
            show_picture(l);
        }
    }
}

// False when the call ends here (an install began).
bool drain_words(LoopState& l) {
    // Collects changes so that several words in one turn cost a single rebuild.
    bool changed = false;
    while (auto word = l.words->try_take()) {
        switch (word->kind) {
            case Word::Kind::checked:
                l.offer = Offer::kept(l.s.root);
                l.s.say_checked_all();
                changed = true;
                break;
            case Word::Kind::progress:
                if (l.offer) {
                    l.offer->state = Offer::State::progress;
                    l.offer->text = progress_text(l.offer->version, word->bytes);
                    changed = true;
                }
                break;
            case Word::Kind::failed:
                if (l.offer) {
                    l.offer->state = Offer::State::failed;
                    l.offer->text = word->data;
                }
                // Only busy falls back to idle; a failure that arrives in another phase must not
                // cut that phase short.
                if (l.phase.kind == PhaseKind::busy) l.phase.kind = PhaseKind::idle;
                show_picture(l);
                changed = true;
                break;
            case Word::Kind::fetched:
                l.s.say_restarting_all();
                for (auto& [name, child] : l.s.children) child.signal(SIGTERM);
                // The bytes wait here until the children have ended. Returning false skips the
                // rebuild, which would replace the closing menu, and leaves queued acts untouched.
                l.pending_install = std::move(word->data);
                begin(l, PhaseKind::closing, l.phase.frame().turn);
                l.rows = closing_menu("Installing Tarnwick " + (l.offer ? l.offer->version : std::string()) + "…");
                if (l.item) l.item->set_rows(l.rows);
                return false;
        }
    }
    if (changed) rebuild(l);
    return true;
}

void drain_acts(LoopState& l) {
    while (auto act = l.acts->try_take()) {
        switch (act->kind) {
            case Kind::open:
            case Kind::finish_setup:
                detach(open_tarnwick_at(l.s, Opens{}));
                break;
            case Kind::quit:
                l.s.ask_all_to_stop();
                begin(l, PhaseKind::closing, l.phase.frame().turn);
                // This turn set ANIMATING from the old phase. Without the new value and the
                // unpark, the tick thread could sleep out its long idle pause before the closing
                // moves on.
                ANIMATING = true;
                l.parker->unpark();
                l.rows = closing_menu(std::string(k_closing_text));
                if (l.item) l.item->set_rows(l.rows);
                return;
            case Kind::update: {
                // A second click during a download does nothing, so two fetches never run for one
                // offer.
                if (!l.offer || l.offer->state == Offer::State::progress) break;
                const auto state = ::tarnwick::release::Tray::load(l.s.root);
                if (!state.available) break;
                l.offer->state = Offer::State::progress;
                l.offer->text = "Downloading Tarnwick " + l.offer->version + "…";
                fetch_update(*state.available, l.words);
                if (l.phase.kind == PhaseKind::idle) {
                    begin(l, PhaseKind::busy);
                    l.waiting = false;
                    ANIMATING = true;
                    l.parker->unpark();
                }
                rebuild(l);
                break;
            }
            case Kind::accept:
            case Kind::accept_always:
            case Kind::decline:
                // The claim may have gone since the menu was built. It leaves the menu even when
                // the decision fails; a later pass with news can bring it back.
                if (l.claim) {
                    auto decided =
                        decide_claim(l.s, *l.claim, act->kind != Kind::decline, act->kind == Kind::accept_always);
                    if (!decided) complain("tray: " + decided.error().message);
                }
                l.claim.reset();
                rebuild(l);
                break;
            case Kind::accept_as_mine:
                detach(open_or_log(owner_url_with(l.s, "?go=settings&at=waiting", "")));
                break;
            case Kind::switch_to:
                // Chosen and saved before the start, so the choice holds even when the daemon does
                // not come up.
                l.s.current = act->profile;
                l.s.save();
                if (auto started = l.s.start(act->profile); !started)
                    complain("tray: could not start " + act->profile + ": " + started.error().message);
                else
                    detach(open_tarnwick_at(l.s, Opens{}));
                rebuild(l);
                break;
        }
    }
}

void wake_by(LoopState& l, std::chrono::milliseconds most) {
    // Each turn replaces the timer, so at most one is pending and the next turn comes after this
    // delay even without a tick.
    if (l.deadline != 0) g_source_remove(l.deadline);
    l.deadline = g_timeout_add(static_cast<guint>(most.count()),
                               [](gpointer) -> gboolean {
                                   // Cleared first, because handle calls wake_by, which would
                                   // otherwise remove the very source that is running.
                                   LOOP->deadline = 0;
                                   handle(false);
                                   return G_SOURCE_REMOVE;
                               },
                               nullptr);
}

void handle(bool first) {
    LoopState& l = *LOOP;
    if (l.exit) {
        end_loop(l, l.code);
        return;
    }
    const bool idle = l.phase.kind == PhaseKind::idle;
    ANIMATING = !idle;
    wake_by(l, idle ? k_wake_idle : k_wake_animating);

    if (first && !l.item_tried) {
        // Set before the attempt, so a desktop without an icon host is tried once and the tray
        // runs on without an icon.
        l.item_tried = true;
        auto made = item::Item::make(l.rows, picture(l.phase, l.waiting),
                                     [acts = l.acts, proxy = l.proxy](const Act& act) {
                                         acts->send(act);
                                         (void)proxy->wake();
                                     });
        if (made)
            l.item.emplace(std::move(*made));
        else
            complain("tray: no menu-bar icon (" + made.error().message +
                     "); Tarnwick runs without one — the control room opens in the browser, and opening Tarnwick "
                     "again opens it again");
    }

    auto now = Clock::now();
    // Turns also come from clicks and timers; this holds the drawing to the frame rate.
    if (l.phase.kind != PhaseKind::idle && now - l.last_frame >= k_frame_every) {
        l.last_frame = now;
        show_picture(l);
    }
    if (l.phase.kind == PhaseKind::settling && now - l.phase.since >= k_settle_for) {
        begin(l, PhaseKind::idle);
        show_picture(l);
    }

    // Opens the first page once the daemons have settled, and only when onboarding is known to be
    // done.
    if (!l.opened_once && (l.phase.kind == PhaseKind::settling || l.phase.kind == PhaseKind::idle) &&
        l.onboarded == true) {
        l.opened_once = true;
        detach(open_tarnwick_at(l.s, take_entry(l)));
    }

    // Closing ends the turn here, so no pass runs and no word or act is taken while the daemons go
    // down.
    if (l.phase.kind == PhaseKind::closing) {
        closing(l);
        return;
    }

    now = Clock::now();
    if (l.phase.kind == PhaseKind::starting && now - l.every_half >= k_starting_every) {
        l.every_half = now;
        std::erase_if(l.starting, [&](const std::string& name) {
            if (!l.s.is_running(name)) return false;
            say("tray: " + name + " is up");
            return true;
        });
        // A daemon that never answers holds this phase only until k_starting_limit; the rest of
        // the tray then goes on without it.
        if (l.starting.empty() || now - l.phase.since >= k_starting_limit)
            begin(l, PhaseKind::settling, l.phase.frame(now).scale);
    }

    if (l.onboarded == false && !l.welcome_opened) {
        // Marks the ordinary first opening as done too, or a second page would open as soon as
        // onboarding finishes.
        l.opened_once = true;
        l.welcome_opened = true;
        detach(open_tarnwick_at(l.s, take_entry(l)));
    }

    if (Clock::now() - l.every_second >= k_pass_every) {
        l.every_second = Clock::now();
        pass(l);
    }
    // Words come before acts, and an install that begins here leaves the acts in their queue.
    if (!drain_words(l)) return;
    drain_acts(l);
}

// The lock is another tray's: hand it the link, or say it is starting.
int second_tray(Supervisor& s, const std::optional<Opens>& link) {
    // With a link the daemon gets several tries to come up, since the link would be lost
    // otherwise; without one, a single look decides.
    bool answers = s.is_running(s.current);
    if (link)
        for (int i = 0; i < k_second_tray_tries && !answers; ++i) {
            std::this_thread::sleep_for(k_second_tray_pause);
            answers = s.is_running(s.current);
        }
    if (!answers) {
        complain(k_already_starting);
        return 0;
    }
    // Joined, unlike the other openers: the caller returns right after, and the process could end
    // before a detached one is done.
    if (auto opener = open_tarnwick_at(s, link.value_or(Opens{}))) opener->join();
    return 0;
}

}  // namespace

// Returns only on a failed load or as a second tray; the main path leaves through _Exit.
Result<int> run_desktop(const std::optional<std::string>& link) {
    auto state = std::make_unique<LoopState>();
    LoopState& l = *state;
    if (link) l.pending_entry = scheme_opens(*link);
    l.s = TRY(Supervisor::load());
    const char* appdir = std::getenv("APPDIR");
    // A value the user has set wins. This comes before the threads below are started, as setenv
    // must not race with readers of the environment.
    if (appdir != nullptr && std::getenv("GIO_MODULE_DIR") == nullptr)
        ::setenv("GIO_MODULE_DIR", (std::filesystem::path(appdir) / "usr/lib/gio/modules").c_str(), 1);
    register_desktop_entry();
    // Taken before any daemon is launched, so a second tray turns away without starting anything.
    l.lock = hold_tray_lock(l.s.root);
    if (l.lock < 0) {
        std::optional<Opens> given;
        if (link) given = l.pending_entry;
        return second_tray(l.s, given);
    }
    if (::isatty(STDOUT_FILENO) == 0) {
        std::error_code ignored;
        std::filesystem::create_directories(l.s.root / "accounts", ignored);
        log_to(l.s.root / "accounts" / "tray.log");
        l.s.log_daemons = true;
    }
    // The pointer stays valid because the state lives on the heap and the main path never frees
    // it.
    Supervisor* supervisor = &l.s;
    l.s.opener = [supervisor](const std::string&, Opening opening) {
        if (opening == Opening::renamed) {
            const auto [query, suffix] = renamed_entry(onboarded(*supervisor));
            detach(open_or_log(owner_url_with(*supervisor, query, suffix)));
        } else {
            detach(open_tarnwick_at(*supervisor, Opens{}));
        }
    };
    launch_every(l);
    begin(l, l.starting.empty() ? PhaseKind::idle : PhaseKind::starting);
    // All intervals count from the same moment, so the first pass comes one full interval after
    // the start.
    l.last_frame = l.every_half = l.every_second = l.phase.since;

    // Set before the tick thread exists, because handle reads it without a null check.
    LOOP = &l;
    l.loop = g_main_loop_new(nullptr, FALSE);
    l.proxy = std::make_shared<Proxy>([] { handle(false); });
    // The thread holds its own copies of the proxy and the parker and ends at the first wake that
    // fails.
    std::thread([proxy = l.proxy, parker = l.parker] {
        for (;;) {
            parker->park(ANIMATING ? k_tick_animating : k_tick_idle);
            if (!proxy->wake()) return;
        }
    }).detach();

    watch_updates(l.s.root, std::string(k_channel_desktop), l.words);
    l.offer = Offer::kept(l.s.root);
    l.profiles = l.s.running();
    l.onboarded = onboarded(l.s);
    l.rows = build_menu(l.s, std::nullopt, 0, l.onboarded != false, l.offer);

    // Queued rather than called, so the icon is made from inside the running loop, with the menu
    // above already built.
    g_idle_add(
        [](gpointer) -> gboolean {
            handle(true);
            return G_SOURCE_REMOVE;
        },
        nullptr);
    g_main_loop_run(l.loop);
    // No wake can reach the loop from here on; then the words are closed and the icon is taken
    // down.
    l.proxy->end();
    l.words->close();
    l.item.reset();
    const int code = l.code;
    // Threads of the tray (listeners, openers, the update watcher) are never
    // joined: the process ends here, without tearing down what they use.
    std::fflush(stdout);
    // _Exit does not flush stdio buffers, so the last log lines would be lost without this.
    std::fflush(stderr);
    std::_Exit(code);
}

}  // namespace tarnwick::tray
