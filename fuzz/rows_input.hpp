#pragma once
// The fuzz input as a space's rows, one "key<TAB>value" a line, in a fresh
// store of its own: what targets that read rows other devices write start
// from. Lines without a tab, or with an empty key, are passed over.

#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "fuzz_util.hpp"
#include "store/store.hpp"

namespace tarnwick::fuzz {

// `folder` is emptied first, so that no earlier input's rows stand.
inline store::Store rows_of(std::string_view text, const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    std::filesystem::create_directories(folder, ec);
    auto opened = store::Store::open(folder / "rows.jsonl", "fuzz");
    if (!opened) broken("the rows' log did not open");
    store::Store rows = std::move(*opened);
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const auto tab = line.find('\t');
        if (tab == std::string_view::npos || tab == 0) continue;
        (void)rows.put("fuzz", line.substr(0, tab), line.substr(tab + 1));
    }
    return rows;
}

}  // namespace tarnwick::fuzz
