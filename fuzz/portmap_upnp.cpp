// What a LAN device answers the UPnP half of port mapping: a search answer,
// a device description and a SOAP answer, read through the text helpers
// and the control point. The input's first line is the location the
// answer is read for; the rest is the answer.

#include "fuzz_util.hpp"
#include "net/portmap.hpp"

namespace tarnwick::fuzz::target_portmap_upnp {

namespace {
constexpr std::size_t k_max_input = 70'000;  // past the HTTP answer's bound

bool trimmed(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    return text.empty() || (!space(text.front()) && !space(text.back()));
}
}  // namespace

TARNWICK_FUZZ_TARGET(portmap_upnp) {
    using namespace tarnwick::net::portmap;
    if (size > k_max_input) return -1;
    const std::string_view input = fuzz::text_of(data, size);
    const auto feed = input.find('\n');
    const std::string_view location = input.substr(0, feed);
    const std::string_view answer = feed == std::string_view::npos ? std::string_view() : input.substr(feed + 1);

    if (auto found = header(answer, "location")) {
        fuzz::require(found->find('\n') == std::string::npos, "portmap: a header value runs past its line");
        (void)location_allowed(*found, "192.168.1.1", false);
    }
    if (auto content = tag(answer, "NewExternalIPAddress")) {
        fuzz::require(trimmed(*content), "portmap: a tag's content is not trimmed");
        fuzz::require(content->data() >= answer.data() && content->data() + content->size() <= answer.data() + answer.size(),
                      "portmap: a tag's content lies outside its text");
    }
    (void)soap_accepted(answer);
    (void)complete_by_length(answer);
    if (auto at = split_url(location)) {
        fuzz::require(at->second.starts_with('/'), "portmap: a path without its slash");
        fuzz::require(at->first.find('/') == std::string::npos, "portmap: an authority holds a slash");
    }
    if (auto control = control_in(location, answer)) {
        const auto at = split_url(location);
        fuzz::require(at.has_value(), "portmap: a control point without a location");
        fuzz::require(control->path.starts_with('/'), "portmap: a control path without its slash");
        // The location's own authority, or an absolute URL's of the answer.
        fuzz::require(control->host == at->first || answer.find("http://" + control->host) != std::string_view::npos,
                      "portmap: a control point from nowhere");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_portmap_upnp
