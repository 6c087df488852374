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
// `ctx.log(...)` writes a line of the instance's frame log; `ctx.peer` is
// who asks a request, `ctx.file(path)` answers a file of the served folder.
// Rows and files: `ctx.kv` (the session's own store), `ctx.table(name)` and
// `ctx.files` (the space's, under the manifest's data grant), `ctx.own`
// (the session's own tables and files), `ctx.shared` (the frames' shared
// tables and files), `ctx.store` (the frame's store) and `ctx.lead()`.
//
// The worker's bootstrap imports the frame module and hands its default
// export to `run`; the helpers below are exported for frame code to use.

let backend = null;
let code = "";
let root = ""; // the served folder, which the frame's file calls will read under
const pending = new Map(); // our id of an ask -> its resolvers
let nextAsk = 1;
// Settles once the module has loaded or failed to: the daemon queues the
// instance lines of a restarted worker right behind its start, and they
// must not run before the module they call into.
let settleLoad;
const loaded = new Promise((resolve) => (settleLoad = resolve));

// Under Deno the lines of one turn go to the arbiter in one message, which
// wakes its thread once for all of them; a page's worker posts each alone.
const batching = typeof Deno === "object";
let outbox = [];
function post(line) {
  if (!batching) return self.postMessage(line);
  outbox.push(line);
  if (outbox.length === 1) queueMicrotask(flushOutbox);
}

function flushOutbox() {
  const lines = outbox;
  outbox = [];
  self.postMessage(lines.length === 1 ? lines[0] : lines);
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

// A table path as its keys carry it: "%" and "/" escaped, so that the
// whole path is one segment of the key.
function escapedPath(path) {
  return path.replaceAll("%", "%25").replaceAll("/", "%2F");
}

function valueText(value) {
  if (value === undefined || value === null) return undefined;
  return typeof value === "string" ? value : JSON.stringify(value);
}

// Key-value calls on the store whose keys begin with `prefix`; each answer
// is the daemon's operation ({key, value, writer, hlc, seq}) with the full
// key, null, a list of them, or a query's {rows, total}.
function kvOn(frame, prefix) {
  const kv = (op, key, value, proof) =>
    ask({ type: "kv", frame, op, key: prefix + String(key ?? ""), value: valueText(value), proof });
  return {
    get: (key) => kv("get", key),
    put: (key, value) => kv("put", key, value ?? ""),
    del: (key) => kv("del", key),
    list: (keyPrefix = "") => kv("list", keyPrefix),
    add: (key, amount = 1) => kv("add", key, String(amount)),
    query: (query = {}) => kv("query", "", query),
    // A row of a signed table, with its author's proof {by, at, sig, dlg}.
    upsert: (row, proof) => kv("put", row && row.id, row && row.value, proof),
  };
}

function tableOn(frame, keyPrefix, path) {
  return kvOn(frame, keyPrefix + "t/" + escapedPath(path) + "/");
}

function fileCalls(frame, base, own) {
  const file = (op, path, body) => {
    const line = { type: "file", frame, op, path: base + String(path ?? "").replace(/^\/+/, "") };
    if (body !== undefined) line.body = body;
    if (own) line.own = true;
    return ask(line);
  };
  return {
    // The file's bytes, or null when there is no such file.
    async read(path) {
      const got = await file("read", path);
      return got && typeof got.b64 === "string" ? fromBase64(got.b64) : null;
    },
    async readText(path) {
      const got = await file("read", path);
      return got && typeof got.b64 === "string" ? new TextDecoder().decode(fromBase64(got.b64)) : null;
    },
    write(path, data) {
      const bytes = typeof data === "string" ? new TextEncoder().encode(data) : new Uint8Array(data);
      return file("write", path, toBase64(bytes));
    },
    list: (path = "") => file("list", path),
    remove: (path) => file("remove", path),
  };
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
      log(frame, ...parts);
    },
    // The session's own store, and the space's tables and files as far as
    // the manifest's data grant reaches.
    kv: kvOn(frame, ""),
    table: (name) => tableOn(frame, "", tableName(name)),
    files: fileCalls(frame, "", false),
    // The session's own tables and files, which no page or other frame reaches.
    own: {
      table: (name) => tableOn(frame, "", tablePath(name).path),
      files: fileCalls(frame, "", true),
    },
    // The frames' shared tables and files of the space, open to every frame.
    shared: {
      table: (name) => tableOn(frame, "", tablePath({ name, shared: true }).path),
      files: fileCalls(frame, FRAME_DATA + "/", false),
    },
    // The frame's own store, shared by its sessions on this device.
    store: Object.assign(kvOn(frame, "d/"), { table: (name) => tableOn(frame, "d/", tableName(name)) }),
    // Whether this device does the session's run-once work now.
    lead: () => ask({ type: "kv", frame, op: "lead" }),
  };
}

