// The JSON-RPC methods: what the server announces, and tools/call, whose
// tool failures are results marked `isError`, never protocol errors.

#include "assets/prompts.hpp"
#include "mcp/agent.hpp"
#include "mcp/texts.hpp"
#include "tarnwick/version.hpp"

namespace tarnwick::mcp {
namespace {

// A value that is not a string reads as the empty string, so `{"uri": 5}` ends in the refusal "no
// resource " with nothing after it. Callers need no type check of their own, but cannot tell a
// wrong type from an empty text.
std::string text_param(const json& params, std::string_view key) {
    const json& value = member(params, key);
    return value.is_string() ? value.get<std::string>() : std::string();
}

json text_content(std::string text) { return json::array({json{{"type", "text"}, {"text", std::move(text)}}}); }

// A protocolVersion that is a string is echoed as the client sent it, without comparing it to
// k_protocol_version, which answers only when the client sent no string. Under `capabilities` the
// presence of a key is the announcement, so the empty objects must stay.
json server_description(const json& params) {
    const json& asked = member(params, "protocolVersion");
    return json{
        {"protocolVersion", asked.is_string() ? asked : json(k_protocol_version)},
        {"capabilities", json{{"tools", json::object()}, {"resources", json::object()}, {"prompts", json::object()}}},
        {"serverInfo", json{{"name", "tarnwick"}, {"version", k_version}}},
        {"instructions", k_instructions},
    };
}

// Entries keep the order of k_tools, and each argument string is parsed anew on every request. A
// tool added to the table shows up here by itself, but needs its own branch in Agent::call, or
// calling it is refused as unknown.
json tool_list() {
    json tools = json::array();
    for (const Tool& tool : k_tools)
        tools.push_back(json{{"name", tool.name}, {"description", tool.description}, {"inputSchema", schema(tool.arguments)}});
    return json{{"tools", std::move(tools)}};
}

// The URIs and MIME types here are written out again in `resource`, so a change to one has to be
// made in both.
json resource_list() {
    return json{{"resources",
                 json::array({
                     json{{"uri", "tarnwick://api"},
                          {"name", "The Tarnwick frame API"},
                          {"mimeType", "text/markdown"},
                          {"description",
                           "What the platform enforces, what it offers, frame.json, the theme, and what each tool "
                           "returns — from this build."}},
                     json{{"uri", "tarnwick://examples"},
                          {"name", "Example frames"},
                          {"mimeType", "text/plain"},
                          {"description",
                           "Three small frames, one per kind of call: a table from a page, who is looking, a backend "
                           "route; every file, each under its path."}},
                 })}};
}

Handled resource(const json& params) {
    const std::string uri = text_param(params, "uri");
    json content;
    if (uri == "tarnwick://examples")
        content = json{{"uri", uri}, {"mimeType", "text/plain"}, {"text", examples()}};
    else if (uri == "tarnwick://api" || uri == "tarnwick://primer")
        content = json{{"uri", uri}, {"mimeType", "text/markdown"}, {"text", reference()}};
    else
        return std::unexpected(RpcError{-32602, "no resource " + uri});
    return json{{"contents", json::array({std::move(content)})}};
}

// Should export_prompt have no text for "agents", the answer is still a success, with an empty
// text.
Handled prompt(const json& params) {
    const std::string name = text_param(params, "name");
    if (name != "setup") return std::unexpected(RpcError{-32602, "no prompt " + name});
    const auto words = assets::export_prompt("agents");
    return json{{"messages", json::array({json{{"role", "user"},
                                               {"content", json{{"type", "text"},
                                                                {"text", std::string(words.value_or(""))}}}}})}};
}

}  // namespace

Handled Agent::handle(std::string_view method, const json& params) {
    if (method == "initialize") return server_description(params);
    if (method == "ping") return json::object();
    if (method == "tools/list") return tool_list();
    if (method == "tools/call") {
        const json& arguments = member(params, "arguments");
        // A missing or non-string tool name arrives as "" and is refused by `call` like any
        // unknown tool. `isError` is set on failure alone; a success leaves the key out.
        auto outcome = call(text_param(params, "name"), arguments);
        if (!outcome) return json{{"content", text_content(std::move(outcome.error()))}, {"isError", true}};
        return json{{"content", text_content(pretty(*outcome))}};
    }
    if (method == "resources/list") return resource_list();
    if (method == "resources/read") return resource(params);
    if (method == "prompts/list")
        return json{{"prompts", json::array({json{{"name", "setup"}, {"description", k_setup_description}}})}};
    if (method == "prompts/get") return prompt(params);
    return std::unexpected(RpcError{-32601, "method not found: " + std::string(method)});
}

}  // namespace tarnwick::mcp
