// The worker core: runs one frame's server half (`frame.ts`) inside its
// worker and gives it its context. Written in plain JavaScript syntax, so
// that a browser can run the very same text.
//
// A backend module exports (as its default, or by name) any of:
//   fetch(request, ctx)  -> Response, for requests to the frame's origin
//   start(ctx), stop(ctx) when an instance comes up or goes away here
//   card(path, ctx)      -> a card object ({title, description, image})
// `ctx.frame` is the instance key; `ctx.key(name)` reads a named key the
// manifest declares; `ctx.push(text)` broadcasts to the space's watchers;
// `ctx.log(...)` writes a line of the instance's frame log.

let backend = null;
let code = "";
const pending = new Map(); // our id of an ask -> its resolvers
let nextAsk = 1;
// Settles once the module has loaded or failed to: the daemon queues the
// instance lines of a restarted worker right behind its start, and they
// must not run before the module they call into.
let settleLoad;
const loaded = new Promise((resolve) => (settleLoad = resolve));

function post(line) {
  self.postMessage(line);
}

function messageOf(error) {
  if (error && typeof error.message === "string") return error.message;
  return String(error);
}

function ask(line) {
  const id = nextAsk++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    post({ ...line, id });
  });
}

function contextFor(frame) {
  return {
    frame,
    key(name) {
      return ask({ type: "key", frame, name: String(name) });
    },
    push(data) {
      post({ type: "push", frame, data: String(data) });
    },
    log(...parts) {
      post({ type: "log", frame, line: parts.map((p) => (typeof p === "string" ? p : JSON.stringify(p))).join(" ") });
    },
  };
}

// The engine's own encoder: building the text a character at a time cost a
// 4 KiB answer more than its handler, and even btoa over chunks of
// character codes costs thirty times the typed array's own encoder.
const nativeBase64 = typeof Uint8Array.prototype.toBase64 === "function";
function toBase64(bytes) {
  if (nativeBase64) return bytes.toBase64();
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

function fromBase64(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

async function answer(line) {
  const ctx = contextFor(line.frame);
  const path = typeof line.path === "string" ? line.path : "/";
  if (line.method === "CARD") {
    const card = typeof backend.card === "function" ? await backend.card(path, ctx) : null;
    return { status: 200, ctype: "application/json", body: toBase64(new TextEncoder().encode(JSON.stringify(card ?? null))) };
  }
  if (typeof backend.fetch !== "function") return { status: 404, ctype: "text/plain; charset=utf-8", body: "" };
  const init = { method: line.method, headers: { "x-tarnwick-peer": JSON.stringify(line.peer ?? {}) } };
  if (typeof line.body === "string" && line.method !== "GET" && line.method !== "HEAD") init.body = fromBase64(line.body);
  const request = new Request("http://frame.localhost" + (path.startsWith("/") ? path : "/" + path), init);
  request.peer = line.peer ?? {};
  const response = await backend.fetch(request, ctx);
  if (!(response instanceof Response)) throw new Error("the frame's fetch gave no Response");
  const bytes = new Uint8Array(await response.arrayBuffer());
  return {
    status: response.status,
    ctype: response.headers.get("content-type") ?? "text/plain; charset=utf-8",
    body: toBase64(bytes),
  };
}

async function hook(name, frame) {
  const fn = backend && backend[name];
  if (typeof fn !== "function") return;
  try {
    await fn(contextFor(frame));
  } catch (error) {
    post({ type: "error", message: messageOf(error) });
  }
}

self.onmessage = async (event) => {
  const line = event.data;
  switch (line.type) {
    case "load":
      code = line.code;
      try {
        const module = await import(line.entry);
        backend = module.default ?? module;
        post({ type: "started" });
      } catch (error) {
        post({ type: "error", message: messageOf(error) });
      }
      settleLoad();
      return;
    case "instance":
      await loaded;
      await hook(line.on ? "start" : "stop", line.frame);
      return;
    case "request":
      await loaded;
      try {
        post({ type: "response", id: line.id, ...(await answer(line)) });
      } catch (error) {
        post({ type: "error", id: line.id, message: messageOf(error) });
      }
      return;
    case "kv_reply": {
      const waiting = pending.get(line.id);
      if (!waiting) return;
      pending.delete(line.id);
      if (line.ok) waiting.resolve(line.result);
      else waiting.reject(new Error(typeof line.error === "string" ? line.error : "refused"));
      return;
    }
  }
};

self.addEventListener("unhandledrejection", (event) => {
  event.preventDefault();
  post({ type: "error", message: messageOf(event.reason) });
});
