// The control socket's request line: its words. Pure, so that the fuzz
// target takes it without the daemon.

#include <vector>

#include "app/control.hpp"
#include "util/utf8.hpp"

namespace tarnwick::control {
namespace {

// `start` is npos between words. For `usage  +5` the first space closes `usage`, the second finds
// no open word, and `+5`, opened at 7, is pushed after the loop.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    std::size_t start = std::string_view::npos;
    while (at < line.size()) {
        char32_t c = 0;
        const std::size_t n = utf8_sequence(line, at, c);
        const bool space = n > 0 && is_unicode_space(c);
        if (space && start != std::string_view::npos) {
            words.push_back(line.substr(start, at - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = at;
        }
        // A length of 0 still advances one byte, so the loop always ends.
        at += n > 0 ? n : 1;
    }
    if (start != std::string_view::npos) words.push_back(line.substr(start));
    return words;
}

}  // namespace

std::optional<Request> parse_request(std::string_view line) {
    if (!utf8_valid(line)) return std::nullopt;
    const auto words = words_of(line);
    if (words.empty()) return std::nullopt;
    // `usage 5 6` yields argument `5` with `more` set, which `answer` meets with the help line.
    // The views are valid only while the caller keeps the line's bytes.
    Request request{words[0], std::nullopt, words.size() > 2};
    if (words.size() > 1) request.argument = words[1];
    return request;
}

}  // namespace tarnwick::control
