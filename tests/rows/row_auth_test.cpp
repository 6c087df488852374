/*
 * Pins down who may write a space's reserved rows and which rows the table filters let through.
 * Many checks build an op in memory, sign it with a freshly generated key and ask row_authorized
 * or a filter about it, leaving the store empty. The merge and copy_writes tests fill the
 * fixture's store first and let roles be read back out of those rows. One order matters
 * throughout: an op gets its key, writer, value and clock before it is signed, because a later
 * change leaves the signature covering something else. Forged ops come from breaking that order or
 * from signing with the wrong key.
 */
#include "rows/row_auth.hpp"

#include <gtest/gtest.h>

#include "common/op_builder.hpp"
#include "rows/roster.hpp"
#include "rows_fixture.hpp"
#include "store/shelf.hpp"

namespace tarnwick::roles::row_auth_test {
namespace {

using testing::op;

// Writers, member rows and door keys all name a person by this same text, so one helper keeps the
// compared strings equal.
std::string did_of(const hail::SigningKey& key) { return "did:dht:" + key.address(); }

// Everyone a space's rows are written by: its owner, one member on each
// rung below, and someone off the roster.
class RowAuth : public testing::RowsTest {
protected:
    // Built in memory, so `authorized` depends on no stored row. `stranger_` and the space's own
    // key are absent from it, and `editor_` is the one who holds Role::collaborator.
    MemberList roster() const {
        return MemberList{{Member::make(did_of(admin_), Role::admin), Member::make(did_of(editor_), Role::collaborator),
                           Member::make(did_of(viewer_), Role::viewer), Member::make(did_of(owner_), Role::owner)}};
    }
    // The op as `who` signs it for this space (or for `scope`).
    store::Op signed_op(const hail::SigningKey& who, std::string key, std::optional<std::string> value,
                        const std::string& prefix = "member:", std::optional<std::string> scope = std::nullopt) const {
        // Writer and value go in before the signature, which is made over the op as it stands at
        // that moment.
        store::Op out = op(std::move(key)).writer(prefix + did_of(who));
        out.value = std::move(value);
        // `scope` changes only the space the signature is made for; key, writer and value stay the
        // same, so an op signed elsewhere looks identical apart from its signature.
        out.sig = sign_row(who, scope ? *scope : space(), out);
        return out;
    }
    // `owners` is the caller's own list of owners, counted on top of the roster. It is empty by
    // default, so the owner is then known by the roster alone.
    bool authorized(const store::Op& o, std::span<const std::string> owners = {}) const {
        return row_authorized(o, space(), roster(), owners);
    }

