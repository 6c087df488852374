// The person's own rows in the real program: a fresh profile's first act
// sealed with the home's own-rows key (made then, kept in the vault, never
// the record key), and later starts whose writing passes change nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include "model/own_rows.hpp"
#include "model/space_folders.hpp"
#include "owner_api.hpp"
#include "running.hpp"
#include "shell.hpp"
#include "store/store.hpp"
#include "substrate/test_relay.hpp"
#include "temp_folder.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"
#include "vault/vault.hpp"

namespace tarnwick::testing::own_rows_program_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_key = "0606060606060606060606060606060606060606060606060606060606060606";

struct Answer {
    std::string body;
    int status = 0;
};
Answer split(const std::string& answer) {
    const auto space = answer.rfind(' ');
    if (space == std::string::npos) return {answer, 0};
    return {answer.substr(0, space), std::atoi(answer.c_str() + space + 1)};
}

class OwnRowsProgram : public TempFolderTest {
protected:
    void SetUp() override {
        if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    }
    void start() {
        daemon = std::make_unique<Running>(std::vector<std::string>{}, env());
        ASSERT_TRUE(daemon->wait_out("\n  lookups  : ")) << daemon->out() << daemon->err();
        const std::string at = web_base(*daemon);
        ASSERT_FALSE(at.empty()) << daemon->out();
        base = at + "/owner/api/";
        const std::string token = owner_token(at, env());
        ASSERT_FALSE(token.empty());
        auth = "-H 'Authorization: Bearer " + token + "' ";
    }
    // Stopped, with what it said on standard error.
    std::string stop() {
        daemon->signal(SIGTERM);
        EXPECT_EQ(daemon->wait_exit(), 0) << daemon->err();
        const std::string said = daemon->err();
        daemon.reset();
        return said;
    }
    Environment env() const { return owner_env(temp(), k_key); }
    fs::path folder() const { return temp() / "accounts" / "default"; }
    Answer send(const std::string& method, const std::string& path, const std::string& body) {
        return split(curl(auth + "-X " + method + " -H 'Content-Type: application/json' --data '" + body + "' '" +
                          base + path + "'"));
    }
    // The home's log, read from its file while the program is stopped.
    std::vector<store::Op> home_log() const {
        for (const auto& [dir, record] : space::all(folder(), Env::system()))
            if (record.home) {
                const std::string bytes = slurp(dir / "_meta" / "space.jsonl");
                auto ops = store::read_log(bytes);
                EXPECT_TRUE(ops);
                return ops ? *ops : std::vector<store::Op>{};
            }
        ADD_FAILURE() << "no home";
        return {};
    }
    // The lines of own rows on standard error.
    static std::vector<std::string> own_rows_lines(const std::string& said) {
        std::vector<std::string> out;
        std::size_t at = 0;
        while (at < said.size()) {
            const std::size_t end = std::min(said.find('\n', at), said.size());
            const std::string line = said.substr(at, end - at);
            if (line.starts_with("me: ") || line.starts_with("me rows: ")) out.push_back(line);
            at = end + 1;
        }
        return out;
    }
    // The own rows but this device's sign-in row, which every start's owner
    // code rewrites (a sign-in, not the writing pass).
    static std::vector<store::Op> own_rows_of(const std::vector<store::Op>& ops) {
        std::vector<store::Op> out;
        for (const auto& op : ops)
            if (op.key.starts_with("me/") && !op.key.starts_with("me/signin/")) out.push_back(op);
        return out;
    }

    ScopedEnv key{"TARNWICK1_VAULT_KEY", k_key};
    std::unique_ptr<Running> daemon;
    std::string base;
    std::string auth;
};

TEST_F(OwnRowsProgram, SealedApartAndQuietAfter) {
    start();
    const Answer made = send("POST", "spaces", R"({"name":"Plans"})");
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string plans = json::parse(made.body)["address"].get<std::string>();
    const Answer off = send("POST", "spaces/" + plans + "/online", R"({"on":false})");
    ASSERT_EQ(off.status, 200) << off.body;
    const std::string first_run = stop();
    EXPECT_EQ(own_rows_lines(first_run), std::vector<std::string>{}) << first_run;

    std::string home;
    std::optional<hail::CapabilityKey> own_key, record_key;
    {
        auto kept = vault::Vault::open(folder());
        ASSERT_TRUE(kept);
        auto& vault = *kept->first;
        for (const auto& [name, value] : vault.rows_but({}))
            if (name.starts_with("me_cap/")) {
                home = name.substr(7);
                ASSERT_EQ(value.size(), 32u);
                own_key.emplace(std::span<const std::uint8_t, 32>(value.data(), 32));
            }
        ASSERT_TRUE(own_key) << "the own-rows key is made with the first own row";
        const auto record = vault.get("record_cap/" + home);
        ASSERT_TRUE(record && record->size() == 32);
        record_key.emplace(std::span<const std::uint8_t, 32>(record->data(), 32));
        EXPECT_NE(hex_encode(own_key->bytes().view()), hex_encode(record_key->bytes().view()));
    }

    const auto ops = home_log();
    const auto rows = own_rows_of(ops);
    std::vector<store::Op> acts;
    for (const auto& op : rows)
        if (op.key.starts_with("me/paused/")) acts.push_back(op);
    ASSERT_EQ(acts.size(), 1u);
    EXPECT_EQ(acts[0].key, me::sealed_row("me/paused/", *own_key, plans));
    ASSERT_TRUE(acts[0].value);
    const auto act = me::open_value(*own_key, acts[0].key, *acts[0].value);
    ASSERT_TRUE(act);
    const std::string text = to_compact(*act);
    EXPECT_TRUE(text.starts_with(R"({"address":")" + plans + R"(","at":)")) << text;
    EXPECT_FALSE(me::open_value(*record_key, acts[0].key, *acts[0].value));
    for (const auto& op : ops) {
        if (!op.value) continue;
        EXPECT_EQ(op.value->find(own_key->to_fragment()), std::string::npos) << op.key;
    }

    // Two more starts: the home is raised and its writing pass runs each
    // time. The first start's act minted the own-rows key after its pass,
    // so the rows that need the key (a space's, the key's own secret) come
    // with the pass that sees it, which a slow first run may not reach
    // before its stop; after that, a start over unchanged state writes
    // nothing.
    const auto keys_of = [](const std::vector<store::Op>& ops) {
        std::string out;
        for (const auto& op : ops) out += op.key + "\n";
        return out;
    };
    std::vector<store::Op> settled;
    for (int run = 0; run < 2; ++run) {
        start();
        const std::string said = stop();
        EXPECT_EQ(own_rows_lines(said), std::vector<std::string>{}) << said;
        if (run == 0) settled = own_rows_of(home_log());
    }
    for (const auto& op : rows)
        EXPECT_TRUE(std::ranges::any_of(settled, [&](const store::Op& kept) { return kept.key == op.key; })) << op.key;
    const auto later = own_rows_of(home_log());
    ASSERT_EQ(later.size(), settled.size()) << "before:\n" << keys_of(settled) << "after:\n" << keys_of(later);
    for (std::size_t i = 0; i < settled.size(); ++i)
        EXPECT_EQ(later[i].to_json_text(), settled[i].to_json_text());
}

}  // namespace
}  // namespace tarnwick::testing::own_rows_program_test
