// A chat's rows between two homes, at the daemon over a live home: the
// exchange against a home the test plays (its device's table answering as
// that door does), the marks after each step, the door's side of both verbs
// and the delivered mark.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "daemon/chats/chats.hpp"
#include "daemon/chats/wire.hpp"
#include "daemon/people/people.hpp"
#include "daemon/sync/sync.hpp"
#include "opening_fixture.hpp"
#include "store/shelf.hpp"
#include "store/store.hpp"
#include "temp_folder.hpp"

namespace tarnwick::daemon::chat_exchange_test {
namespace {

namespace fs = std::filesystem;

// Names the one table these tests look at; `table()` opens it on the raised chat, so rows and
// marks are read from the same place the exchange writes them.
const door::Shelf k_chat_shelf{door::Shelf::Table{"messages.chat"}};

// A fresh key on each call, so no two people share a DID and expected keys have to be built from
// the result instead of written out.
std::string someone() { return "did:dht:" + hail::SigningKey::generate().address(); }
std::string message(std::uint64_t at, const std::string& text) {
    return json{{"kind", "message"}, {"at", at}, {"text", text}}.dump();
}

// The other person's home: one device's chat table, answered from as its
// door answers, or lying about whose rows it sends.
struct TheirHome {
    // `me` and `theirs` are bare addresses without the `did:dht:` prefix, the form row keys start
    // with; `write` puts the prefix back for the writer.
    TheirHome(Env& env, std::string me, std::string theirs) : me(std::move(me)), theirs(std::move(theirs)) {
        auto opened = store::Store::open_at(folder.path() / "t.jsonl", folder.path() / "t.meta", "their-device", env);
        EXPECT_TRUE(opened);
        table.emplace(std::move(*opened));
    }
    // The writer is their person whatever the key says, so a test can plant a row under someone
    // else's key and see whether this home takes it.
    void write(const std::string& key, const std::string& value) {
        ASSERT_TRUE(table->put("did:dht:" + theirs, key, value));
    }
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto op : table->ops()) out.emplace_back(op.key);
        return out;
    }
    // The line is noted before anything can fail, so `lines` also shows refused requests, while
    // `bodies` holds only the pushes that got past the refusal.
    Result<std::string> answer(const std::string& line, std::string_view body) {
        lines.push_back(line);
        // `refuse` and `refuse_verb` must be set together, since the verb is read as soon as there
        // is a refusal text. The match is on the start of the line, so one verb can fail while the
        // other still works.
        if (refuse && line.starts_with(*refuse_verb)) return fail(ErrorKind::forbidden, *refuse);
        if (line.starts_with("CHAT.PUT ")) {
            bodies.emplace_back(body);
            // The body goes through the same `read_put` parsing as real wire text, told that the
            // sender is `me`; the merge itself then turns nothing away.
            auto merged = table->merge_checked(chats::read_put(body, me).stored, [](const store::Op&) { return true; });
            EXPECT_TRUE(merged);
            return json{{"merged", merged->merged}}.dump();
        }
        // CHAT.PUT has returned by now, so `no_chat` and `not_json` change only what CHAT.SYNC
        // gets back.
        if (no_chat) return std::string(chats::k_no_chat_answer);
        if (not_json) return std::string("<html>");
        // The mark is whatever follows the last space: `CHAT.SYNC <id> 3` gives 3, and only rows
        // with a higher seq are answered.
        const std::uint64_t mark = std::stoull(line.substr(line.rfind(' ') + 1));
        std::string device = "their-device";
        // Each CHAT.SYNC uses up one queued name, and an empty queue means `their-device` again.
        // Only the name changes: every device answers from this same table.
        if (!answering.empty()) {
            device = answering.front();
            answering.pop_front();
        }
        std::vector<store::OpRef> above;
        for (const auto op : table->since(mark)) above.push_back(op);
        // The seq of the table's last row, whoever wrote it, so it can be higher than the last row
        // actually sent. With three rows it is 3; with none it is 0, which leaves no mark behind.
        const std::uint64_t last = table->next_seq() - 1;
        if (!lies) return chats::sync_answer(device, above, last, theirs);
        // Every row, whoever's it is.
        json ops = json::array();
        for (const auto& op : above) ops.push_back(json::parse(op.to_json_text()));
        return json{{"device", device}, {"high", last}, {"ops", ops}}.dump();
    }
    // The function keeps a pointer to this home, so it must not outlive it. The first argument is
    // ignored because there is only one home to ask.
    ChatAsk ask() {
        return [this](std::string_view, const std::string& line, std::string_view body) { return answer(line, body); };
    }

