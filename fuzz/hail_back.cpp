// The word of a HAIL.BACK line, as a door hands it to the daemon: the hash
// of the asking door's certificate, matched against the ways of the
// space's door rows. Only wt:// ways that end in "#" and exactly that word
// and lead to no relay host are opened; nothing for an empty word.

#include "fuzz_util.hpp"
#include "peer/marks.hpp"
#include "peer/reversal.hpp"

namespace tarnwick::fuzz::target_hail_back {

using namespace tarnwick;

TARNWICK_FUZZ_TARGET(hail_back) {
    if (size > 4096) return -1;
    std::string_view word = fuzz::text_of(data, size);
    // The verb's trimming of its first word.
    while (!word.empty() && (word.front() == ' ' || word.front() == '\t' || word.front() == '\r' || word.front() == '\n'))
        word.remove_prefix(1);
    while (!word.empty() && (word.back() == ' ' || word.back() == '\t' || word.back() == '\r' || word.back() == '\n'))
        word.remove_suffix(1);

    static const bool noted = [] {
        peer::wt::note_relay("relay.example:443");
        return true;
    }();
    (void)noted;
    const std::string w(word);
    const std::vector<std::string> ways{
        "wt://10.0.0.2:4433/S#" + w, "wt://relay.example:443/S#" + w, "https://door.example/t/S#" + w,
        "wt://10.0.0.3:4433/S#x" + w, w, "wt://" + w, "wt://10.0.0.4:4433/S#" + w + "#" + w,
    };
    const auto opened = peer::wt::back_ways(ways, word);
    if (word.empty()) fuzz::require(opened.empty(), "an empty word opened a way");
    for (const auto& way : opened) {
        fuzz::require(std::find(ways.begin(), ways.end(), way) != ways.end(), "a way that was not among the rows");
        fuzz::require(way.starts_with("wt://"), "a way that is not wt://");
        fuzz::require(way.size() > w.size() && way.ends_with("#" + w), "a way for another door");
        const std::string_view rest = std::string_view(way).substr(5);
        fuzz::require(!peer::wt::is_relay_host(rest.substr(0, rest.find('/'))), "a way through a relay");
    }
    if (!word.empty()) {
        fuzz::require(std::find(opened.begin(), opened.end(), ways[0]) != opened.end(), "the direct way left out");
        if (word.find('#') == std::string_view::npos)
            fuzz::require(peer::wt::door_hash_of(opened.front()) == w, "the door hash of the way is not the word");
    }
    const std::string line = peer::wt::offer_line(true, word);
    fuzz::require(line == "HAIL.BACK " + w, "the line does not carry the word");
    return 0;
}

}  // namespace tarnwick::fuzz::target_hail_back
