// A door's answer to KV.LIST read as the program tests compare it: each
// row's key with its value (text as it is, any other JSON compact, none as
// empty). A refusal or an answer that is not a list reads as no rows.

#pragma once

#include <map>
#include <string>

#include "util/json.hpp"

namespace tarnwick::testing {

using ListedRows = std::map<std::string, std::string>;

inline ListedRows listed_rows(int status, const std::string& body) {
    ListedRows rows;
    const json listed = json::parse(body, nullptr, false);
    if (status != 200 || !listed.is_array()) return rows;
    for (const auto& row : listed)
        if (row.is_object() && row.contains("key") && row["key"].is_string())
            rows[row["key"].get<std::string>()] = !row.contains("value")      ? ""
                                                 : row["value"].is_string() ? row["value"].get<std::string>()
                                                                            : row["value"].dump();
    return rows;
}

}  // namespace tarnwick::testing
