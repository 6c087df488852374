// A server half that uses every call of its context: its own store and
// tables, the space's tables and files, the shared tables and files, the
// frame store, a signed row with the proof its request brings, "lead" and
// a push. It answers with what each call gave back.

async function refusal(call) {
  try {
    await call();
    return "";
  } catch (error) {
    return error.message;
  }
}

export default {
  async fetch(request, ctx) {
    if (new URL(request.url).pathname === "/lead") return new Response(JSON.stringify(await ctx.lead()));
    const asked = JSON.parse(await request.text());
    const out = {};
    out.kvPut = (await ctx.kv.put("greeting", "hello")).key;
    out.kvGet = (await ctx.kv.get("greeting")).value;
    await ctx.kv.add("count", 2);
    out.count = (await ctx.kv.add("count", 3)).value;
    out.kvList = (await ctx.kv.list("gr")).map((op) => op.key);
    await ctx.kv.del("greeting");
    out.kvGone = await ctx.kv.get("greeting");

    const notes = ctx.table("notes");
    await notes.put("r1", { n: 1 });
    await notes.put("r2", { n: 2 });
    out.notes = (await notes.list()).map((op) => op.key);
    const found = await notes.query({ where: {}, limit: 1 });
    out.query = { total: found.total, first: found.rows[0].key };
    out.mine = (await ctx.own.table("mine").put("r", "own")).key;
    out.shared = (await ctx.shared.table("board").put("r", "s")).key;
    out.store = (await ctx.store.put("k", "v")).key;
    out.storeTable = (await ctx.store.table("t1").put("r", "v")).key;
    out.lead = await ctx.lead();

    const signed = ctx.table("notes.signed");
    out.signed = (await signed.upsert({ id: asked.row, value: "by its author" }, asked.proof)).writer;
    out.unsigned = await refusal(() => signed.put(asked.row, "forged"));
    out.reserved = await refusal(() => ctx.kv.put("member/x", "v"));
    out.ownSlash = await refusal(async () => ctx.own.table("a/b"));

    await ctx.files.write("docs/a.txt", "space text");
    out.spaceRead = await ctx.files.readText("/docs/a.txt");
    out.listing = (await ctx.files.list("docs")).map((e) => e.name + ":" + e.bytes);
    out.missing = await ctx.files.read("nope.txt");
    await ctx.shared.files.write("note.txt", "shared");
    out.sharedRead = await ctx.shared.files.readText("note.txt");
    await ctx.own.files.write("deep/x.txt", new Uint8Array([0, 1, 2, 255]));
    out.ownBytes = Array.from(await ctx.own.files.read("deep/x.txt"));
    out.escape = await refusal(() => ctx.own.files.read("../../space.jsonl"));
    await ctx.files.remove("docs");
    out.removed = await ctx.files.read("docs/a.txt");

    ctx.push("pushed by the frame");
    return new Response(JSON.stringify(out), { headers: { "content-type": "application/json" } });
  },
};
