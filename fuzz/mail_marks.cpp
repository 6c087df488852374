// The read and star marks' bodies, read by the handler whatever their
// content type: any bytes give a mark, never a refusal or a crash. What is
// not JSON is no mark; an object without the field, and an empty list, is
// one; the field's own value is read only when it is a boolean.

#include "fuzz_util.hpp"
#include "util/json.hpp"
#include "web/body.hpp"

namespace tarnwick::fuzz::target_mail_marks {

namespace {
// A mark's body is held to the owner router's default body limit.
constexpr std::size_t k_max_input = 65536;
}  // namespace

TARNWICK_FUZZ_TARGET(mail_marks) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    const auto text = fuzz::text_of(data, size);
    for (const std::string_view field : {"read", "starred"}) {
        const bool on = web::mark_body(text, field);
        const auto value = parse_json_strict(text);
        if (!value) {
            fuzz::require(!on, "a body that is no JSON value marks nothing");
            continue;
        }
        if (value->is_object()) {
            const auto found = value->find(std::string(field));
            fuzz::require(on == (found == value->end() || (found->is_boolean() && found->get<bool>())),
                          "an object marks by its field, true when absent");
        } else if (value->is_array()) {
            const bool expected = value->empty() || (value->size() == 1 && (*value)[0].is_boolean() && (*value)[0].get<bool>());
            fuzz::require(on == expected, "a list marks by its one boolean, true when empty");
        } else {
            fuzz::require(!on, "a bare value marks nothing");
        }
        fuzz::require(web::read_mark(text) == web::mark_body(text, "read"), "the read reader is the mark reader");
        fuzz::require(web::star_mark(text) == web::mark_body(text, "starred"), "the star reader is the mark reader");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_mail_marks
