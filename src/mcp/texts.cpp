/*
 * Holds the fixed texts the server announces and joins the longer ones from files embedded in the
 * build. Each tool in the table writes its arguments as one short string, which `schema` parses
 * into a JSON Schema object whenever the tools are listed. `reference` and `examples` build their
 * text on the first call and hand out the same string from then on; both fetch embedded files by
 * name through `embedded`.
 */
#include "mcp/texts.hpp"

#include "assets/assets.hpp"
#include "frames/reference.hpp"
#include "util/utf8.hpp"

namespace tarnwick::mcp {
namespace {

// Names are compared whole. One that matches nothing gives an empty view and no error, so a
// mistyped example path would show up as a heading with nothing under it.
std::string_view embedded(std::string_view name) {
    for (const assets::File& file : assets::mcp())
        if (file.name == name) return file.bytes;
    return {};  // every build embeds them (cmake/assets.cmake)
}

// In the order the examples resource lists them.
constexpr std::array<std::string_view, 7> k_example_paths = {
    "backend/frame.json", "backend/frame.ts",        "backend/public/index.html", "table/frame.json",
    "table/public/index.html", "who/frame.json", "who/public/index.html",
};

}  // namespace

// In the argument strings a comma ends an argument and a colon ends a part, so neither can be used
// inside a name. The type is copied into the schema unchecked and has to be a JSON Schema type
// name. The array's size is also written in the header's declaration, so adding a tool means
// changing both, and giving Agent::call a branch for the same name.
const std::array<Tool, 17> k_tools = {{
    {"list_spaces", "Every space on this computer: address, name, tier, online, entries, sessions.", ""},
    {"status", "One space whole: entries, sessions with their last log lines, and its links.", "space:string:yes"},
    {"make_space", "A new space: members-only, online, with nothing in it.", "name:string:yes"},
    {"add_folder",
     "Copy a folder or file from this computer into a space, which keeps it and syncs it to its members.",
     "space:string:yes, path:string:yes, name:string:no"},
    {"connect_storage",
     "Connect storage the person keeps elsewhere (a folder of photos, video) where it lies: never synced, only "
     "when they ask.",
     "space:string:yes, source:string:yes, name:string:no"},
    {"write_file",
     "Write a text file (notes, a plan, a document) into a space at a path, its folders made: the space keeps it "
     "and syncs it.",
     "space:string:yes, path:string:yes, text:string:yes"},
    {"add_frame", "Add a frame from the library to a space; its page runs at the space's link under /frames/<id>.",
     "space:string:yes, frame:string:yes, title:string:no"},
    {"adopt_frame", "Register a folder you wrote as a frame, used where it lies.", "folder:string:yes"},
    {"make_frame",
     "Make a frame from files you pass (path to text): in the library, or with space in that space's own _frames, "
     "run there; frame changes one of yours.",
     "name:string:no, files:object:yes, space:string:no, frame:string:no"},
    {"show_page",
     "Instead of an artifact or a local HTML file: one page as a frame in the person's AI-work space, or space; its "
     "members can open it; frame updates it.",
     "html:string:yes, title:string:yes, frame:string:no, space:string:no"},
    {"look_frame",
     "A link to a copy of a frame running in the trial space, for a browser on this machine to open as nobody; the "
     "copy and its keys go when the look ends.",
     "frame:string:yes, minutes:number:no"},
    {"check_page",
     "Open a copy of a frame in a browser Tarnwick starts here, as a look does, and say whether its page drew and "
     "what it threw.",
     "frame:string:yes"},
    {"reload", "Restart a frame's backend in a space after editing frame.ts; answers its log tail.",
     "space:string:yes, frame:string:yes"},
    {"read_table", "The rows of a space's table, by its path without the suffix.", "space:string:yes, table:string:yes"},
    {"write_rows", "Upsert rows into a space's table; a row is {id?, cells}, cells null deletes.",
     "space:string:yes, table:string:yes, rows:array:yes"},
    {"online", "Bring a space online (its link works) or take it off.", "space:string:yes, on:boolean:no"},
    {"ask_access",
     "Ask the person to open a space to anyone with the link (open) or to members; pending until they answer.",
     "space:string:yes, tier:string:yes"},
}};

// Names tools and answer keys literally (show_page, write_file, write_rows, list_spaces, ai_work,
// open_here), so renaming any of them means changing this text too.
const std::string_view k_instructions =
    "Read tarnwick://api once: what the platform enforces, what it offers, and what each tool returns, from this "
    "build. What you would make an artifact or a local HTML page, show_page; notes, plans and tables go in a space "
    "with write_file and write_rows. list_spaces says in ai_work whether the person made Tarnwick the default for "
    "this, and which space; else offer it. An agent never publishes on its own: hand the person open_here. Look, "
    "layout and architecture are yours and the person's.";

// "space:string:yes, name:string:no" gives the properties space and name, both of type string, and
// the required list ["space"].
json schema(std::string_view arguments) {
    json properties = json::object();
    json required = json::array();
    std::size_t at = 0;
    // `at` may equal the size: an empty string or a trailing comma then yields one empty piece,
    // which is skipped, and the step past the end stops the loop.
    while (at <= arguments.size()) {
        // With no comma left, `find` gives npos, and `min` turns that into the size. Without it,
        // `comma + 1` would wrap to 0 and the loop would start over without end.
        const std::size_t comma = std::min(arguments.find(',', at), arguments.size());
        // Trimming removes the space written after each comma, which would otherwise become part
        // of the next name.
        const std::string_view piece = trim_unicode_space(arguments.substr(at, comma - at));
        at = comma + 1;
        if (piece.empty()) continue;
        const std::size_t first = piece.find(':');
        // A piece without a colon is all name: `first` is npos, so the whole piece is taken, the
        // type stays "string" and the argument is optional.
        const std::string name(piece.substr(0, first));
        std::string type = "string";
        std::string_view flag;
        if (first != std::string_view::npos) {
            const std::string_view rest = piece.substr(first + 1);
            const std::size_t second = rest.find(':');
            type = std::string(rest.substr(0, second));
            if (second != std::string_view::npos) {
                const std::string_view after = rest.substr(second + 1);
                // The flag ends at a further colon, so "a:string:yes:x" still reads as "yes" and
                // the fourth part is ignored.
                flag = after.substr(0, after.find(':'));
            }
        }
        properties[name] = json{{"type", type}};
        // Only the exact word "yes" makes an argument required; "no", "Yes" and a missing flag all
        // leave it optional.
        if (flag == "yes") required.push_back(name);
    }
    return json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

// A function-local static is initialised once even when several threads call at the same time, and
// the returned reference stays good until static objects are destroyed at exit.
const std::string& reference() {
    static const std::string text = std::string(reference::api()) + "\n" + std::string(reference::more()) + "\n" +
                                    std::string(embedded("tools.md"));
    return text;
}

// Headings show the short path while the lookup adds a folder: "table/frame.json" is fetched as
// "examples/table/frame.json". The order of k_example_paths is the order of the text.
const std::string& examples() {
    static const std::string text = [] {
        std::string out;
        for (std::string_view path : k_example_paths)
            out += "=== " + std::string(path) + " ===\n" + std::string(embedded("examples/" + std::string(path))) + "\n";
        return out;
    }();
    return text;
}

}  // namespace tarnwick::mcp