// Gives the frame's backend (an object with `fetch` and optional `start`,
// `stop` and `card`) its context: from here on the worker's request and
// instance lines reach it. `options.root` is the folder the frame serves.
export function run(frameBackend, options) {
  if (typeof frameBackend !== "object" || frameBackend === null) throw new Error("the frame module exports no backend");
  backend = frameBackend;
  root = options && typeof options.root === "string" ? options.root : "";
  post({ type: "started" });
  settleLoad(); // a hosted page's boot module calls this itself, with no "load" line
}

// Writes one line of an instance's frame log; parts that are not text are
// written as JSON.
export function log(frame, ...parts) {
  post({ type: "log", frame, line: parts.map((p) => (typeof p === "string" ? p : JSON.stringify(p))).join(" ") });
}

// The request's body as JSON, or an error that says it is not.
export async function parseJsonBody(request) {
  const text = await request.text();
  try {
    return JSON.parse(text);
  } catch {
    throw new Error("the request body is not JSON");
  }
}

// Text without control characters (line breaks and tabs included), at most
// `max` characters long; anything but text gives "".
export function sanitizeText(value, max = 1000) {
  if (typeof value !== "string") return "";
  const kept = Array.from(value.replace(/[\u0000-\u001f\u007f-\u009f]/g, ""));
  return kept.slice(0, Math.max(0, max)).join("");
}

// A safe integer, from a number or from text of decimal digits with an
// optional sign; null for anything else.
export function toIntOrNull(value) {
  if (typeof value === "number") return Number.isSafeInteger(value) ? value : null;
  if (typeof value !== "string" || !/^[+-]?[0-9]+$/.test(value)) return null;
  const n = Number(value);
  return Number.isSafeInteger(n) ? n : null;
}

// The integer of `value` held within [min, max]; `fallback` when `value`
// is no integer.
export function clampInt(value, min, max, fallback = min) {
  const n = toIntOrNull(value);
  if (n === null) return fallback;
  return Math.min(Math.max(n, min), max);
}

// The extension of a path's last name, its dot included: "" for a name
// without one or one that only starts with a dot.
export function extname(path) {
  const name = String(path).slice(String(path).lastIndexOf("/") + 1);
  const dot = name.lastIndexOf(".");
  return dot <= 0 ? "" : name.slice(dot);
}

const contentTypes = {
  ".html": "text/html; charset=utf-8",
  ".htm": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".txt": "text/plain; charset=utf-8",
  ".md": "text/plain; charset=utf-8",
  ".csv": "text/plain; charset=utf-8",
  ".json": "application/json",
  ".wasm": "application/wasm",
  ".pdf": "application/pdf",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".jpg": "image/jpeg",
  ".jpeg": "image/jpeg",
  ".gif": "image/gif",
  ".webp": "image/webp",
  ".ico": "image/x-icon",
  ".woff": "font/woff",
  ".woff2": "font/woff2",
};

// The content type of a path by its extension, in any case.
export function contentType(path) {
  return contentTypes[extname(path).toLowerCase()] ?? "application/octet-stream";
}

// Where a frame's shared tables and files lie.
export const FRAME_DATA = "_fdata";

function tableName(name) {
  if (typeof name !== "string" || name === "") throw new Error("a table needs a name");
  return name;
}