    // The keys are new for each test, so no expectation may lean on how their addresses sort.
    const hail::SigningKey owner_ = hail::SigningKey::generate();
    const hail::SigningKey admin_ = hail::SigningKey::generate();
    const hail::SigningKey editor_ = hail::SigningKey::generate();
    const hail::SigningKey viewer_ = hail::SigningKey::generate();
    const hail::SigningKey stranger_ = hail::SigningKey::generate();
};

// Each op here is correctly signed by the person who writes it, so a refusal comes from the key,
// the value or the person's rung and not from the signature. The owner writes with the "member:"
// prefix too: the rung is looked up in the roster, not taken from the prefix.
TEST_F(RowAuth, WhoMayWriteWhichReservedRow) {
    const std::string owner = did_of(owner_), admin = did_of(admin_), viewer = did_of(viewer_),
                      editor = did_of(editor_), stranger = did_of(stranger_);
    // A seat value with multi set raises the rung the row needs: the editor is refused with it and
    // the owner is not, while the editor may still delete the same row.
    const std::string many = R"({"address":"s","multi":true})";
    struct Case {
        const char* what;
        // Points at a fixture member, which outlives the table.
        const hail::SigningKey* who;
        std::string key;
        std::optional<std::string> value;
        bool taken;
    };
    // Door, allow, session and offer rows belong to the person named before the '#', and a higher
    // rung gives no right to another's. A slash after the device is refused in a door key but
    // starts the session id in a session key. "publish/record" matches as a whole key, so
    // "publish/records" falls under the rule an editor meets. The value counts as well:
    // "settings/tier" takes "members" from an editor but "own" from the owner only. Member names
    // are compared with the blanks around them trimmed, so padding does not hide that the row is
    // the owner's.
    const std::vector<Case> cases = {
        {"viewer's own door", &viewer_, "door/" + viewer + "#dev", "{}", true},
        {"viewer's door for another", &viewer_, "door/" + editor + "#dev", "{}", false},
        {"owner's door for another", &owner_, "door/" + editor + "#dev", "{}", false},
        {"door with a slash in the device", &viewer_, "door/" + viewer + "#d/x", "{}", false},
        {"door without a person", &viewer_, "door/#dev", "{}", false},
        {"door without a device", &viewer_, "door/" + viewer + "#", "{}", false},
        {"door alone", &viewer_, "door/", "{}", false},
        {"allow of another", &viewer_, "allow/" + editor + "#dev", "{}", false},
        {"allow of one's own", &viewer_, "allow/" + viewer + "#dev", "{}", true},
        {"session without an id", &viewer_, "session/" + viewer + "#dev", "{}", true},
        {"session with an id", &viewer_, "session/" + viewer + "#dev/s1", "{}", true},
        {"session of another", &admin_, "session/" + viewer + "#dev/s1", "{}", false},
        {"offer of one's own device", &editor_, "offer/x/" + editor + "#dev", "{}", true},
        {"offer without a second slash", &editor_, "offer/" + editor + "#dev", "{}", false},
        {"offer of another's device", &owner_, "offer/x/" + editor + "#dev", "{}", false},
        {"viewer's link", &viewer_, "link/docs", "{}", false},
        {"editor's link", &editor_, "link/docs", "{}", true},
        {"admin's member row", &admin_, "member/did:dht:someone", "viewer", true},
        {"editor's member row", &editor_, "member/did:dht:someone", "viewer", false},
        {"admin's requests", &admin_, "settings/requests", "{}", true},
        {"editor's requests", &editor_, "settings/requests", "{}", false},
        {"admin's publish/record", &admin_, "publish/record", "{}", false},
        {"owner's publish/record", &owner_, "publish/record", "{}", true},
        {"editor's longer publish key", &editor_, "publish/records", "{}", true},
        {"admin's me/ row", &admin_, "me/apikey/x", "{}", false},
        {"owner's me/ row", &owner_, "me/apikey/x", "{}", true},
        {"admin's host/ row", &admin_, "host/x", "{}", false},
        {"owner's host/ row", &owner_, "host/x", "{}", true},
        {"tier members by an editor", &editor_, "settings/tier", "members", true},
        {"tier own by an admin", &admin_, "settings/tier", "own", false},
        {"tier own by the owner", &owner_, "settings/tier", "own", true},
        {"many-seat by an editor", &editor_, "seat/s1", many, false},
        {"many-seat deleted by an editor", &editor_, "seat/s1", std::nullopt, true},
        {"many-seat by the owner", &owner_, "seat/s1", many, true},
        {"seat value that does not read", &editor_, "seat/s1", "multi", true},
        {"admin demoting the owner", &admin_, "member/" + owner, "viewer", false},
        {"admin naming the owner padded", &admin_, "member/ " + owner + "\t", "viewer", false},
        {"owner's own member row", &owner_, "member/" + owner, "viewer", true},
        {"owner writing an owner key", &owner_, "settings/owner/x", "{}", false},
        {"someone off the roster", &stranger_, "door/" + stranger + "#dev", "{}", false},
        {"short key", &viewer_, "me/", "{}", false},
    };
    // `what` is printed on a mismatch, as the loop gives every case the same source position.
    for (const auto& c : cases) EXPECT_EQ(authorized(signed_op(*c.who, c.key, c.value)), c.taken) << c.what;
}

// The mirror of the "owner writing an owner key" case: a person with the owner's rung may not
// write these keys, while the space's key, which is on no roster, may write these and is refused
// the others tried here.
TEST_F(RowAuth, TheSpaceItselfWritesOwnerRowsAndNothingElse) {
    // The raw string stops before the did and the closing quote and brace follow as an ordinary
    // literal, giving {"did":"did:dht:..."}.
    const std::string value = R"({"did":")" + did_of(owner_) + "\"}";
    EXPECT_TRUE(authorized(signed_op(space_key_, "settings/owner", value, "owner:")));
    EXPECT_TRUE(authorized(signed_op(space_key_, "settings/owner/" + owner_.address(), value, "owner:")));
    // Making someone an owner through a member row is refused to the space as well; its right
    // covers the settings/owner keys and not the role being handed out.
    EXPECT_FALSE(authorized(signed_op(space_key_, "member/" + did_of(stranger_), "owner", "owner:")));
    EXPECT_FALSE(authorized(signed_op(space_key_, "settings/tier", "own", "owner:")));
}

// Starts from one accepted op and changes one thing at a time, so each refusal can be put down to
// that change.
TEST_F(RowAuth, TheWriterIsOnlyWhatTheSignatureProves) {
    // Makes `stranger_` an owner without a place on the roster. The same list is passed for the
    // forged ops, so none of them is refused merely for want of a rung.
    const std::string owners[] = {did_of(stranger_)};
    const store::Op good = signed_op(stranger_, "me/x", "{}");
    EXPECT_TRUE(authorized(good, owners)) << "an owner by the caller's list";
    EXPECT_FALSE(authorized(good)) << "the same writer off the roster";

    store::Op unsigned_op = good;
    unsigned_op.sig.reset();
    store::Op other_key = good;
    // The viewer signs the very same content, whose writer still names `stranger_`.
    other_key.sig = sign_row(viewer_, space(), good);
    store::Op changed = good;
    // The signature was made over "{}" and is kept, so it no longer fits the value.
    changed.value = "{\"x\":1}";
    const store::Op other_space = signed_op(stranger_, "me/x", "{}", "member:", "another-space");
    store::Op claims_owner = signed_op(viewer_, "me/x", "{}");
    // The roster does hold `owner_` as owner, so this op would pass if the writer's name were
    // believed without its signature.
    claims_owner.writer = "owner:" + did_of(owner_);  // the owner's name, the viewer's signature
    store::Op no_prefix = good;
    no_prefix.writer = did_of(stranger_);
    // Signed again after the writer changed, so the refusal is owed to the missing prefix and not
    // to a stale signature.
    no_prefix.sig = sign_row(stranger_, space(), no_prefix);
    // The element type is spelled out because `other_space` is const and the others are not; with
    // mixed pointer types the list's type could not be deduced.
    for (const store::Op* forged : std::initializer_list<const store::Op*>{&unsigned_op, &other_key, &changed, &other_space, &claims_owner, &no_prefix})
        EXPECT_FALSE(authorized(*forged, owners)) << forged->to_json_text();

    // A space's forged owner row would replace the real one and leave the
    // space without an owner.
    store::Op owner_row = signed_op(space_key_, "settings/owner", R"({"did":"did:dht:x"})", "owner:");
    // The writer still names the space, but the signature is now by a key that is not the space's.
    owner_row.sig = sign_row(stranger_, space(), owner_row);
    EXPECT_FALSE(authorized(owner_row));
}

// The issue's log of forged rows, merged into a space among honest ones.
TEST_F(RowAuth, AMergeTakesTheHonestRowsOfABatchAndNoneOfTheForged) {
    // Unlike the tests above, the roster here comes from stored rows: the owner row signed by the
    // space and three member rows signed by the owner.
    const std::string owner = did_of(owner_);
    write_owner_row("settings/owner", R"({"did":")" + owner + "\"}");
    write("owner:" + owner, "member/" + did_of(admin_), "admin", &owner_);
    write("owner:" + owner, "member/" + did_of(viewer_), "viewer", &owner_);
    write("owner:" + owner, "member/" + did_of(editor_), "collaborator", &owner_);
    // Kept as text so that a change to any field it shows, clock and signature included, is
    // noticed after the merge.
    const std::string owner_row_before = rows().get("settings/owner")->to_json_text();

