#pragma once
// Answers kept between requests: the text of a read the owner's pages ask
// for again and again (a table's rows, as JSON or CSV), kept with the stamp
// of what it was made from. A kept answer stands only while its stamp is
// the one a fresh read would take now: the change feed's counter, so every
// notice of a change drops them all, and the place of the log it was read
// from (which store, how many ops, its next seq and its clock), so a write
// that tells the feed nothing, a merge or a log cut back, drops it too.
// Nothing of who asked is in an answer kept here: only answers that are the
// same for every asker are kept.
//
// Bounded: an answer over `k_kept_answer_most` is not kept, and one that
// would take the whole past `k_kept_answers_most` drops every other first.
// Any thread; the lock is held only inside one call.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tarnwick::daemon {

inline constexpr std::size_t k_kept_answer_most = 2 * 1024 * 1024;
inline constexpr std::size_t k_kept_answers_most = 8 * 1024 * 1024;

struct AnswerStamp {
    const void* log = nullptr;
    std::uint64_t ops = 0;
    std::uint64_t next_seq = 0;
    std::uint64_t hlc = 0;
    std::uint64_t change_seq = 0;
    bool operator==(const AnswerStamp&) const = default;
};

class KeptAnswers {
public:
    // The answer kept under the key with that stamp; one kept with another
    // stamp is dropped.
    std::optional<std::string> find(const std::string& key, const AnswerStamp& stamp);
    void keep(const std::string& key, const AnswerStamp& stamp, std::string text);
    void drop_all();
    // The bytes of the answers kept now, and how many finds were answered.
    std::size_t bytes() const;
    std::uint64_t hits() const;

private:
    struct Kept {
        AnswerStamp stamp;
        std::string text;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Kept, std::less<>> kept_;
    std::size_t bytes_ = 0;
    std::uint64_t hits_ = 0;
};

}  // namespace tarnwick::daemon
