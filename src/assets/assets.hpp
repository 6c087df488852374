#pragma once
// The web client's files, compiled into the program (cmake/assets.cmake
// assembles their bytes with `.incbin` and generates these tables). Every
// view stays valid for the life of the process; nothing here copies. Any
// thread; the tables are built at their first call and only read after.

#include <span>
#include <string_view>

namespace tarnwick::assets {

struct File {
    std::string_view name;   // a fixed route's path, else the name within its family
    std::string_view type;   // the content-type it is served with
    std::string_view cache;  // its cache-control, or empty for none
    std::string_view bytes;
};

// The public router's fixed routes, by path ("/v/pill.js", "/favicon.ico").
std::span<const File> fixed();
// The owner pages, by path ("/owner/", "/owner/enter", "/owner/recovery").
std::span<const File> pages();
// The control room's files under /owner/, by name ("vendor/jsqr.js").
std::span<const File> room();
// The hosting tab's files under /v/h/, in the order they are searched.
std::span<const File> hosting();
// The built-in stylesheets of /v/prefs/.
std::span<const File> prefs();
// The web fonts of /v/fonts/.
std::span<const File> fonts();
// The hosted arbiter's page, page script, worker shim and worker core, by
// path ("/arbiter/", "/framecore.js").
std::span<const File> arbiter();
// The files only frame origins have, by name under /.tarnwick/ ("sw.js").
std::span<const File> origin();
// The frame API reference texts, by name ("api.md", "more.md").
std::span<const File> reference();
// The prompts for outside AI tools as Markdown, by name ("agents.md");
// `prompts.hpp` serves them.
std::span<const File> prompts();
// The release log as Markdown ("releases.md"), newest entry first.
std::span<const File> releases();
// The agent server's texts ("tools.md", "examples/backend/frame.json").
std::span<const File> mcp();

}  // namespace tarnwick::assets
