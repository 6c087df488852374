// The recovery file between real programs on their own data roots: A, with
// a space and a named key, makes its recovery file through the owner API;
// Debian's `age` opens it; B, a fresh program, takes it and is A's person
// after, with A's rows in its vault; the refusals (a seal past the work
// factor ceiling and a file in B's home among them) leave B's vault bytes as
// they were; C, another fresh program, comes back from A's written-down key.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <sodium.h>

#include <chrono>
#include <thread>

#include "owner_api.hpp"
#include "substrate/record_error.hpp"
#include "running.hpp"
#include "temp_folder.hpp"
#include "util/files.hpp"
#include "vault/age_file.hpp"
#include "vault/recovery_seal.hpp"
#include "vault/terminal.hpp"
#include "vault/vault.hpp"

namespace tarnwick::testing::recovery_program_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_key = "0505050505050505050505050505050505050505050505050505050505050505";
const std::string k_pass = "correct horse battery staple";

// One program on its own data root, signed in.
struct Computer {
    Computer(const fs::path& data) : env(owner_env(data, k_key)), data(data) {
        env["TARNWICK1_SEAL_WORK_FACTOR"] = "10";
        running = std::make_unique<Running>(std::vector<std::string>{}, env);
        EXPECT_TRUE(running->wait_out("\n  lookups  : ")) << running->out() << running->err();
        base = web_base(*running);
        token = owner_token(base, env);
    }
    // curl's "<body> <status>" of one owner request; the body from a file.
    std::string ask(const std::string& method, const std::string& path, const fs::path& body = {}) const {
        std::string args = "-X " + method + " -H 'Authorization: Bearer " + token + "'";
        if (!body.empty()) args += " -H 'Content-Type: application/json' --data-binary @" + body.string();
        return curl(args + " '" + base + "/owner/api/" + path + "'");
    }
    fs::path vault_file() const {
        for (const auto& entry : fs::directory_iterator(data / "accounts"))
            if (fs::exists(entry.path() / "vault.sealed")) return entry.path() / "vault.sealed";
        return {};
    }
    // The identity the program notes in its profile's record.
    std::string noted_did() const {
        const json record = json::parse(read_file(vault_file().parent_path() / "profile.json").value_or("{}"), nullptr, false);
        return record.is_object() ? record.value("did", std::string()) : std::string();
    }
    Environment env;
    fs::path data;
    std::unique_ptr<Running> running;
    std::string base;
    std::string token;
};

fs::path body_file(const fs::path& at, const json& body) {
    EXPECT_TRUE(write_whole(at, body.dump()));
    return at;
}

json answer_json(const std::string& answer, int status = 200) {
    const auto space = answer.rfind(' ');
    EXPECT_EQ(answer.substr(space + 1), std::to_string(status)) << answer;
    return json::parse(answer.substr(0, space), nullptr, false);
}

// A seal of the payload whose stanza names work factor 23, which the
// opener refuses before any derivation; made at 4, since at 23 the age
// writer would spend 8 GiB.
std::string past_the_ceiling(std::string_view payload) {
    auto binary = age::encrypt_with_passphrase(k_pass, as_bytes(payload), 4);
    EXPECT_TRUE(binary);
    std::string text(binary ? as_text(*binary) : std::string_view());
    const auto at = text.find(" 4\n");
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) text.replace(at, 3, " 23\n");
    return "tarnwick-seal/v1\n" + age::armor(as_bytes(text));
}

// The home space's folder of the one profile under `data`.
fs::path home_folder(const fs::path& data) {
    for (const auto& profile : fs::directory_iterator(data / "accounts"))
        if (fs::is_directory(profile.path() / "spaces"))
            for (const auto& space : fs::directory_iterator(profile.path() / "spaces"))
                if (space.path().filename().string().ends_with("_home")) return space.path();
    return {};
}

