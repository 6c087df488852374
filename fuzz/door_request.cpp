// A door request as it arrives on a stream: the split into line and body,
// the line's parse, and the decoders verbs apply to its words (percent
// escapes, wire keys, table keys).

#include "door/line.hpp"
#include "store/shelf.hpp"
#include "fuzz_util.hpp"
#include "util/utf8.hpp"

namespace tarnwick::fuzz::target_door_request {

// Takes one input through the whole reading of a request: the raw bytes are split, the line alone
// is parsed, and each positional word then goes through the decoders by itself. The body is split
// off but not examined. Each stage relies on what the one before it promised, so a broken split is
// reported before the parse can hide it.
TARNWICK_FUZZ_TARGET(door_request) {
    using namespace tarnwick;
    using namespace tarnwick::door;
    if (size > 65536) return -1;
    const auto raw = fuzz::text_of(data, size);
    const Request request = split_request(raw);
    fuzz::require(utf8_valid(request.line), "request: the line is not valid UTF-8");
    fuzz::require(request.line.find('\n') == std::string::npos, "request: the line holds a newline");

    const Line line = Line::parse(request.line);
    fuzz::require(line.verb.find(' ') == std::string_view::npos, "line: the verb holds a blank");
    fuzz::require(line.text.size() <= request.line.size(), "line: text longer than the line");
    for (const auto word : line.words) {
        fuzz::require(!word.empty(), "line: an empty word");
        // A word such as "f:abc", or a bare "f:", must have been taken out as a named word.
        fuzz::require(!(word.size() >= 2 && word[1] == ':' && (word[0] == 's' || word[0] == 'f' || word[0] == 'd')),
                      "line: a named word among the positional ones");
        // A refused decoding is no failure; the undecoded word still goes on to the key checks.
        const auto decoded = percent_decode(word);
        if (decoded) fuzz::require(utf8_valid(*decoded), "percent_decode: gave invalid UTF-8");
        // The round trip starts from the decoded key, not from the word, so a word that is not in
        // the form wire_key writes does not fail here.
        const std::string key = unwire_key(word);
        fuzz::require(unwire_key(wire_key(key)) == key, "wire keys: round trip differs");
        const std::optional<std::string> session = line.f ? std::optional<std::string>(*line.f) : std::nullopt;
        const auto [shelf, shelf_key] = shelf_of(session, key);
        if (const auto* table = std::get_if<Shelf::Table>(&shelf.value)) {
            const std::string prefix = table_key(table->name);
            // For a table named "notes" the prefix is "t/notes/": key "t/notes/1" must leave "1",
            // while key "t/notes" leaves an empty row key and passes as bare.
            const bool whole = key == prefix + shelf_key;
            const bool bare = shelf_key.empty() && key + "/" == prefix;  // "t/<name>" without a row
            fuzz::require(whole || bare, "shelf_of: a table key that is not canonical");
        }
    }
    (void)line.frame();
    (void)line.session_tail();
    return 0;
}

}  // namespace tarnwick::fuzz::target_door_request