    std::uint64_t oseq = 0;
    // Stamps an op as if another copy had written it, each with the next number. The clock runs
    // ahead of the store's, so a forged row that got past the check would win over the held one;
    // finding the old row afterwards shows a refusal and not a lost race.
    const auto from_peer = [&](store::Op o) {
        ++oseq;
        o.by = "peer";
        o.oseq = oseq;
        o.seq = oseq;
        o.hlc = rows().hlc() + oseq;  // newer than every row held
        return o;
    };
    // The signature covers the clock, so rows are signed once stamped.
    const auto resigned = [&](store::Op o, const hail::SigningKey& key) {
        // `key` need not belong to the op's writer, which is how the batch gets rows whose writer
        // and signer differ.
        o.sig = sign_row(key, space(), o);
        return o;
    };
    // signed_op's own signature goes stale when from_peer sets the clock, so the op is signed a
    // second time by the same key.
    const auto by = [&](const hail::SigningKey& key, std::string row, std::string value, std::string prefix = "member:") {
        return resigned(from_peer(signed_op(key, std::move(row), std::move(value), prefix)), key);
    };

    // The key itself is dropped, as the newcomer signs nothing and only has to be named.
    const std::string newbie = "did:dht:" + hail::SigningKey::generate().address();
    // Forged rows come first, so the honest ones also show that a refusal does not end the batch.
    // The last row is unsigned and still goes in, because "notes/1" is not a reserved key. List
    // elements are evaluated in order, so the nine rows are numbered 1 to 9 as they stand.
    std::vector<store::Op> batch = {
        // Forged: a viewer claiming the owner's rung for itself, by its
        // member row and by an owner's writer.
        by(viewer_, "member/" + did_of(viewer_), R"({"role":"owner"})"),
        by(viewer_, "publish/record", "{}", "owner:"),
        // A reserved row whose signature does not verify.
        resigned(from_peer(signed_op(admin_, "member/" + did_of(stranger_), "admin")), stranger_),
        // The space's owner row, naming another owner, signed by someone else.
        resigned(from_peer(signed_op(space_key_, "settings/owner", R"({"did":")" + did_of(stranger_) + "\"}", "owner:")),
                 stranger_),
        // The owner's member row with a space in it, demoting them.
        by(admin_, "member/ " + owner, "viewer"),
        // Honest rows of the same batch.
        by(admin_, "member/" + newbie, "collaborator"),
        by(editor_, "link/docs", R"({"path":"docs"})"),
        by(viewer_, "door/" + did_of(viewer_) + "#dev", "{}"),
        from_peer(op("notes/1").writer("member:" + did_of(viewer_)).value("hello")),
    };
    // The roster is worked out before the merge begins, so the rows of the batch are judged by the
    // roles held beforehand and not by roles the batch itself brings.
    auto merged = rows_mut().merge_checked(batch, row_check(space(), roster_of(rows(), space()), {}));
    ASSERT_TRUE(merged) << merged.error().text();
    // Nine rows went in: the three honest signed ones and the unsigned note are merged, the five
    // forged ones refused.
    EXPECT_EQ(merged->merged, 4u);
    EXPECT_EQ(merged->refused.size(), 5u);

    EXPECT_EQ(rows().get("settings/owner")->to_json_text(), owner_row_before);
    // Still the plain text the owner wrote, not the JSON value that claimed the owner's role.
    EXPECT_EQ(rows().get("member/" + did_of(viewer_))->value, "viewer");
    EXPECT_FALSE(rows().get("publish/record"));
    EXPECT_FALSE(rows().get("member/" + did_of(stranger_)));
    // Looked up with the space left in the key, since a row let in by mistake would be held under
    // exactly that key.
    EXPECT_FALSE(rows().get("member/ " + owner));
    EXPECT_EQ(rows().get("member/" + newbie)->value, "collaborator");
    EXPECT_TRUE(rows().get("link/docs"));
    EXPECT_TRUE(rows().get("door/" + did_of(viewer_) + "#dev"));
    EXPECT_EQ(rows().get("notes/1")->value, "hello");

    // Read again from the store, so it shows what the merge did to people's roles: the newcomer
    // has joined and nobody else has moved.
    const MemberList after = roster_of(rows(), space());
    ASSERT_TRUE(after.role_of(owner));
    EXPECT_EQ(after.role_of(owner)->role, Role::owner);
    EXPECT_EQ(after.role_of(did_of(viewer_))->role, Role::viewer);
    EXPECT_EQ(after.role_of(newbie)->role, Role::collaborator);
    EXPECT_FALSE(after.role_of(did_of(stranger_)));
}

