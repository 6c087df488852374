// A CHAT.PUT body as the receiving home reads it, written by the other
// person's program in any way at all; the sender's address is "bo". Every
// op kept to store is the sender's own row, every op said is presence or a
// push, nothing is both, and the ops to store read back the same from the
// lines they are written as.

#include <string>

#include "daemon/chats/wire.hpp"
#include "fuzz_util.hpp"
#include "model/row_auth.hpp"

namespace tarnwick::fuzz::target_chat_put {

using namespace tarnwick;

TARNWICK_FUZZ_TARGET(chat_put) {
    if (size > 256 * 1024) return -1;
    const std::string_view body = fuzz::text_of(data, size);
    const chats::PutBody read = chats::read_put(body, "bo");
    std::size_t lines = 1;
    for (const char c : body) lines += c == '\n' ? 1 : 0;
    fuzz::require(read.stored.size() + read.transient.size() <= lines, "chat put: more ops than lines");
    std::string again;
    for (const auto& op : read.stored) {
        fuzz::require(!chats::transient(op.key), "chat put: a said op is stored");
        const auto author = roles::chat_row_author("messages.chat", op.key);
        fuzz::require(author && *author == "bo", "chat put: a row of someone else is stored");
        again += op.to_json_text() + "\n";
    }
    for (const auto& op : read.transient) fuzz::require(chats::transient(op.key), "chat put: a stored op is said");
    const chats::PutBody reread = chats::read_put(again, "bo");
    fuzz::require(reread.transient.empty() && reread.stored == read.stored, "chat put: the stored ops do not read back");
    return 0;
}

}  // namespace tarnwick::fuzz::target_chat_put
