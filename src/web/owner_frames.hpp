#pragma once
// The owner's frame routes that bring frames into the library and try
// them: a catalog's frame installed, a preview started in the trial space
// and one ended. Thin: each takes the principal the router attached, reads
// its body and runs its daemon work on the blocking side.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "frames/consent.hpp"
#include "model/looks.hpp"
#include "util/json.hpp"
#include "web/handler_table.hpp"
#include "web/http.hpp"

namespace tarnwick::web {

// The body of a preview: `id` required (trimmed here), `with` a look,
// `consent` an allowed access and `minutes` a whole number, each none when
// absent or null. Other keys are ignored.
struct PreviewReq {
    std::string id;
    std::optional<space::LookData> with;
    std::optional<manifest::Access> consent;
    std::optional<std::uint64_t> minutes;
};
std::expected<PreviewReq, Response> preview_req(const json& body);
// The body of an install: `id` required, trimmed here; `consent` as above.
struct InstallReq {
    std::string id;
    std::optional<manifest::Access> consent;
};
std::expected<InstallReq, Response> install_req(const json& body);

// The ways of this file by name: owner_install, owner_preview,
// owner_end_preview.
HandlerTable owner_frames_handlers();

}  // namespace tarnwick::web
