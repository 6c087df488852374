#pragma once
// Header blocks of HTTP/3 HEADERS frames, through the platform's QPACK codec
// with a dynamic table of capacity 0 (static table and literals, Huffman
// decoded): no encoder or decoder streams are needed in either direction.
// One codec per connection, used by that connection's thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/bytes.hpp"

namespace tarnwick::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

class Qpack {
public:
    Qpack();
    ~Qpack();
    Qpack(const Qpack&) = delete;
    Qpack& operator=(const Qpack&) = delete;

    // The header block of one HEADERS frame; none when it does not decode
    // (a block that refers to a dynamic table counts as not decoding).
    std::optional<Headers> decode(std::int64_t stream_id, ByteView block);
    // A header block for the headers, empty when the codec fails.
    Bytes encode(std::int64_t stream_id, const Headers& headers);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The value of the first header of that name, if any.
const std::string* header_value(const Headers& headers, std::string_view name);

}  // namespace tarnwick::net