    testing::TempFolder folder;
    std::string me, theirs;
    std::optional<store::Store> table;
    std::vector<std::string> lines;
    std::vector<std::string> bodies;
    std::deque<std::string> answering;  // the devices answering CHAT.SYNC, in turn
    bool lies = false, no_chat = false, not_json = false;
    std::optional<std::string> refuse, refuse_verb;
};

class ChatExchange : public testing::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        // Follow-ups of a touch are held, not run: the test sees that a
        // chat was touched, and nothing runs behind its back.
        d->turns().touches.pacer = [this](auto, std::function<void()> run) { follow_ups.push_back(std::move(run)); };
        (void)live_home();
        // Bringing the home up may already have touched something; those follow-ups are dropped
        // here, and the ones from raising the chat are dropped again at the end.
        follow_ups.clear();
        me = std::string(chats::address_of(d->user_did()));
        // The Book entry matters to the door tests: `chat_put` and `chat_sync` answer 403 to a
        // caller the Book does not name, even with the right chat id.
        ASSERT_TRUE(set_book(*d, bo, "Bo"));
        id = chats::chat_id(d->user_did(), bo);
        // The record needs both fields: `chat` is the id sent on the wire, and `with` names whose
        // home is asked.
        chat = own("With Bo", 21, [&](space::Space& r) {
            r.chat = id;
            r.with = {bo};
        });
        // Without being raised the space is not served, and an exchange would end before asking
        // anything.
        chat_copy = raise(chat);
        // Their rows are stamped by the daemon's clock, as this home's are.
        home.emplace(d->env(), me, std::string(chats::address_of(bo)));
        follow_ups.clear();
    }
    door::RowStore& table() {
        auto opened = chat_copy->shelf(k_chat_shelf);
        EXPECT_TRUE(opened);
        return **opened;
    }
    // Always written as the daemon's own person, even under another's key. Each put takes the next
    // seq in the table, which the expected marks below count on.
    void write_mine(const std::string& key, const std::string& value) {
        ASSERT_TRUE(table().lock()->put(d->user_did(), key, value));
    }
    // A mark of 0 is no entry at all.
    std::map<std::string, std::uint64_t> peers() { return table().lock()->meta().peers; }
    std::map<std::string, std::uint64_t> pushed() { return table().lock()->meta().pushed; }
    // Turns the missing entry into 0, so a test can tell "nothing pushed yet" from a real seq
    // without looking for the key itself.
    std::uint64_t pushed_mark() {
        const auto all = pushed();
        const auto found = all.find(key());
        return found == all.end() ? 0 : found->second;
    }
    std::vector<std::string> keys() {
        std::vector<std::string> out;
        for (const auto op : table().lock()->ops()) out.emplace_back(op.key);
        return out;
    }
    // One whole step: pull with CHAT.SYNC, then push with CHAT.PUT if there is something to say.
    // The number returned counts their rows newly merged here, not the rows sent.
    Result<std::uint64_t> exchange() {
        return on_runtime([&] { return chat_exchange_with(*d, chat, home->ask()); });
    }
    // The plain key holds the mark the next CHAT.SYNC starts from; with `#<device>` appended it is
    // the mark for that one device of theirs.
    std::string key() const { return "chat:" + bo; }

    std::string me;
    // Must stay above `bo_address`, whose initialiser reads it; members are initialised in the
    // order they are declared.
    std::string bo = someone();
    std::string bo_address = std::string(chats::address_of(bo));
    std::string id, chat;
    std::shared_ptr<door::LiveSpace> chat_copy;
    // Optional because it needs the daemon's environment and address, which exist only once
    // `SetUp` has run.
    std::optional<TheirHome> home;
    std::vector<std::function<void()>> follow_ups;
};