class Authored : public RowAuth {
protected:
    // A table row signed in its space-wide form, as the row writer signs it.
    store::Op table_row(std::string_view table, const hail::SigningKey& who, std::string key,
                        const std::string& scope) const {
        store::Op out = op(std::move(key)).writer("member:" + did_of(who));
        // chat_named serves only for the signature. The returned op keeps its short key, as it
        // lies in the table, so a check has to know the table's name to rebuild what was signed.
        out.sig = sign_row(who, scope, chat_named(table, out));
        return out;
    }
};

// A chat row's author is read from its key, either the address before the slash or the one after
// "read/", and must be the person its writer names. A signature may be missing, but one that is
// present has to verify.
TEST_F(Authored, ChatRowsStayWithTheirAuthors) {
    const std::string table = "talk.chat";
    const std::string scope = space();
    const std::string me = viewer_.address();
    const auto unsigned_row = [&](std::string key, std::string writer) {
        return store::Op(op(std::move(key)).writer(std::move(writer)));
    };
    store::Op bad_sig = table_row(table, viewer_, me + "/2", scope);
    // Key and writer still agree on the viewer, so the signature is all that is wrong with this
    // row.
    bad_sig.sig = sign_row(editor_, scope, chat_named(table, bad_sig));
    struct Case {
        const char* what;
        store::Op row;
        bool stays;
    };
    // A key such as "plain" has no slash and so an empty author. The bare writer "member:did:dht:"
    // names an equally empty person and matches it; a writer with a real address does not.
    const std::vector<Case> cases = {
        {"unsigned, by its author", unsigned_row("read/" + me, "member:did:dht:" + me), true},
        {"unsigned, owner: prefix", unsigned_row(me + "/1", "owner:did:dht:" + me), true},
        {"unsigned, by another", unsigned_row("read/" + me, "member:" + did_of(editor_)), false},
        {"without a writer prefix", unsigned_row(me + "/1", "did:dht:" + me), false},
        {"empty author, a person", unsigned_row("plain", "member:did:dht:" + me), false},
        {"empty author, a bare prefix", unsigned_row("plain", "member:did:dht:"), true},
        {"signed in its space-wide form", table_row(table, viewer_, me + "/1", scope), true},
        {"signed for another space", table_row(table, viewer_, me + "/1", "elsewhere"), false},
        {"signed by another key", bad_sig, false},
    };
    // One row per call, so the size of the result is the verdict: 1 for kept, 0 for dropped.
    for (const auto& c : cases) {
        const std::string scopes[] = {scope};
        const auto kept = authored({c.row}, table, scopes, scope);
        EXPECT_EQ(kept.size(), c.stays ? 1u : 0u) << c.what;
    }
    // A space's own rows and other tables' rows all stay, in order.
    const std::vector<store::Op> rows_of = {unsigned_row("a/1", "x"), unsigned_row("b", "y")};
    // Neither writer has a prefix, which would drop the rows from a chat table; here they come
    // back untouched even without a scope to check against.
    EXPECT_EQ(authored(rows_of, std::nullopt, {}, ""), rows_of);
    EXPECT_EQ(authored(rows_of, "notes", {}, ""), rows_of);
}

