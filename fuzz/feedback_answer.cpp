// The feedback endpoint's answer and an owner's feedback body from outside
// bytes: the answer read for its issue number, the body through the checks
// and into the message. Nothing crashes, and what passes the checks keeps
// their limits.

#include <string>

#include "diag/feedback.hpp"
#include "fuzz_util.hpp"
#include "util/json.hpp"

namespace tarnwick::fuzz::target_feedback_answer {

// Reads the same bytes twice, first as the endpoint's answer and then as an owner's JSON body. The
// fields are copied out, passed through feedback::check, and what it returns is built into a
// message that must parse again. A field that is missing or not a string becomes empty text here,
// so accepting or refusing it is left to the check.
std::string text_in(const tarnwick::json& body, const char* key) {
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

TARNWICK_FUZZ_TARGET(feedback_answer) {
    using namespace tarnwick;
    if (size > 16 * 1024 * 1024) return -1;
    const std::string_view text = fuzz::text_of(data, size);
    // The rule runs one way: a number implies a JSON object, but an object without a number is
    // fine.
    if (const auto number = feedback::issue_number(text)) {
        const auto parsed = parse_json(text);
        fuzz::require(parsed && parsed->is_object(), "a number from an answer that is no object");
    }

    auto parsed = parse_json(text);
    // Only an object goes further, since the fields below are looked up by key.
    if (!parsed || !parsed->is_object()) return 0;
    feedback::Feedback given;
    given.kind = text_in(*parsed, "kind");
    given.text = text_in(*parsed, "text");
    given.name = text_in(*parsed, "name");
    given.email = text_in(*parsed, "email");
    given.page = text_in(*parsed, "page");
    given.browser = text_in(*parsed, "browser");
    // Entries that are not strings are dropped, so ["a", 5, "b"] gives two pictures and the count
    // limit sees two.
    if (const auto images = parsed->find("images"); images != parsed->end() && images->is_array())
        for (const auto& image : *images)
            if (image.is_string()) given.images.push_back(image.get<std::string>());
    const auto checked = feedback::check(given);
    if (!checked) return 0;
    fuzz::require(checked->kind == "bug" || checked->kind == "idea" || checked->kind == "other", "a kind let through");
    // The limits are tested on the value the check returned, not on what was given, and text size
    // is counted in bytes.
    fuzz::require(!checked->text.empty() && checked->text.size() <= feedback::k_max_text, "a text let through");
    fuzz::require(checked->images.size() <= feedback::k_max_images, "too many pictures let through");
    for (const auto& image : checked->images)
        fuzz::require(image.size() <= feedback::k_max_image, "a picture too large let through");
    // The message is built from the checked value and an empty object, then written as text, so
    // strings from outside must survive the JSON writer.
    const std::string sent = to_compact(feedback::message(*checked, json::object()));
    fuzz::require(parse_json(sent).has_value(), "a message that does not read back");
    return 0;
}

}  // namespace tarnwick::fuzz::target_feedback_answer