TEST_F(ChatExchange, EachStepPullsPushesAndMovesTheMarks) {
    // First exchanges say the chat with an empty CHAT.PUT until a row exists.
    for (int i = 0; i < 2; ++i) {
        auto done = exchange();
        ASSERT_TRUE(done) << done.error().message;
        EXPECT_EQ(*done, 0u);
    }
    const std::string sync0 = "CHAT.SYNC " + id + " 0", put = "CHAT.PUT " + id;
    // Two exchanges, each a pull from 0 and then an empty put. Nothing was stored on either side,
    // so the second has no mark to start from and repeats the first.
    EXPECT_EQ(home->lines, (std::vector<std::string>{sync0, put, sync0, put}));
    EXPECT_EQ(home->bodies, (std::vector<std::string>{"", ""}));
    EXPECT_TRUE(peers().empty());
    EXPECT_TRUE(pushed().empty());

    // Rows on both sides: theirs come in, mine go out, marks follow.
    write_mine(me + "/1", message(10, "hi"));
    write_mine(me + "/2", message(11, "you"));
    home->write(bo_address + "/1", message(12, "hey"));
    home->write(bo_address + "/2", message(13, "there"));
    home->write(bo_address + "/3", message(14, "!"));
    home->lines.clear();
    auto done = exchange();
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(*done, 3u);
    EXPECT_EQ(home->lines, (std::vector<std::string>{sync0, put}));
    EXPECT_EQ(home->keys(), (std::vector<std::string>{bo_address + "/1", bo_address + "/2", bo_address + "/3",
                                                      me + "/1", me + "/2"}));
    // Their table ended at seq 3 when CHAT.SYNC was answered; my two rows became its 4 and 5 only
    // afterwards, in the push. The mark is therefore 3 under both keys.
    EXPECT_EQ(peers(), (std::map<std::string, std::uint64_t>{{key(), 3}, {key() + "#their-device", 3}}));
    EXPECT_EQ(pushed_mark(), 2u) << "the seq of my last row sent, not what merged after it";

    // Nothing new on either side: one CHAT.SYNC from the mark, no push.
    home->lines.clear();
    done = exchange();
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, 0u);
    EXPECT_EQ(home->lines, (std::vector<std::string>{"CHAT.SYNC " + id + " 3"}));

    // A row of mine that came from my other device is that device's to push.
    store::Op other;
    // Merged straight into the table with `by` naming another device, as if my laptop had synced
    // it here. It is written by the same person, so only `by` sets it apart from the row written
    // next.
    other.hlc = 5;
    other.writer = d->user_did();
    other.key = me + "/from-laptop";
    other.value = message(20, "laptop");
    other.by = "my-laptop";
    other.oseq = 1;
    ASSERT_TRUE(table().lock()->merge_checked(std::vector{other}, [](const store::Op&) { return true; }));
    write_mine(me + "/3", message(21, "here"));
    home->lines.clear();
    ASSERT_TRUE(exchange());
    // Two empty bodies from the first loop, one with my first two rows, and this one; the exchange
    // with nothing new added none.
    ASSERT_EQ(home->bodies.size(), 4u);
    EXPECT_EQ(home->bodies.back().find("from-laptop"), std::string::npos);
    EXPECT_NE(home->bodies.back().find(me + "/3"), std::string::npos);
}

TEST_F(ChatExchange, RowsTheirHomeSendsInAnyoneElsesNameAreNeverTaken) {
    home->lies = true;
    const std::string cy(chats::address_of(someone()));
    // Of these six rows only the two under Bo's own address are his to send: his message and his
    // read mark. A message or `got` mark under my address, or anything under Cy's, is dropped
    // without failing the exchange.
    home->write(me + "/forged", message(1, "not mine"));
    home->write("got/" + me, R"({"at":99,"kind":"got"})");
    home->write("read/" + cy, R"({"at":1})");
    home->write(cy + "/1", message(2, "cy"));
    home->write(bo_address + "/1", message(3, "bo"));
    home->write("read/" + bo_address, R"({"at":3})");
    auto done = exchange();
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(*done, 2u);
    EXPECT_EQ(keys(), (std::vector<std::string>{bo_address + "/1", "read/" + bo_address}));
}

