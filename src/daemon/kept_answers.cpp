/*
 * Keeps answer texts in a map under one mutex, with bytes_ adjusted at each insertion and removal
 * so that it equals the summed size of the texts; keys and stamps are not counted.
 */
#include "daemon/kept_answers.hpp"

#include <utility>

namespace tarnwick::daemon {

std::optional<std::string> KeptAnswers::find(const std::string& key, const AnswerStamp& stamp) {
    std::lock_guard lock(mutex_);
    const auto found = kept_.find(key);
    if (found == kept_.end()) return std::nullopt;
    if (found->second.stamp == stamp) {
        ++hits_;
        return found->second.text;
    }
    bytes_ -= found->second.text.size();
    kept_.erase(found);
    return std::nullopt;
}

void KeptAnswers::keep(const std::string& key, const AnswerStamp& stamp, std::string text) {
    if (text.size() > k_kept_answer_most) return;
    std::lock_guard lock(mutex_);
    // The old answer leaves before the limit is tested. With 7 MiB kept, 2 of them under this key,
    // a new 2 MiB text makes 7 and fits, where counting both would make 9 and clear everything.
    if (const auto found = kept_.find(key); found != kept_.end()) {
        bytes_ -= found->second.text.size();
        kept_.erase(found);
    }
    if (bytes_ + text.size() > k_kept_answers_most) {
        kept_.clear();
        bytes_ = 0;
    }
    bytes_ += text.size();
    kept_.emplace(key, Kept{stamp, std::move(text)});
}

void KeptAnswers::drop_all() {
    std::lock_guard lock(mutex_);
    kept_.clear();
    bytes_ = 0;
}

std::size_t KeptAnswers::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

std::uint64_t KeptAnswers::hits() const {
    std::lock_guard lock(mutex_);
    return hits_;
}

}  // namespace tarnwick::daemon
