// What a browser writes on its DevTools pipe, split at arbitrary points:
// the pieces between NULs parsed and handled as the page check handles
// them. Never a crash, and the bounds on a piece and on errors hold.

#include "fuzz_util.hpp"
#include "mcp/browser.hpp"

namespace tarnwick::fuzz::target_devtools_pipe {

TARNWICK_FUZZ_TARGET(devtools_pipe) {
    using namespace tarnwick;
    if (size > (1u << 20)) return -1;
    const auto bytes = fuzz::text_of(data, size);
    browser::Splitter splitter;
    std::vector<std::string> errors;
    // The first byte picks where reads end, as a pipe may cut anywhere.
    const std::size_t step = bytes.empty() ? 1 : 1 + static_cast<unsigned char>(bytes[0]) % 97;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        for (const json& message : splitter.feed(bytes.substr(at, step))) {
            (void)browser::attached(message);
            (void)browser::viewer_said(message);
            if (auto error = browser::error_of(message)) browser::note_error(errors, std::move(*error));
        }
        fuzz::require(splitter.pending() <= browser::k_longest_message, "a piece held past its bound");
    }
    fuzz::require(errors.size() <= browser::k_most_errors, "more errors than the bound");
    for (std::size_t i = 0; i < errors.size(); ++i) {
        fuzz::require(errors[i].size() <= browser::k_longest_error, "an error longer than the bound");
        fuzz::require(i == 0 || errors[i] != errors[i - 1], "a repeat kept");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_devtools_pipe