// The frame's tables by name: `spec` maps each name to "session" (the
// session's own table) or "shared" (one table for every session of the
// frame). Each comes back as the table `tableKey` takes.
export function declareTables(spec) {
  const tables = {};
  for (const [name, kind] of Object.entries(spec ?? {})) {
    if (kind !== "session" && kind !== "shared") throw new Error("a table is \"session\" or \"shared\": " + name);
    tables[name] = tablePath(kind === "shared" ? { name, shared: true } : name);
  }
  return Object.freeze(tables);
}

// A table's path: a session's own table (given by its name, or as
// `{ name }`) is "_" + name, a shared one (`{ name, shared: true }`) lies
// under FRAME_DATA.
function tablePath(table) {
  if (typeof table === "object" && table !== null && typeof table.path === "string") return table;
  const shared = typeof table === "object" && table !== null && table.shared === true;
  const name = tableName(typeof table === "string" ? table : table?.name);
  if (shared) return Object.freeze({ name, shared, path: FRAME_DATA + "/" + name });
  if (name.includes("/")) throw new Error("a session's table name may not hold \"/\": " + name);
  return Object.freeze({ name, shared, path: "_" + name });
}

// The store key of a table's row: "d/t/", the table path with "%" and "/"
// escaped, "/" and the row id.
export function tableKey(table, id) {
  const path = tablePath(table).path.replaceAll("%", "%25").replaceAll("/", "%2F");
  return "d/t/" + path + "/" + String(id);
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

// A file of the folder the frame serves, as a response: "/" is its index
// page; a path with an empty, "." or ".." part, or that does not decode, is
// no file of it. Only where the worker may read its folder (Deno).
async function servedFile(path) {
  const missing = () => new Response("not found", { status: 404, headers: { "content-type": "text/plain; charset=utf-8" } });
  let decoded;
  try {
    decoded = decodeURIComponent(String(path ?? "/"));
  } catch {
    return missing();
  }
  const parts = decoded.replace(/^\/+/, "").split("/");
  if (parts.length === 1 && parts[0] === "") parts[0] = "index.html";
  if (parts.some((p) => p === "" || p === "." || p === ".." || p.includes("\\") || p.includes("\0"))) return missing();
  if (!root || typeof Deno !== "object") return missing();
  const name = parts.join("/");
  try {
    const bytes = await Deno.readFile(root.replace(/\/+$/, "") + "/" + name);
    return new Response(bytes, { headers: { "content-type": contentType(name) } });
  } catch {
    return missing();
  }
}

async function answer(line) {
  const ctx = contextFor(line.frame);
  // Who asks, as the door names them: user_id, user_name, role, is_owner, is_anon.
  ctx.peer = line.peer ?? {};
  ctx.file = servedFile;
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

// Runs a start or stop hook; its error's message, or none.
async function hook(name, frame) {
  const fn = backend && backend[name];
  if (typeof fn !== "function") return null;
  try {
    await fn(contextFor(frame));
    return null;
  } catch (error) {
    return messageOf(error);
  }
}

// The arbiter hands requests over as their raw lines, several at once when
// it read them together; each is parsed here, off the arbiter's own thread.
self.onmessage = (event) => {
  const data = event.data;
  if (Array.isArray(data)) for (const one of data) receive(one);
  else receive(data);
};

async function receive(message) {
  let line = message;
  if (typeof message === "string") {
    try {
      line = JSON.parse(message);
    } catch {
      return;
    }
  }
  if (typeof line !== "object" || line === null) return;
  switch (line.type) {
    case "load":
      code = line.code;
      try {
        const module = await import(line.entry);
        run(module.default ?? module, { root: line.root });
      } catch (error) {
        post({ type: "error", message: messageOf(error) });
      }
      settleLoad();
      return;
    case "instance": {
      await loaded;
      // Answered like a request when the line has an id: the daemon times
      // a hook as it times a request.
      const failed = await hook(line.on ? "start" : "stop", line.frame);
      if (line.id === undefined) {
        if (failed !== null) post({ type: "error", message: failed });
      } else if (failed !== null) post({ type: "error", id: line.id, message: failed });
      else post({ type: "response", id: line.id, status: 200, ctype: "text/plain", body: "" });
      return;
    }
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
}

self.addEventListener("unhandledrejection", (event) => {
  event.preventDefault();
  post({ type: "error", message: messageOf(event.reason) });
});
