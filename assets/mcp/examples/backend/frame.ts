// One route: POST /api/note keeps a note in the shared table "notes",
// written as the frame, and tells the open pages; every other request is a
// file of public/.
export default {
  async fetch(request: Request, ctx: any): Promise<Response> {
    const url = new URL(request.url);
    if (request.method === "POST" && url.pathname === "/api/note") {
      const peer = ctx.peer ?? {};
      if (!peer.user_id) return new Response("sign in first", { status: 401 });
      let body: any = null;
      try {
        body = await request.json();
      } catch {
        body = null;
      }
      const text = typeof body?.text === "string" ? body.text.trim() : "";
      if (!text) return new Response("text is required", { status: 400 });
      await ctx.shared.table("notes").upsert({
        id: crypto.randomUUID(),
        text: text.slice(0, 200),
        by: peer.user_name || "someone",
      });
      ctx.push(JSON.stringify({ changed: "notes" }));
      return Response.json({ ok: true });
    }
    return ctx.file(url.pathname);
  },
};