// Another person's identity, made from a seed of one repeated byte.
std::string someone(std::uint8_t fill) {
    std::array<unsigned char, 32> seed{};
    seed.fill(fill);
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    return "did:dht:" + hail::record::encode_pk(std::span<const std::uint8_t, 32>(pk.data(), 32));
}

// Whether the owner list at `path` names `did` before the patience runs
// out: the lists come back into the person's rows after the restore, on
// the program's own pass.
bool lists_soon(const Computer& at, const std::string& path, const std::string& did) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        if (at.ask("GET", path).find(did) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

class Recovery : public TempFolderTest {};

TEST_F(Recovery, FromFileOrKey) {
    Computer a(temp() / "a");
    ASSERT_FALSE(a.token.empty());
    const json made = answer_json(a.ask("POST", "spaces", body_file(temp() / "space.json", {{"name", "Notes"}})));
    ASSERT_TRUE(made.is_object()) << made;
    const std::string did = a.noted_did();
    ASSERT_TRUE(did.starts_with("did:dht:")) << did;
    const json key = answer_json(a.ask("GET", "seal/handwritten"));
    ASSERT_TRUE(key.contains("key")) << key;
    // One of A's lists: a blocked person.
    const std::string blocked = someone(0x22);
    ASSERT_EQ(a.ask("PUT", "blocked/" + blocked), " 204");

    // The file as the browser would save it.
    const fs::path file = temp() / "tarnwick-recovery.age";
    const std::string sealed_answer = a.ask("POST", "seal", body_file(temp() / "seal.json", {{"passphrase", k_pass}}));
    ASSERT_TRUE(sealed_answer.ends_with(" 200")) << sealed_answer;
    const std::string sealed = sealed_answer.substr(0, sealed_answer.size() - 4);
    ASSERT_TRUE(write_whole(file, sealed));
    ASSERT_TRUE(sealed.starts_with("tarnwick-seal/v1\n-----BEGIN AGE ENCRYPTED FILE-----\n")) << sealed;
    EXPECT_TRUE(sealed.ends_with("-----END AGE ENCRYPTED FILE-----\n"));
    EXPECT_EQ(sealed.find('\r'), std::string::npos);

    // Debian's age opens it on a terminal, as a person would.
    if (fs::exists("/usr/bin/age")) {
        const fs::path armored = temp() / "armored.age";
        ASSERT_TRUE(write_whole(armored, sealed.substr(17)));
        const fs::path out = temp() / "payload.json";
        const auto ran = test::run_on_terminal({"age", "-d", "-o", out.string(), armored.string()},
                                               {{"passphrase", k_pass}});
        ASSERT_EQ(ran.status, 0) << ran.screen;
        const json payload = json::parse(read_file(out).value_or("null"));
        EXPECT_EQ(payload["v"], 2);
        EXPECT_EQ(payload["user_did"], did);
        EXPECT_EQ(payload["seed_hex"].get<std::string>().size(), 64u);
        for (const char* name : {"device", "door_cert", "seed"}) EXPECT_FALSE(payload["vault"].contains(name)) << name;
        EXPECT_TRUE(payload["vault"].contains("book"));
        bool carries_space_key = false;
        for (const auto& [name, hex] : payload["vault"].items())
            if (name.starts_with("space_key/")) carries_space_key = true;
        EXPECT_TRUE(carries_space_key);
    }

    // B: refusals first, each leaving the vault's bytes, then the restore.
    Computer b(temp() / "b");
    ASSERT_FALSE(b.token.empty());
    const std::string b_vault = read_file(b.vault_file()).value_or("");
    ASSERT_FALSE(b_vault.empty());
    std::string crlf = sealed;
    crlf.insert(16, "\r");
    const struct {
        const char* what;
        json body;
        std::string said;
    } refusals[] = {
        {"a wrong passphrase", {{"passphrase", "not the passphrase"}, {"seal", sealed}},
         "wrong passphrase, or the seal is corrupt 400"},
        {"a carriage return", {{"passphrase", k_pass}, {"seal", crlf}}, "not a tarnwick recovery seal 400"},
        {"a plain age file", {{"passphrase", k_pass}, {"seal", sealed.substr(17)}}, "not a tarnwick recovery seal 400"},
        {"a work factor past the ceiling",
         {{"passphrase", k_pass},
          {"seal", past_the_ceiling(R"({"v":2,"user_did":"did:dht:x","created":1,"seed_hex":"00"})")}},
         "wrong passphrase, or the seal is corrupt 400"},
    };
    for (const auto& r : refusals) {
        EXPECT_EQ(b.ask("POST", "restore", body_file(temp() / "refused.json", r.body)), r.said) << r.what;
        EXPECT_EQ(read_file(b.vault_file()).value_or(""), b_vault) << r.what;
    }
    // A file in B's home: the right file and passphrase are refused, as
    // its address would be orphaned, before anything changes.
    const fs::path b_home = home_folder(b.data);
    ASSERT_FALSE(b_home.empty());
    ASSERT_TRUE(write_whole(b_home / "notes.txt", "kept on B"));
    EXPECT_EQ(b.ask("POST", "restore", body_file(temp() / "home.json", {{"passphrase", k_pass}, {"seal", sealed}})),
              "this device has spaces of its own; restoring would orphan their addresses 400");
    EXPECT_EQ(read_file(b.vault_file()).value_or(""), b_vault) << "a file in the home";
    fs::remove(b_home / "notes.txt");
    const json report =
        answer_json(b.ask("POST", "restore", body_file(temp() / "restore.json", {{"passphrase", k_pass}, {"seal", sealed}})));
    EXPECT_EQ(report["user_did"], did) << report;
    EXPECT_EQ(answer_json(b.ask("GET", "seal/handwritten")), key) << "B holds A's seed";
    EXPECT_EQ(b.noted_did(), did);
    EXPECT_TRUE(lists_soon(b, "blocked", blocked)) << b.ask("GET", "blocked");
    const fs::path b_vault_file = b.vault_file();
    b.running.reset();

    // B's vault read on the stopped profile: A's space key is there.
    std::array<std::uint8_t, 32> raw{};
    raw.fill(0x05);
    auto vault = vault::Vault::open_with_key(b_vault_file.parent_path(), vault::VaultKey(raw));
    ASSERT_TRUE(vault) << vault.error().message;
    bool has_space_key = false;
    for (const auto& [name, value] : (*vault)->rows_but({}))
        if (name.starts_with("space_key/")) has_space_key = true;
    EXPECT_TRUE(has_space_key);
    EXPECT_FALSE((*vault)->get("device_of"));
    (*vault)->close();

    // C: the written-down key alone, typed in lower case.
    Computer c(temp() / "c");
    std::string typed = key["key"];
    for (auto& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const json by_hand = answer_json(c.ask("POST", "restore", body_file(temp() / "hand.json", {{"handwritten", typed}})));
    EXPECT_EQ(by_hand, (json{{"promoted", json::array()}, {"without_files", json::array()}, {"user_did", did}}));
    // The key carries no lists.
    EXPECT_EQ(answer_json(c.ask("GET", "blocked")), json::array());
}

TEST_F(Recovery, OwnSpacesRefused) {
    Computer b(temp() / "b");
    ASSERT_FALSE(b.token.empty());
    const json made = answer_json(b.ask("POST", "spaces", body_file(temp() / "space.json", {{"name", "Mine"}})));
    ASSERT_TRUE(made.is_object());
    const std::string before = read_file(b.vault_file()).value_or("");
    EXPECT_EQ(b.ask("POST", "restore", body_file(temp() / "r.json", {{"passphrase", k_pass}, {"seal", "x"}})),
              "this device has spaces of its own; restoring would orphan their addresses 400");
    EXPECT_EQ(read_file(b.vault_file()).value_or(""), before);
}

}  // namespace
}  // namespace tarnwick::testing::recovery_program_test