TEST_F(ChatExchange, AnotherDeviceOfTheirHomeIsAskedFromItsOwnMark) {
    home->write(bo_address + "/1", message(1, "a"));
    home->write(bo_address + "/2", message(2, "b"));
    ASSERT_TRUE(exchange());
    ASSERT_EQ(peers().at(key()), 2u);

    // Their laptop answers: asked again from its own mark, which is 0.
    home->answering = {"laptop", "laptop"};
    home->lines.clear();
    ASSERT_TRUE(exchange());
    // The first request still uses the plain mark of 2. The answer names a device that mark does
    // not belong to, and seq numbers from one device's table mean nothing in another's, so a
    // second request starts from the laptop's own mark.
    EXPECT_EQ(home->lines[0], "CHAT.SYNC " + id + " 2");
    EXPECT_EQ(home->lines[1], "CHAT.SYNC " + id + " 0");
    EXPECT_EQ(peers().at(key() + "#laptop"), 2u);
    EXPECT_EQ(peers().at(key() + "#their-device"), 2u);

    // A third answer that disagrees again: its rows are taken, no mark set.
    home->write(bo_address + "/3", message(3, "c"));
    // Set back by hand so that a mark left alone can be told from one that was moved: the table
    // now ends at 3, so any update would show as 3 instead of 1.
    ASSERT_TRUE(table().lock()->set_peer_mark(key(), 1));
    home->answering = {"phone", "laptop"};
    home->lines.clear();
    auto done = exchange();
    ASSERT_TRUE(done);
    // The second request asks from 0 and brings all three rows, but two are held already, so only
    // the new one counts.
    EXPECT_EQ(*done, 1u);
    EXPECT_EQ(home->lines, (std::vector<std::string>{"CHAT.SYNC " + id + " 1", "CHAT.SYNC " + id + " 0"}))
        << "two CHAT.SYNC at most, and no push: the empty one set the mark to the table's end";
    EXPECT_EQ(peers().at(key()), 1u);
    EXPECT_FALSE(peers().contains(key() + "#phone"));
    EXPECT_EQ(peers().at(key() + "#laptop"), 2u);
}

TEST_F(ChatExchange, AHomeWithoutTheChatSetsTheMarkToNoneAndIsStillToldOfIt) {
    // A mark left from a time when their home did have the chat. Kept, it would skip the first
    // seven rows of a table that starts over.
    ASSERT_TRUE(table().lock()->set_peer_mark(key(), 7));
    home->no_chat = true;
    ASSERT_TRUE(exchange());
    EXPECT_TRUE(peers().empty()) << "set to 0";
    EXPECT_EQ(home->lines.back(), "CHAT.PUT " + id);
}

TEST_F(ChatExchange, FailuresEndTheExchangeAndKeepWhatWasSet) {
    const std::string plain = own("Plain", 22);
    const std::string unserved = own("With Cy", 23, [&](space::Space& r) {
        r.chat = "c";
        r.with = {someone()};
    });
    // These refusals all come before the first request, as the empty `lines` below confirms. Each
    // space gets one check further than the one before: no chat id, then a chat that is not
    // raised, then a raised chat with an unusable id.
    EXPECT_EQ(on_runtime([&] { return chat_exchange_with(*d, plain, home->ask()); }).error().message,
              plain + " is not a chat");
    EXPECT_EQ(on_runtime([&] { return chat_exchange_with(*d, unserved, home->ask()); }).error().message,
              unserved + " is not served here");
    const std::string odd = own("Odd", 24, [&](space::Space& r) {
        // The id is put into a one-line request, where its space would split the fields and its
        // newline would end the line and begin another.
        r.chat = "c1 s:theirs\nKV.PUT";
        r.with = {bo};
    });
    (void)raise(odd);
    EXPECT_EQ(on_runtime([&] { return chat_exchange_with(*d, odd, home->ask()); }).error().message,
              odd + "'s chat id cannot be sent");
    EXPECT_FALSE(on_runtime([&] { return chat_exchange_with(*d, "nowhere", home->ask()); }));
    EXPECT_TRUE(home->lines.empty());

    home->not_json = true;
    EXPECT_EQ(exchange().error().message, "their answer is not JSON");
    home->not_json = false;

    home->refuse = "that chat is not between you";
    home->refuse_verb = "CHAT.SYNC";
    // Their home's refusal comes back word for word as the exchange's error, and a failed pull
    // leaves no mark.
    EXPECT_EQ(exchange().error().message, "that chat is not between you");
    EXPECT_TRUE(peers().empty());

    // The pull went through and set its mark; the push failed and did not.
    home->write(bo_address + "/1", message(1, "a"));
    write_mine(me + "/1", message(2, "b"));
    home->refuse_verb = "CHAT.PUT";
    // The two marks move separately. The pull is finished and recorded before the push starts, so
    // a failed push costs only itself: the next exchange sends the row again and moves the push
    // mark to its seq, 1.
    EXPECT_EQ(exchange().error().message, "that chat is not between you");
    EXPECT_EQ(peers().at(key()), 1u);
    EXPECT_EQ(pushed_mark(), 0u);
    home->refuse.reset();
    ASSERT_TRUE(exchange());
    EXPECT_EQ(pushed_mark(), 1u);
}

