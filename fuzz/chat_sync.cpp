// A CHAT.SYNC answer as the asking home reads it, from another person's
// program. A read answer written again by the answering side's writer, for
// the author of its first op, reads back with the same device and high,
// and with exactly that author's ops in their order.

#include <string>
#include <vector>

#include "daemon/chats/wire.hpp"
#include "fuzz_util.hpp"
#include "model/row_auth.hpp"

namespace tarnwick::fuzz::target_chat_sync {

using namespace tarnwick;

TARNWICK_FUZZ_TARGET(chat_sync) {
    if (size > 256 * 1024) return -1;
    auto read = chats::read_sync(fuzz::text_of(data, size));
    if (!read) return 0;
    std::string author = "bo";
    if (!read->ops.empty())
        if (auto first = roles::chat_row_author("messages.chat", read->ops.front().key)) author = std::string(*first);
    std::vector<store::OpRef> refs(read->ops.begin(), read->ops.end());
    const std::string device = read->device.value_or("");
    const std::string text = chats::sync_answer(device, refs, read->high, author);
    auto again = chats::read_sync(text);
    fuzz::require(again.has_value(), "chat sync: an answer written does not read");
    fuzz::require(again->device == device, "chat sync: the device changed");
    fuzz::require(again->high == read->high, "chat sync: high changed");
    std::vector<store::Op> kept;
    for (const auto& op : read->ops)
        if (chats::authored_by(op.key, author)) kept.push_back(op);
    fuzz::require(again->ops == kept, "chat sync: not exactly the author's ops");
    return 0;
}

}  // namespace tarnwick::fuzz::target_chat_sync