// Stricter than the chat rule: the signature must be there and fit one of the given scopes, the
// key must hold an author before a slash, and the writer must be that author.
TEST_F(Authored, SignedTableRowsStandUnderAnyOfTheirScopes) {
    const std::string table = "votes.signed";
    const std::string me = editor_.address();
    // The second entry stands for a scope the space had earlier; rows signed under it must go on
    // counting.
    const std::string scopes[] = {space(), "old-space"};
    store::Op other_writer = table_row(table, editor_, me + "/1", space());
    // Only the writer changes; key and signature remain the editor's.
    other_writer.writer = "member:" + did_of(viewer_);
    store::Op no_did = table_row(table, editor_, me + "/1", space());
    no_did.writer = "member:" + me;
    struct Case {
        const char* what;
        store::Op row;
        bool stands;
    };
    // The refused names are signed as they stand, so it is their shape or author that fails. The
    // empty author of "/1" finds no match here, unlike in a chat table.
    const std::vector<Case> cases = {
        {"current scope", table_row(table, editor_, me + "/1", space()), true},
        {"an older scope", table_row(table, editor_, me + "/1", "old-space"), true},
        {"no scope of the space", table_row(table, editor_, me + "/1", "third"), false},
        {"name without a slash", table_row(table, editor_, me, space()), false},
        {"name of another author", table_row(table, editor_, viewer_.address() + "/1", space()), false},
        {"empty author", table_row(table, editor_, "/1", space()), false},
        {"writer not the signer", other_writer, false},
        {"writer without did:dht:", no_did, false},
    };
    for (const auto& c : cases) {
        // Asked twice, once of the single-row check and once of the filter, which must agree on
        // every case.
        EXPECT_EQ(signed_row_stands(table, scopes, c.row), c.stands) << c.what;
        EXPECT_EQ(authored({c.row}, table, scopes, scopes[0]).size(), c.stands ? 1u : 0u) << c.what;
    }
    const store::Op good = table_row(table, editor_, me + "/1", space());
    // With no scope there is nothing the signature could be checked against, so even a good row
    // fails.
    EXPECT_FALSE(signed_row_stands(table, {}, good)) << "no scopes";
    EXPECT_FALSE(signed_row_stands("votes", scopes, good)) << "not a signed table";
}

