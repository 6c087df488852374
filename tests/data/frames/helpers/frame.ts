// A server half that puts the worker core's helpers to work: "/cases"
// takes a list of calls, [helper, ...arguments], and answers each with
// {"ok": value} or {"error": message}; "/json" gives back the body it
// parsed; "/served" answers each path of its body through `ctx.file`;
// "/peer" gives back who asks; "/log" writes its body's parts to the frame
// log; any other GET answers the path's extension with the path's content
// type.
import {
  clampInt,
  contentType,
  declareTables,
  extname,
  FRAME_DATA,
  log,
  parseJsonBody,
  sanitizeText,
  tableKey,
  toIntOrNull,
} from "/framecore.js";

const helpers = {
  sanitizeText,
  toIntOrNull,
  clampInt,
  extname,
  contentType,
  declareTables,
  tableKey,
  FRAME_DATA: () => FRAME_DATA,
  // A declared table is what tableKey takes.
  declaredKey: (spec, name, id) => tableKey(declareTables(spec)[name], id),
};

function outcome(call) {
  try {
    const [name, ...args] = call;
    return { ok: helpers[name](...args) };
  } catch (error) {
    return { error: error.message };
  }
}

export default {
  async fetch(request, ctx) {
    const path = new URL(request.url).pathname;
    if (path === "/cases") {
      const calls = await parseJsonBody(request);
      return Response.json(calls.map(outcome));
    }
    if (path === "/json") {
      try {
        return Response.json({ parsed: await parseJsonBody(request) });
      } catch (error) {
        return new Response(error.message, { status: 400 });
      }
    }
    if (path === "/served") {
      // Each path of the body through ctx.file, unnormalised by any URL.
      const paths = await parseJsonBody(request);
      const out = [];
      for (const p of paths) {
        const got = await ctx.file(p);
        out.push({ status: got.status, type: got.headers.get("content-type"), text: await got.text() });
      }
      return Response.json(out);
    }
    if (path === "/peer") return Response.json(ctx.peer);
    if (path === "/log") {
      log(ctx.frame, ...(await parseJsonBody(request)));
      return new Response("logged");
    }
    return new Response(extname(path), { headers: { "content-type": contentType(path) } });
  },
};
