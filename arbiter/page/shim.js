// The worker's floor on the hosted arbiter page: loaded before any frame
// module, it gives frame code the few calls of Deno's file surface that the
// worker core needs and a gated `fetch`, and carries each call through the
// page to the daemon (`POST /fs`, `POST /net`) with this worker's token.
// The token stays in this module's scope, out of frame code's reach.

const address = new URL(import.meta.url);
const token = address.searchParams.get("token") ?? "";
const allowed = (address.searchParams.get("net") ?? "").split(",").filter((host) => host !== "");

const waiting = new Map(); // our id of a host call -> its resolvers
let nextCall = 1;

self.addEventListener("message", (event) => {
  const data = event.data;
  if (typeof data !== "object" || data === null || data.type !== "host_reply") return;
  const call = waiting.get(data.id);
  if (!call) return;
  waiting.delete(data.id);
  event.stopImmediatePropagation();
  call(data.r);
});

function hostCall(route, payload) {
  const id = nextCall++;
  return new Promise((resolve) => {
    waiting.set(id, resolve);
    self.postMessage({ type: "host", id, route, payload: { token, ...payload } });
  });
}

function failure(text) {
  const error = new Error(text);
  if (text.startsWith("NotCapable")) error.name = "NotCapable";
  return error;
}

async function answered(route, payload) {
  const r = await hostCall(route, payload);
  if (typeof r !== "object" || r === null) throw failure("host: no answer");
  if (typeof r.error === "string") throw failure(r.error);
  return r;
}

function pathOf(path) {
  if (path instanceof URL) return decodeURIComponent(path.pathname);
  if (typeof path === "object" && path !== null && typeof path.href === "string")
    return decodeURIComponent(new URL(path.href).pathname);
  return String(path);
}

function toBase64(bytes) {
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

function bytesOf(body) {
  if (typeof body === "string") return new TextEncoder().encode(body);
  if (body instanceof ArrayBuffer) return new Uint8Array(body);
  if (ArrayBuffer.isView(body)) return new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
  return new TextEncoder().encode(String(body));
}

self.Deno = Object.freeze({
  async readFile(path) {
    const r = await answered("/fs", { op: "readFile", path: pathOf(path) });
    return fromBase64(typeof r.b64 === "string" ? r.b64 : "");
  },
  async writeFile(path, data) {
    await answered("/fs", { op: "writeFile", path: pathOf(path), dataB64: toBase64(bytesOf(data ?? "")) });
  },
  async mkdir(path) {
    await answered("/fs", { op: "mkdir", path: pathOf(path) });
  },
  exit() {
    // a worker does not end the page
  },
});

self.fetch = async function fetch(input, options = {}) {
  const text = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
  const url = new URL(text);
  if (!allowed.includes("*") && !allowed.includes(url.hostname) && !allowed.includes(url.host))
    throw failure('NotCapable: Requires net access to "' + url.host + '"');
  const payload = {
    url: url.href,
    method: typeof options.method === "string" ? options.method : "GET",
    headers: options.headers && typeof options.headers === "object" ? Object.fromEntries(new Headers(options.headers)) : {},
  };
  if (options.body !== undefined && options.body !== null) payload.bodyB64 = toBase64(bytesOf(options.body));
  const r = await answered("/net", payload);
  const status = typeof r.status === "number" ? r.status : 200;
  const body = [101, 204, 205, 304].includes(status) ? null : fromBase64(typeof r.bodyB64 === "string" ? r.bodyB64 : "");
  return new Response(body, { status, headers: r.headers ?? {} });
};

// The ways around the gate above: a connection of frame code's own (the
// policy keeps those to this origin, where the channel to the daemon is)
// and a nested worker, which would start without this floor.
for (const name of ["XMLHttpRequest", "WebSocket", "WebTransport", "EventSource", "Worker", "SharedWorker"]) {
  try {
    delete self[name];
  } catch {
    // not there in this browser
  }
}