TEST_F(RowAuth, TableRowsAreSignedUnderTheirSpaceWideKey) {
    const store::Op row = op("abc/1").writer("member:" + did_of(editor_));
    const store::Op named = chat_named("a/b%.chat", row);
    // The table's name is escaped, '/' to %2F and '%' to %25, so it stays one segment. Otherwise
    // row "c" of table "a/b" and row "b/c" of table "a" would both be signed as "t/a/b/c".
    EXPECT_EQ(named.key, "t/a%2Fb%25.chat/abc/1");
    EXPECT_EQ(named.writer, row.writer);
    EXPECT_EQ(named.value, row.value);
    store::Op signed_row = named;
    signed_row.sig = sign_row(editor_, space(), named);
    // 64 bytes are 21 groups of three, giving 84 characters, and one byte left over, giving 2
    // more.
    EXPECT_EQ(signed_row.sig->size(), 86u) << "unpadded base64url of 64 bytes";
    EXPECT_TRUE(signed_row.verify(space()));
    EXPECT_FALSE(signed_row.verify("another"));
}

// With true as the first argument everything passes. With false a space's own rows are cut down to
// the reserved keys, a chat table passes whole and the other tables pass nothing, the signed one
// included.
TEST(HandedOver, WhatAPeerMayHandOver) {
    const std::vector<store::Op> own = {testing::op("notes/1"), testing::op("member/x"), testing::op("me/")};
    const std::vector<store::Op> chat = {testing::op("abc/1"), testing::op("plain")};
    EXPECT_EQ(handed_over(true, std::nullopt, own), own);
    EXPECT_EQ(handed_over(true, "notes", chat), chat);
    // "me/" is kept although it names nothing after the slash: the prefix is enough here.
    EXPECT_EQ(handed_over(false, std::nullopt, own), (std::vector<store::Op>{own[1], own[2]}));
    EXPECT_EQ(handed_over(false, "talk.chat", chat), chat);
    EXPECT_TRUE(handed_over(false, "notes", chat).empty());
    EXPECT_TRUE(handed_over(false, "votes.signed", chat).empty());
}

// A device is traced through its door row to a person, and the person to a role. The last argument
// names one person who counts as a writer even off the roster.
TEST_F(RowAuth, WhichCopiesWriteOrdinaryRows) {
    const std::string owner = did_of(owner_);
    write_owner_row("settings/owner", R"({"did":")" + owner + "\"}");
    write("owner:" + owner, "member/" + did_of(viewer_), "viewer", &owner_);
    write("owner:" + owner, "member/" + did_of(editor_), "collaborator", &owner_);
    write("member:" + did_of(viewer_), "door/" + did_of(viewer_) + "#vdev", "{}");
    write("member:" + did_of(editor_), "door/" + did_of(editor_) + "#edev", "{}");
    write("member:" + did_of(stranger_), "door/" + did_of(stranger_) + "#sdev", "{}");
    // Leaves a deleted row for the device, which must read the same as no door at all.
    write("member:x", "door/" + did_of(editor_) + "#gone", std::nullopt);

    const std::string nobody = "did:dht:nobody";
    EXPECT_FALSE(copy_writes(rows(), space(), "vdev", nobody)) << "a viewer's device";
    EXPECT_TRUE(copy_writes(rows(), space(), "edev", nobody)) << "an editor's device";
    EXPECT_TRUE(copy_writes(rows(), space(), "sdev", did_of(stranger_))) << "the given person, off the roster";
    EXPECT_FALSE(copy_writes(rows(), space(), "sdev", nobody));
    EXPECT_FALSE(copy_writes(rows(), space(), "gone", nobody)) << "a deleted door row";
    // The given person is an editor, yet the device has no door row tying it to them, so naming a
    // person does not replace the door.
    EXPECT_FALSE(copy_writes(rows(), space(), "unknown", did_of(editor_)));
}

}  // namespace
}  // namespace tarnwick::roles::row_auth_test
