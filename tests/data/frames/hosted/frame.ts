// The server half that the hosted arbiter's browser test runs from its
// pre-built frame.js: each path tries one thing a worker of the page may
// or may not do, and answers with what happened.

import { log } from "/framecore.js";
import { shout } from "./lib/words.ts";

interface Ctx {
  frame: string;
  kv: { put(key: string, value: string): Promise<{ key: string }>; get(key: string): Promise<{ value: string }> };
}

async function outcome(call: () => Promise<unknown>): Promise<string> {
  try {
    const got = await call();
    return "ok: " + String(got);
  } catch (error) {
    const e = error as Error;
    return e.name + ": " + e.message;
  }
}

const here = (path: string) => new URL(path, import.meta.url);

export default {
  async fetch(request: Request, ctx: Ctx): Promise<Response> {
    const url = new URL(request.url);
    const ask = url.searchParams;
    const out: Record<string, unknown> = {};
    switch (url.pathname) {
      case "/hello":
        log(ctx.frame, "said hello");
        return new Response(shout("hello " + ctx.frame));
      case "/files":
        out.own = await outcome(async () => new TextDecoder().decode(await Deno.readFile(here("data/x.json"))));
        out.outside = await outcome(() => Deno.readFile("/etc/hostname"));
        out.climb = await outcome(() => Deno.readFile(here(".").pathname + "../../etc/hostname"));
        out.write = await outcome(() => Deno.writeFile(here("data/y.json"), new TextEncoder().encode("{}")));
        break;
      case "/net": {
        const reply = await fetch("http://127.0.0.1:" + ask.get("port") + "/ping", {
          method: "post",
          headers: { "x-asked": "yes" },
          body: "ping",
        });
        out.reply = reply.status + " " + (await reply.text()) + " " + reply.headers.get("x-test");
        out.daemon = await outcome(() => fetch("http://localhost:" + ask.get("daemon") + "/healthz"));
        out.elsewhere = await outcome(() => fetch("http://elsewhere.example/"));
        break;
      }
      case "/around": {
        const g = globalThis as Record<string, unknown>;
        out.xhr = typeof g.XMLHttpRequest;
        out.socket = typeof g.WebSocket;
        out.worker = typeof g.Worker;
        // Specifiers the bundler cannot see, so that the browser alone decides.
        const other = "http://127.0.0.1:" + ask.get("port") + "/evil.js";
        const inline = ["data:text/javascript", "export default 1"].join(",");
        out.importOther = await outcome(() => import(other));
        out.importData = await outcome(() => import(inline));
        // The page's exit word in a field of frame code's own: dropped by
        // the page, so the channel stays (the next request is answered).
        (self as unknown as Worker).postMessage({ type: "kv", id: 1e9, op: "get", key: "k", proof: { ___exit: 1 } });
        break;
      }
      case "/rows":
        await ctx.kv.put("greeting", "hello from the page");
        out.got = (await ctx.kv.get("greeting")).value;
        break;
      default:
        return new Response("no such path", { status: 404 });
    }
    return new Response(JSON.stringify(out), { headers: { "content-type": "application/json" } });
  },
};
