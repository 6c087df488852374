#pragma once
// The person's tools: frames of their own library that open files of other
// spaces, run as sessions of the home seated for the space they serve
// (`for`). The list lives in the keeper (`tools`); a tool shows only while
// its folder and manifest read and it says what it opens. Also removing a
// frame from the library, the clean-up of a left space's tools and the
// questions put to the home's conjure frame.
//
// Blocking (the library, manifests, the home's record, `person.json`, the
// arbiter's answer): call on the blocking pool. The keeper's read lock is
// held only to copy the list, its write lock only across the list's change
// and save; record changes go through the record lock of the session code.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

inline constexpr std::size_t k_max_tools = 32;

struct Tool {
    std::string id;
    std::string name;  // the manifest's, else the id
    std::vector<std::string> opens;
    std::vector<std::string> opens_folders;

    // {id, name, opens, opens_folders}, always all four, in this order.
    ordered_json to_json() const;
};
ordered_json tools_json(const std::vector<Tool>& tools);

// The keeper's tools in its order; an id whose folder or manifest is gone,
// or that opens nothing, is left out. Never fails.
std::vector<Tool> tools(Daemon& d);

// Checks every id before any change: trimmed, empty ones and repeats
// skipped, each a library frame whose manifest reads, that opens something,
// is no web frame and presents nothing but a space; at most `k_max_tools`.
// Then stores the list, tells the person's devices and "tools", and gives
// `tools`.
Result<std::vector<Tool>> set_tools(Daemon& d, const std::vector<std::string>& ids);

// Where a tool opened on a space runs: the home's address, its link's keys
// text and the tool session's id.
struct ToolOpened {
    std::string home;
    std::string fragment;
    std::string id;
};
// Finds or adds the home's session of `tool` seated for `address`. The
// tool must be one of the person's tools, or the chat frame (the chat
// default, else "chat_connect" while none is set); the address a space
// other than the home: one held here that is no home, or, held nowhere, a
// well-formed address.
Result<ToolOpened> tool_for(Daemon& d, std::string_view tool, std::string_view address);

// The outcome of removing a frame from the library; `sentence` for refused.
struct Removal {
    enum Kind { removed, not_found, refused };
    Kind kind = removed;
    std::string sentence;
};
// A frame that still runs in an own space or chat is refused; a linked
// frame leaves the list of outside folders (its folder stays), an
// installed one is deleted; any other stays. Tells "frames" after a change.
Result<Removal> remove_tool(Daemon& d, std::string_view id);

// Drops each home session seated for the address; a drop that fails is
// the line "home: the tool <id> seated for <address> stays: <error>" and
// the walk goes on.
void drop_tools_for(Daemon& d, std::string_view address);

// What a question to the home's conjure frame got back: the frame's
// answer, or the daemon's own refusal (409, plain text).
struct ConjureAnswer {
    std::uint16_t status = 200;
    std::string content_type;
    std::string body;
};
inline constexpr std::string_view k_plain_utf8 = "text/plain; charset=utf-8";
// Sends the body unchanged as POST /api/ask, as the person, to the running
// conjure session of the home (the default's first, else the first with
// code running here). With none running, asks to come back after adding
// the default conjure frame, or says none runs. A failed request is an
// error with the arbiter's sentence.
Result<ConjureAnswer> ask(Daemon& d, std::string_view body);

}  // namespace tarnwick::daemon
