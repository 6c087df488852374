// Rows that arrive together set off their effects once: every row's steps
// are taken down in the order the table gives them, and each step runs
// where its last run would have been. The appliers read the rows as they
// stand when they run, and every row of a batch is in the log before the
// batch is read, so the last run of each step is the one that counts.

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "daemon/rows/batch_reads.hpp"
#include "daemon/rows/watcher.hpp"
#include "model/space_folders.hpp"

namespace tarnwick::daemon {
namespace {

// One step a row sets off: what it is and, for the notices, its topic.
struct Step {
    enum Kind {
        roster,
        cap_row,
        renderer,
        published,
        on_demand,
        others,
        seats,
        hosts,
        owner_key,
        mirrors,
        sessions,
        me_rows,
        pages,
        changed,
    } kind;
    std::string topic;

    auto operator<=>(const Step&) const = default;
};

// Takes the steps down instead of running them; asks the real effects
// whether the space is the home, which changes which steps there are.
class Plan final : public RowEffects {
public:
    explicit Plan(RowEffects& real) : real_(real) {}

    void apply_roster() override { add(Step::roster); }
    void apply_cap_row() override { add(Step::cap_row); }
    void apply_renderer() override { add(Step::renderer); }
    void apply_published() override { add(Step::published); }
    void note_on_demand() override { add(Step::on_demand); }
    void refresh_others() override { add(Step::others); }
    void settle_seats() override { add(Step::seats); }
    void settle_hosts() override { add(Step::hosts); }
    void settle_owner_key() override { add(Step::owner_key); }
    void mirror_held() override { add(Step::mirrors); }
    // Its failure is said when the step runs.
    Result<void> reconcile_sessions() override {
        add(Step::sessions);
        return {};
    }
    void apply_me_rows() override { add(Step::me_rows); }
    void tell_pages(std::string_view topic) override { add(Step::pages, topic); }
    void tell_changed(std::string_view topic) override { add(Step::changed, topic); }
    bool is_home() override {
        if (!home_) home_ = real_.is_home();
        return *home_;
    }

    // Each step once, at its last place.
    std::vector<Step> steps() const {
        std::vector<Step> out;
        std::set<Step> seen;
        for (auto it = taken_.rbegin(); it != taken_.rend(); ++it)
            if (seen.insert(*it).second) out.push_back(*it);
        std::reverse(out.begin(), out.end());
        return out;
    }

private:
    void add(Step::Kind kind, std::string_view topic = {}) { taken_.push_back({kind, std::string(topic)}); }

    RowEffects& real_;
    std::optional<bool> home_;
    std::vector<Step> taken_;
};

void run(std::string_view address, const Step& step, RowEffects& effects) {
    switch (step.kind) {
        case Step::roster: return effects.apply_roster();
        case Step::cap_row: return effects.apply_cap_row();
        case Step::renderer: return effects.apply_renderer();
        case Step::published: return effects.apply_published();
        case Step::on_demand: return effects.note_on_demand();
        case Step::others: return effects.refresh_others();
        case Step::seats: return effects.settle_seats();
        case Step::hosts: return effects.settle_hosts();
        case Step::owner_key: return effects.settle_owner_key();
        case Step::mirrors: return effects.mirror_held();
        case Step::sessions:
            if (auto done = effects.reconcile_sessions(); !done) say_failed(address, "session rows", done);
            return;
        case Step::me_rows: return effects.apply_me_rows();
        case Step::pages: return effects.tell_pages(step.topic);
        case Step::changed: return effects.tell_changed(step.topic);
    }
}

}  // namespace

void dispatch_rows(std::string_view address, std::span<const std::optional<std::string>> keys, RowEffects& effects) {
    // The steps read the rows they need once for the whole batch, and
    // again only after a step changed the log; the space records likewise,
    // until one is saved.
    const BatchReads reads;
    const space::KeptListing listing;
    Plan plan(effects);
    for (const auto& key : keys) {
        if (key) dispatch_row(address, *key, plan);
        else catch_up(address, plan);
    }
    for (const Step& step : plan.steps()) run(address, step, effects);
}

}  // namespace tarnwick::daemon
