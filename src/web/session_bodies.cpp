/*
 * Turns the JSON bodies of session requests into checked values. Where a body can be refused, the
 * error is the finished Response, so a caller has only to send it. action_device alone has no
 * refusal and gives none for whatever it cannot read.
 */
#include "web/session_bodies.hpp"

#include "util/utf8.hpp"
#include "web/body.hpp"

namespace tarnwick::web {

std::expected<FrameReq, Response> frame_req(const json& body) {
    if (!body.is_object()) return std::unexpected(text(422, "the body must be a JSON object"));
    // `id` is the older name of `frame`: a body with both names the frame
    // twice, refused as a repeated key is.
    if (body.contains("frame") && body.contains("id"))
        return std::unexpected(text(400, "the body is not valid JSON: duplicate field `frame`"));
    FrameReq req;
    // At most one of the two names is present by now, so this reads whichever was sent, or finds
    // neither and leaves the frame empty.
    auto frame = optional_text(body, body.contains("id") ? "id" : "frame");
    if (!frame) return std::unexpected(std::move(frame.error()));
    req.frame = frame->value_or("");
    auto path = text_or_null(body, "path");
    if (!path) return std::unexpected(std::move(path.error()));
    req.path = std::move(*path);
    // Members are read in a fixed order and the first bad one settles the answer: with `path` and
    // `title` both wrong, only `path` is reported.
    auto runtime = text_or_null(body, "runtime");
    if (!runtime) return std::unexpected(std::move(runtime.error()));
    req.runtime = std::move(*runtime);
    auto title = optional_text(body, "title");
    if (!title) return std::unexpected(std::move(title.error()));
    req.title = title->value_or("");
    auto open = text_or_null(body, "open");
    if (!open) return std::unexpected(std::move(open.error()));
    req.open = std::move(*open);
    auto keep = optional_bool(body, "keep");
    if (!keep) return std::unexpected(std::move(keep.error()));
    req.keep = keep->value_or(false);
    return req;
}

std::expected<bool, Response> runs_as_frame(const std::optional<std::string>& runtime) {
    // " static " is trimmed to "static" and gives false, while "Frame" matches neither word and is
    // a 400.
    const std::string_view word = runtime ? trim_unicode_space(*runtime) : std::string_view();
    if (word.empty() || word == "static") return false;
    if (word == "frame") return true;
    return std::unexpected(text(400, "a runtime is: static, frame"));
}

std::expected<std::string, Response> title_req(const json& body) { return text_field(body, "title"); }

std::optional<std::string> action_device(std::string_view body) {
    if (body.empty()) return std::nullopt;
    auto value = parse_json_strict(body);
    if (!value || !value->is_object()) return std::nullopt;
    const auto device = value->find("device");
    // {"device": 7} ends here as none, the same as a body without the member.
    if (device == value->end() || !device->is_string()) return std::nullopt;
    return device->get<std::string>();
}

}  // namespace tarnwick::web