// ---- the door's side ----

class ChatDoor : public ChatExchange {
protected:
    // One row as a line of a CHAT.PUT body. The writer is a mere placeholder, so what is kept or
    // dropped depends on the key; `oseq` grows with every call, so no two lines are the same op.
    std::string put_line(const std::string& key, const std::string& value) {
        store::Op op;
        op.hlc = clock.now_ms();
        op.writer = "w";
        op.key = key;
        op.value = value;
        op.by = "their-device";
        op.oseq = ++oseq;
        return op.to_json_text() + "\n";
    }
    std::uint64_t oseq = 0;
};

TEST_F(ChatDoor, RefusesWhoeverTheChatIsNotBetweenOrTheBookDoesNotName) {
    const std::string cy = someone();
    const struct Case {
        const char* what;
        std::string caller, id;
        std::string put, sync;
    } cases[] = {
        {"someone else's chat id", cy, id, "403 that chat is not between you", "403 that chat is not between you"},
        {"a made-up id", bo, "nope", "403 that chat is not between you", "403 that chat is not between you"},
        {"in the chat, not in the Book", cy, chats::chat_id(d->user_did(), cy),
         "403 a message comes from someone in your Book", "403 a chat is read by someone in your Book"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ChatAnswer put = on_runtime([&] { return chat_put(*d, c.caller, c.id, ""); });
        EXPECT_EQ(std::to_string(put.status) + " " + put.body, c.put);
        const ChatAnswer sync = chat_sync(*d, c.caller, c.id, 0);
        EXPECT_EQ(std::to_string(sync.status) + " " + sync.body, c.sync);
    }
    // The one chat is the one from `SetUp`; a refused put must not create another.
    EXPECT_EQ(every_chat(*d).size(), 1u) << "nothing made";
}

TEST_F(ChatDoor, APutStoresTheCallersRowsAndSaysTheRest) {
    // Two of the seven rows are kept, Bo's message and his read mark. A row in my name, a `got`
    // mark under my address, the `~here` and `~push` signals and a line that is not JSON are
    // passed over, and the rows after them are still read.
    const std::string body = put_line(bo_address + "/1", message(1, "hi")) + put_line(me + "/1", message(2, "forged")) +
                             put_line("got/" + me, "{}") + put_line("~here", R"({"state":"here"})") +
                             put_line(bo_address + "/x/~push", "{}") + "junk\n" +
                             put_line("read/" + bo_address, R"({"at":1})");
    const ChatAnswer put = on_runtime([&] { return chat_put(*d, bo, id, body); });
    EXPECT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(put.merged, 2u);
    auto stored = keys();
    std::ranges::sort(stored);
    std::vector<std::string> want{bo_address + "/1", "read/" + bo_address};
    std::ranges::sort(want);
    EXPECT_EQ(stored, want);
    // The same text carries the same ops, so sending a put again after a lost answer adds nothing.
    const ChatAnswer again = on_runtime([&] { return chat_put(*d, bo, id, body); });
    EXPECT_EQ(again.merged, 0u) << "held already";
    // A put with nothing to store is still a success, not an error.
    const ChatAnswer here_only = on_runtime([&] { return chat_put(*d, bo, id, put_line("~here", "{}")); });
    EXPECT_EQ(here_only.status, 200);
    EXPECT_EQ(here_only.merged, 0u);
    EXPECT_EQ(keys().size(), 2u);
}

TEST_F(ChatDoor, SyncAnswersMyRowsAboveTheMark) {
    // The three rows take seqs 1, 2 and 3. Bo's own row at 2 is never sent back to him, yet `high`
    // is 3 because it counts the whole table. From mark 1 only the read mark at 3 is left.
    write_mine(me + "/1", message(1, "a"));
    ASSERT_TRUE(table().lock()->put(bo, bo_address + "/1", message(2, "theirs")));
    write_mine("read/" + me, R"({"at":2})");
    const ChatAnswer all = chat_sync(*d, bo, id, 0);
    ASSERT_EQ(all.status, 200);
    auto read = chats::read_sync(all.body);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->device, device_did(*d));
    EXPECT_EQ(read->high, 3u);
    ASSERT_EQ(read->ops.size(), 2u);
    EXPECT_EQ(read->ops[1].key, "read/" + me);
    EXPECT_EQ(all.body.substr(0, 10), R"({"device":)");
    auto above = chats::read_sync(chat_sync(*d, bo, id, 1).body);
    ASSERT_TRUE(above);
    EXPECT_EQ(above->ops.size(), 1u);

    const std::string cy = someone();
    ASSERT_TRUE(set_book(*d, cy, "Cy"));
    // Someone in the Book with no chat yet gets an empty answer instead of a refusal, and it names
    // no device.
    const ChatAnswer none = chat_sync(*d, cy, chats::chat_id(d->user_did(), cy), 0);
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, R"({"high":0,"ops":[]})");
}

