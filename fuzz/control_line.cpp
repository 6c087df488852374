// A request line of the control socket: split into words without a crash,
// every word non-empty and a part of the line.

#include "app/control.hpp"
#include "fuzz_util.hpp"

namespace tarnwick::fuzz::target_control_line {

TARNWICK_FUZZ_TARGET(control_line) {
    using namespace tarnwick;
    if (size > 8192) return -1;
    const auto line = fuzz::text_of(data, size);
    const auto request = control::parse_request(line);
    if (!request) return 0;
    fuzz::require(!request->verb.empty(), "an empty verb");
    fuzz::require(request->verb.data() >= line.data() && request->verb.data() + request->verb.size() <= line.data() + line.size(),
                  "the verb is not part of the line");
    if (request->argument) fuzz::require(!request->argument->empty(), "an empty argument");
    return 0;
}

}  // namespace tarnwick::fuzz::target_control_line
