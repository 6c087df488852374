#pragma once
// Reads the members of one JSON object, each through the type its key
// takes: an absent member leaves its field as it is, a member of another
// type is refused as "invalid type for `<key>`: expected <type>", handed to
// the caller's `refused` so that each document frames its own refusals.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/json.hpp"

namespace tarnwick::library {

class JsonMembers {
public:
    using Refused = std::unexpected<Error> (*)(std::string message);

    JsonMembers(const json& object, Refused refused) : object_(object), refused_(refused) {}

    const json* find(std::string_view key) const {
        auto it = object_.find(std::string(key));
        return it == object_.end() ? nullptr : &*it;
    }
    std::unexpected<Error> wrong_type(std::string_view key, std::string_view expected) const {
        return refused_("invalid type for `" + std::string(key) + "`: expected " + std::string(expected));
    }
    Result<void> text(std::string_view key, std::string& out) const {
        const json* v = find(key);
        if (!v) return {};
        if (!v->is_string()) return wrong_type(key, "a string");
        out = v->get<std::string>();
        return {};
    }
    // Null is taken as absent.
    Result<void> text_or_null(std::string_view key, std::optional<std::string>& out) const {
        const json* v = find(key);
        if (!v || v->is_null()) return {};
        if (!v->is_string()) return wrong_type(key, "a string or null");
        out = v->get<std::string>();
        return {};
    }
    Result<void> flag(std::string_view key, bool& out) const {
        const json* v = find(key);
        if (!v) return {};
        if (!v->is_boolean()) return wrong_type(key, "a boolean");
        out = v->get<bool>();
        return {};
    }
    Result<void> texts(std::string_view key, std::vector<std::string>& out) const {
        const json* v = find(key);
        if (!v) return {};
        if (!v->is_array()) return wrong_type(key, "a list of strings");
        for (const auto& item : *v) {
            if (!item.is_string()) return wrong_type(key, "a list of strings");
            out.push_back(item.get<std::string>());
        }
        return {};
    }
    // Null leaves the size absent; any number is rounded into 0..2^32-1.
    Result<void> size(std::string_view key, std::optional<std::uint32_t>& out) const {
        const json* v = find(key);
        if (!v || v->is_null()) return {};
        if (!v->is_number()) return wrong_type(key, "a number or null");
        const double given = v->get<double>();
        if (!(given > 0)) {
            out = 0;
        } else {
            const double whole = std::round(given);
            out = whole >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(whole);
        }
        return {};
    }

private:
    const json& object_;
    Refused refused_;
};

}  // namespace tarnwick::library
