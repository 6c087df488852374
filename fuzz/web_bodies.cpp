// The owner API's JSON bodies and queries as the local web server reads
// them: any bytes give a value or one of the reader's refusals (400, 415,
// 422), never a crash; a query names each key it is read for once.

#include "fuzz_util.hpp"
#include "util/utf8.hpp"
#include "web/body.hpp"

namespace tarnwick::fuzz::target_web_bodies {

TARNWICK_FUZZ_TARGET(web_bodies) {
    using namespace tarnwick;
    const std::string_view text = fuzz::text_of(data, size);
    web::Request request;
    request.method = "POST";
    request.target = "/owner/api/session";
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::string(text);
    const auto body = web::json_body(request);
    if (!body) {
        fuzz::require(body.error().status == 400, "malformed JSON is a 400");
    } else {
        const auto code = web::text_field(*body, "code");
        if (!code) fuzz::require(code.error().status == 422, "a missing or mistyped field is a 422");
    }
    if (auto wait = web::query_value(text, "wait")) (void)web::whole_number(*wait);
    static constexpr std::string_view k_keys[] = {"prefix", "after"};
    if (const auto once = web::query_once(text, k_keys)) {
        for (const auto& [key, value] : *once) {
            fuzz::require(key == "prefix" || key == "after", "only named keys are read");
            fuzz::require(utf8_valid(value), "a value read is UTF-8 text");
        }
    } else {
        fuzz::require(once.error().status == 400, "a query the reader refuses is a 400");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_web_bodies