TEST_F(ChatDoor, AFirstPutMakesTheChatNamedFromTheBook) {
    const std::string di = someone();
    ASSERT_TRUE(set_book(*d, di, "Di"));
    const std::string di_id = chats::chat_id(d->user_did(), di);
    const std::string di_address(chats::address_of(di));
    // No space exists for this id beforehand. The put creates it, with the name taken from the
    // Book and the caller as its other person, and stores the row in the same call.
    const ChatAnswer put = on_runtime([&] { return chat_put(*d, di, di_id, put_line(di_address + "/1", message(1, "x"))); });
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(put.merged, 1u);
    const auto made = chat_by_id(*d, di_id);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->record.name, "Di");
    EXPECT_EQ(made->record.with, std::vector<std::string>{di});
    EXPECT_EQ(made->folder.parent_path().filename(), "chats");
    EXPECT_EQ(unread(*d, made->address).count, 1u);
}

// ---- the delivered mark ----

TEST_F(ChatExchange, TheDeliveredMarkMovesOnlyToANewerTellingRow) {
    // The cases share one table and run in order, so rows pile up: the last one still finds my
    // message at 9 from the case before it, which is why 9 is written back over the unreadable
    // mark.
    const std::string got = "got/" + me;
    const struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> rows;
        bool tell;
        std::optional<std::string> written;  // the got row after
        bool told;
    } cases[] = {
        {"no rows, no tell", {}, false, std::nullopt, false},
        {"no rows, told", {}, true, std::nullopt, true},
        {"their message", {{bo_address + "/1", message(5, "a")}}, false, R"({"at":5,"kind":"got"})", true},
        {"held already", {{got, R"({"at":5,"kind":"got"})"}}, false, R"({"at":5,"kind":"got"})", false},
        {"mine count too, ended calls and read marks do not",
         {{me + "/1", message(9, "b")},
          {bo_address + "/call", R"({"kind":"media","at":30,"ended":true})"},
          {"read/" + bo_address, R"({"at":40})"}},
         false, R"({"at":9,"kind":"got"})", true},
        {"a mark that is no number reads as none", {{got, R"({"at":"x","kind":"got"})"}}, false,
         R"({"at":9,"kind":"got"})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every row is written as my own, so which rows count is decided by key and content, not
        // by writer. The notices so far are then thrown away, leaving only those `mark_got`
        // causes.
        for (const auto& [k, v] : c.rows) write_mine(k, v);
        (void)told();
        ASSERT_TRUE(on_runtime([&] { return mark_got(*d, chat, c.tell); }));
        const auto notices = told();
        // With `tell` set a notice goes out even when no mark is written, as in the second case;
        // otherwise one goes out only when the mark moves.
        const bool chats_told = std::ranges::any_of(notices, [](const std::string& n) { return n.starts_with("chats "); });
        EXPECT_EQ(chats_told, c.told);
        const auto held = table().lock()->get(got);
        EXPECT_EQ(held && held->value ? std::optional<std::string>(std::string(*held->value)) : std::nullopt, c.written);
    }
    // A space that is no chat is passed over.
    EXPECT_TRUE(mark_got(*d, own("Plain", 30), true));
}

}  // namespace
}  // namespace tarnwick::daemon::chat_exchange_test
