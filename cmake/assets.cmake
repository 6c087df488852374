# The web client's files, compiled into the program as the library
# tarnwick_assets (header src/assets/assets.hpp).
#
# Cheap to build: one generated assembler file of `.incbin` lines holds every
# file's bytes, and one generated table (names, types, cache rules, symbols)
# describes them; no file is turned into C source. A changed file
# reassembles that one object (OBJECT_DEPENDS) and nothing else.
#
# Third-party files come from the lockfile in assets/vendor/, which
# scripts/setup installs with `npm ci`; the build reads them and never
# fetches. The favicon and the touch icon are rendered from icon.svg by
# rsvg-convert and icotool; phosphor-light.css gets its font's URL pointed
# at /v/fonts/.

set(_assets_web ${PROJECT_SOURCE_DIR}/assets/web)
set(_assets_fonts ${PROJECT_SOURCE_DIR}/assets/fonts)
set(_assets_vendor ${PROJECT_SOURCE_DIR}/assets/vendor/node_modules)
set(_assets_out ${CMAKE_BINARY_DIR}/generated/assets)
file(MAKE_DIRECTORY ${_assets_out})

if(NOT EXISTS ${PROJECT_SOURCE_DIR}/assets/vendor/package-lock.json OR NOT EXISTS ${_assets_vendor}/.package-lock.json)
  message(FATAL_ERROR "assets/vendor/node_modules is missing: run scripts/setup, which installs the web client's "
                      "locked third-party files there (npm ci); the build never fetches them")
endif()
find_program(TARNWICK_RSVG_CONVERT rsvg-convert)
find_program(TARNWICK_ICOTOOL icotool)
if(NOT TARNWICK_RSVG_CONVERT OR NOT TARNWICK_ICOTOOL)
  message(FATAL_ERROR "rsvg-convert or icotool is missing: run scripts/setup (librsvg2-bin, icoutils)")
endif()

# Rendered from icon.svg: four PNG sizes in one icon file, and the touch icon.
set(_icon ${_assets_web}/icon.svg)
set(_ico_pngs)
set(_ico_raw)
foreach(size 16 32 48 64)
  set(png ${_assets_out}/icon-${size}.png)
  add_custom_command(OUTPUT ${png}
                     COMMAND ${TARNWICK_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${_icon}
                     DEPENDS ${_icon} VERBATIM)
  list(APPEND _ico_pngs ${png})
  list(APPEND _ico_raw --raw=${png})
endforeach()
add_custom_command(OUTPUT ${_assets_out}/favicon.ico
                   COMMAND ${TARNWICK_ICOTOOL} -c -o ${_assets_out}/favicon.ico ${_ico_raw}
                   DEPENDS ${_ico_pngs} VERBATIM)
add_custom_command(OUTPUT ${_assets_out}/apple-touch-icon.png
                   COMMAND ${TARNWICK_RSVG_CONVERT} -w 180 -h 180 -o ${_assets_out}/apple-touch-icon.png ${_icon}
                   DEPENDS ${_icon} VERBATIM)
set(_phosphor_css ${_assets_vendor}/@phosphor-icons/web/src/light/style.css)
add_custom_command(OUTPUT ${_assets_out}/phosphor-light.css
                   COMMAND ${CMAKE_COMMAND} -DFROM=${_phosphor_css} -DTO=${_assets_out}/phosphor-light.css
                           -P ${PROJECT_SOURCE_DIR}/cmake/phosphor_css.cmake
                   DEPENDS ${_phosphor_css} ${PROJECT_SOURCE_DIR}/cmake/phosphor_css.cmake VERBATIM)
# The framelib runtime: our framelib.js bundled with Preact and htm from the
# lockfile into one plain script (a page's classic script in a sandbox, and
# the middle of the framelib module at frame origins). esbuild is the one
# pinned beside Deno (scripts/setup); NODE_PATH points it at the lockfile.
set(_esbuild ${PROJECT_SOURCE_DIR}/tools/node/deno/node_modules/@esbuild/linux-x64/bin/esbuild)
if(NOT EXISTS ${_esbuild})
  message(FATAL_ERROR "esbuild is missing: run scripts/setup, which installs the one pinned in scripts/deno/")
endif()
set(_framelib_deps ${_assets_web}/framelib.js ${_assets_vendor}/preact/package.json ${_assets_vendor}/htm/package.json)
add_custom_command(OUTPUT ${_assets_out}/framelib.js
                   COMMAND ${CMAKE_COMMAND} -E env NODE_PATH=${_assets_vendor}
                           ${_esbuild} ${_assets_web}/framelib.js --bundle --format=iife --platform=browser
                           --target=es2022 --log-level=warning --outfile=${_assets_out}/framelib.js
                           "--banner:js=// The frame runtime, bundled with Preact and htm (MIT licences: github.com/preactjs)."
                   WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} DEPENDS ${_framelib_deps} VERBATIM)
set(_assets_made ${_assets_out}/favicon.ico ${_assets_out}/apple-touch-icon.png ${_assets_out}/phosphor-light.css
                 ${_assets_out}/framelib.js)

# Types by file ending; cache rules by family.
function(_asset_type path out)
  get_filename_component(name ${path} NAME)
  # "|" stands for the ";" that a CMake list would split at.
  set(types ".js=text/javascript| charset=utf-8" ".css=text/css| charset=utf-8"
            ".html=text/html| charset=utf-8" ".json=application/json" ".webmanifest=application/manifest+json"
            ".svg=image/svg+xml" ".png=image/png" ".ico=image/x-icon" ".jpg=image/jpeg" ".woff2=font/woff2"
            ".txt=text/plain| charset=utf-8" ".ts=text/javascript| charset=utf-8" "LICENSE=text/plain| charset=utf-8"
            ".md=text/markdown| charset=utf-8")
  foreach(pair IN LISTS types)
    string(FIND "${pair}" "=" eq)
    string(SUBSTRING "${pair}" 0 ${eq} ending)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${pair}" ${from} -1 type)
    if(name MATCHES "${ending}$")
      string(REPLACE "|" ";" type "${type}")
      set(${out} "${type}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "cmake/assets.cmake: no content type for ${path}")
endfunction()

# One embedded file: its family, its name or path there, and where its
# bytes are. A source named twice is embedded once.
set(_asset_sources)
set(_asset_rows_fixed)
set(_asset_rows_pages)
set(_asset_rows_room)
set(_asset_rows_hosting)
set(_asset_rows_prefs)
set(_asset_rows_fonts)
set(_asset_rows_arbiter)
set(_asset_rows_origin)
set(_asset_rows_reference)
set(_asset_rows_prompts)
set(_asset_rows_releases)
set(_asset_rows_mcp)
macro(tarnwick_embed family name source)
  if(NOT "${source}" IN_LIST _assets_made AND NOT EXISTS "${source}")
    message(FATAL_ERROR "cmake/assets.cmake: ${source} is missing (the lockfile's files come from scripts/setup)")
  endif()
  list(FIND _asset_sources ${source} _index)
  if(_index EQUAL -1)
    list(LENGTH _asset_sources _index)
    list(APPEND _asset_sources ${source})
  endif()
  _asset_type(${source} _type)
  if("${family}" STREQUAL "fonts")
    set(_cache "public, max-age=31536000, immutable")
  elseif("${family}" STREQUAL "fixed" AND NOT _type MATCHES "^text/javascript")
    set(_cache "")
  elseif("${family}" STREQUAL "pages" OR "${family}" STREQUAL "arbiter")
    set(_cache "")
  else()
    set(_cache "no-cache")
  endif()
  string(APPEND _asset_rows_${family}
         "        {\"${name}\", \"${_type}\", \"${_cache}\", bytes(tarnwick_asset_${_index}, tarnwick_asset_${_index}_size)},\n")
endmacro()

# What this build ships. A fixed route or owner page without a row here
# answers 501; a room or hosting name without one answers 404.
tarnwick_embed(fixed "/v/pill.js" ${_assets_web}/pill.js)
# The hosted arbiter's page texts; its worker core is the spawned
# arbiter's own file, so both kinds of arbiter run the same text.
tarnwick_embed(arbiter "/arbiter/" ${PROJECT_SOURCE_DIR}/arbiter/page/index.html)
tarnwick_embed(arbiter "/arbiter-page.js" ${PROJECT_SOURCE_DIR}/arbiter/page/arbiter-page.js)
tarnwick_embed(arbiter "/shim.js" ${PROJECT_SOURCE_DIR}/arbiter/page/shim.js)
tarnwick_embed(arbiter "/framecore.js" ${PROJECT_SOURCE_DIR}/arbiter/framecore.ts)
tarnwick_embed(fixed "/v/manifest.webmanifest" ${_assets_web}/manifest.webmanifest)
tarnwick_embed(fixed "/v/icon.svg" ${_assets_web}/icon.svg)
tarnwick_embed(fixed "/v/orb.svg" ${_assets_web}/orb.svg)
tarnwick_embed(fixed "/v/favicon.ico" ${_assets_out}/favicon.ico)
tarnwick_embed(fixed "/favicon.ico" ${_assets_out}/favicon.ico)
tarnwick_embed(fixed "/v/apple-touch-icon.png" ${_assets_out}/apple-touch-icon.png)
tarnwick_embed(fixed "/v/device.js" ${_assets_web}/device.js)
tarnwick_embed(fixed "/v/mark.js" ${_assets_web}/mark.js)
tarnwick_embed(fixed "/v/avatar.js" ${_assets_web}/avatar.js)
tarnwick_embed(fixed "/v/tile.js" ${_assets_web}/tile.js)
tarnwick_embed(fixed "/v/framelib.js" ${_assets_out}/framelib.js)
tarnwick_embed(fixed "/v/chassis.js" ${_assets_web}/chassis.js)
tarnwick_embed(fixed "/v/door.js" ${_assets_web}/door.js)
tarnwick_embed(fixed "/v/hail.js" ${_assets_web}/hail.js)
tarnwick_embed(fixed "/v/ops.js" ${_assets_web}/ops.js)
tarnwick_embed(fixed "/v/dialog.js" ${_assets_web}/dialog.js)
tarnwick_embed(fixed "/v/signs.js" ${_assets_web}/signs.js)
tarnwick_embed(fixed "/v/loading.js" ${_assets_web}/loading.js)
tarnwick_embed(fixed "/v/viewer.js" ${_assets_web}/viewer.js)
tarnwick_embed(fixed "/v/who.js" ${_assets_web}/who.js)
tarnwick_embed(fixed "/v/home.js" ${_assets_web}/home.js)
tarnwick_embed(fixed "/v/seat.html" ${_assets_web}/seat.html)
tarnwick_embed(fixed "/v/" ${_assets_web}/index.html)
tarnwick_embed(fixed "/v/index.html" ${_assets_web}/index.html)
tarnwick_embed(fixed "/v/a/" ${_assets_web}/a/index.html)
tarnwick_embed(fixed "/v/a/a.js" ${_assets_web}/a/a.js)
tarnwick_embed(fixed "/v/a/answer.js" ${_assets_web}/a/answer.js)

tarnwick_embed(pages "/owner/enter" ${_assets_web}/owner/enter.html)
tarnwick_embed(pages "/owner/recovery" ${_assets_web}/owner/recovery.html)

tarnwick_embed(pages "/owner/" ${_assets_web}/room/index.html)

tarnwick_embed(room "index.html" ${_assets_web}/room/index.html)
tarnwick_embed(room "app.js" ${_assets_web}/room/app.js)
tarnwick_embed(room "model.js" ${_assets_web}/room/model.js)
tarnwick_embed(room "app.css" ${_assets_web}/room/app.css)
tarnwick_embed(room "ui.js" ${_assets_web}/room/ui.js)
tarnwick_embed(room "queue.js" ${_assets_web}/room/queue.js)
tarnwick_embed(room "devices.js" ${_assets_web}/room/devices.js)
tarnwick_embed(room "members.js" ${_assets_web}/room/members.js)
tarnwick_embed(room "take.js" ${_assets_web}/room/take.js)
tarnwick_embed(room "people.js" ${_assets_web}/room/people.js)
tarnwick_embed(room "mail.js" ${_assets_web}/room/mail.js)
tarnwick_embed(room "panels.js" ${_assets_web}/room/panels.js)
tarnwick_embed(room "links.js" ${_assets_web}/room/links.js)
tarnwick_embed(room "backups.js" ${_assets_web}/room/backups.js)
tarnwick_embed(room "you.js" ${_assets_web}/room/you.js)
tarnwick_embed(room "settings.js" ${_assets_web}/room/settings.js)
tarnwick_embed(room "account.js" ${_assets_web}/room/account.js)
tarnwick_embed(room "computer.js" ${_assets_web}/room/computer.js)
tarnwick_embed(room "files.js" ${_assets_web}/room/files.js)
tarnwick_embed(room "reference.js" ${_assets_web}/room/reference.js)
tarnwick_embed(room "frames.js" ${_assets_web}/room/frames.js)
tarnwick_embed(room "news.js" ${_assets_web}/room/news.js)
tarnwick_embed(room "waiting.js" ${_assets_web}/room/waiting.js)
tarnwick_embed(room "storage.js" ${_assets_web}/room/storage.js)
tarnwick_embed(room "sessions.js" ${_assets_web}/room/sessions.js)
tarnwick_embed(room "chats.js" ${_assets_web}/room/chats.js)
tarnwick_embed(room "vendor/jsqr.js" ${_assets_vendor}/jsqr/dist/jsQR.js)
tarnwick_embed(room "enter.js" ${_assets_web}/room/enter.js)
tarnwick_embed(room "recovery.js" ${_assets_web}/room/recovery.js)
tarnwick_embed(room "enter.css" ${_assets_web}/room/enter.css)

# The files only frame origins have, under /.tarnwick/.
tarnwick_embed(origin "sw.js" ${_assets_web}/origin/sw.js)
tarnwick_embed(origin "boot.js" ${_assets_web}/origin/boot.js)
tarnwick_embed(origin "boot.html" ${_assets_web}/origin/boot.html)
tarnwick_embed(origin "404.html" ${_assets_web}/origin/404.html)

tarnwick_embed(prefs "os-prefs.css" ${_assets_web}/prefs/os-prefs.css)
tarnwick_embed(prefs "frame-prefs.css" ${_assets_web}/prefs/frame-prefs.css)
tarnwick_embed(prefs "phosphor-light.css" ${_assets_out}/phosphor-light.css)

tarnwick_embed(fonts "Phosphor-Light.woff2" ${_assets_vendor}/@phosphor-icons/web/src/light/Phosphor-Light.woff2)
tarnwick_embed(fonts "InterVariable.woff2" ${_assets_vendor}/inter-ui/variable/InterVariable.woff2)
tarnwick_embed(fonts "InterVariable-Italic.woff2" ${_assets_vendor}/inter-ui/variable/InterVariable-Italic.woff2)
tarnwick_embed(fonts "xcharter-regular.woff2" ${_assets_fonts}/xcharter-regular.woff2)
tarnwick_embed(fonts "xcharter-italic.woff2" ${_assets_fonts}/xcharter-italic.woff2)
tarnwick_embed(fonts "xcharter-bold.woff2" ${_assets_fonts}/xcharter-bold.woff2)
tarnwick_embed(fonts "CommitMono-400-Regular.woff2" ${_assets_vendor}/@fontsource/commit-mono/files/commit-mono-latin-400-normal.woff2)
tarnwick_embed(fonts "CommitMono-400-Italic.woff2" ${_assets_vendor}/@fontsource/commit-mono/files/commit-mono-latin-400-italic.woff2)
tarnwick_embed(fonts "CommitMono-700-Regular.woff2" ${_assets_vendor}/@fontsource/commit-mono/files/commit-mono-latin-700-normal.woff2)

# The frame API reference texts, read whole by the daemon.
tarnwick_embed(reference "api.md" ${PROJECT_SOURCE_DIR}/assets/reference/api.md)
tarnwick_embed(reference "more.md" ${PROJECT_SOURCE_DIR}/assets/reference/more.md)

# The prompts handed to outside AI tools, cut out by src/assets/prompts.cpp.
tarnwick_embed(prompts "agents.md" ${PROJECT_SOURCE_DIR}/assets/prompts/agents.md)
tarnwick_embed(prompts "lovable.md" ${PROJECT_SOURCE_DIR}/assets/prompts/lovable.md)

# The release log the What's new page lists, read by release::releases.
tarnwick_embed(releases "releases.md" ${PROJECT_SOURCE_DIR}/assets/release/releases.md)

# The agent server's texts: its tools' section of the reference and the
# example frames, by path under assets/mcp/.
tarnwick_embed(mcp "tools.md" ${PROJECT_SOURCE_DIR}/assets/mcp/tools.md)
foreach(_example backend/frame.json backend/frame.ts backend/public/index.html table/frame.json
                 table/public/index.html who/frame.json who/public/index.html)
  tarnwick_embed(mcp "examples/${_example}" ${PROJECT_SOURCE_DIR}/assets/mcp/examples/${_example})
endforeach()

# The assembler file: each file's bytes, then its length as a 64-bit word.
set(_asm "// Generated by cmake/assets.cmake: the web client's bytes.\n")
string(APPEND _asm "    .section .rodata.tarnwick_assets,\"a\",@progbits\n")
set(_decls "")
set(_index 0)
foreach(source IN LISTS _asset_sources)
  set(sym tarnwick_asset_${_index})
  string(APPEND _asm "    .p2align 4\n    .globl ${sym}\n    .hidden ${sym}\n    .type ${sym}, @object\n${sym}:\n"
                     "    .incbin \"${source}\"\n${sym}_end:\n    .size ${sym}, ${sym}_end - ${sym}\n"
                     "    .p2align 3\n    .globl ${sym}_size\n    .hidden ${sym}_size\n    .type ${sym}_size, @object\n"
                     "${sym}_size:\n    .quad ${sym}_end - ${sym}\n    .size ${sym}_size, 8\n")
  string(APPEND _decls "extern const char ${sym};\nextern const std::uint64_t ${sym}_size;\n")
  math(EXPR _index "${_index} + 1")
endforeach()
string(APPEND _asm "    .section .note.GNU-stack,\"\",@progbits\n")

set(_table "// Generated by cmake/assets.cmake: what each embedded file is.\n#include \"assets/assets.hpp\"\n\n")
string(APPEND _table "#include <array>\n#include <cstddef>\n#include <cstdint>\n\nextern \"C\" {\n${_decls}}\n\n")
string(APPEND _table "namespace tarnwick::assets {\nnamespace {\n\n")
string(APPEND _table "std::string_view bytes(const char& first, const std::uint64_t& size) {\n"
                     "    return {&first, static_cast<std::size_t>(size)};\n}\n\n}  // namespace\n")
foreach(family fixed pages room hosting prefs fonts arbiter origin reference prompts releases mcp)
  string(REGEX MATCHALL "\n" _lines "${_asset_rows_${family}}")
  list(LENGTH _lines _count)
  string(APPEND _table "\nstd::span<const File> ${family}() {\n    static const std::array<File, ${_count}> files{{\n"
                       "${_asset_rows_${family}}    }};\n    return files;\n}\n")
endforeach()
string(APPEND _table "\n}  // namespace tarnwick::assets\n")

# Written only when they change, so that a configure alone rebuilds nothing.
file(WRITE ${_assets_out}/assets.S.new "${_asm}")
file(WRITE ${_assets_out}/assets_table.cpp.new "${_table}")
configure_file(${_assets_out}/assets.S.new ${_assets_out}/assets.S COPYONLY)
configure_file(${_assets_out}/assets_table.cpp.new ${_assets_out}/assets_table.cpp COPYONLY)

add_library(tarnwick_assets ${TARNWICK_AREA_KIND} ${_assets_out}/assets.S ${_assets_out}/assets_table.cpp
            ${PROJECT_SOURCE_DIR}/src/assets/prompts.cpp ${_assets_made})
target_include_directories(tarnwick_assets PUBLIC ${PROJECT_SOURCE_DIR}/src)
set_source_files_properties(${_assets_out}/assets.S PROPERTIES OBJECT_DEPENDS "${_asset_sources}")
set_source_files_properties(${_assets_made} PROPERTIES HEADER_FILE_ONLY ON)
tarnwick_warnings(tarnwick_assets)
