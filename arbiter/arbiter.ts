// The frame arbiter: runs the server half of every tandem frame as one
// module worker per code folder, and carries lines between the daemon
// (one JSON object per line, over the Unix socket whose path is this
// script's argument) and the workers. Not over the standard streams: every
// worker shares those, unguarded, so frame code could read the daemon's
// lines there. No worker is granted the socket's path, and the daemon
// removes it as soon as this script has connected.
//
// Each worker is confined to what its frame was granted: it reads its own
// folder, its served root and the worker core only, reaches only the hosts
// its manifest names, and may not write, read the environment, run
// programs, load native code, ask the system or import from the network.
// Everything else a worker wants (named keys, rows, files, pushes, logs) it
// asks of the daemon through this script, which stamps the worker's own
// code folder on the line so that a worker can act only for its own frame.

type Line = Record<string, unknown>;

interface Ask {
  worker: Worker;
  local: unknown; // the id the worker gave the ask
}

const encoder = new TextEncoder();
let writing: Promise<void> = Promise.resolve();

const channelPath = Deno.args[0];
if (!channelPath) {
  console.error("the arbiter is started by the daemon, with its channel's path");
  Deno.exit(2);
}
const channel = await Deno.connect({ transport: "unix", path: channelPath });

let skey = "";
let coreUrl = "";
let corePath = "";
const workers = new Map<string, Worker>(); // code folder -> its worker
const starting = new Map<Worker, unknown>(); // worker -> id of its start line
const asks = new Map<number, Ask>(); // our id of a worker's ask -> who asked
let nextAsk = 1;
// The daemon's id of each request handed to a worker -> that worker: only
// the worker that was asked may answer, so a frame cannot complete another
// frame's call by naming its id.
const owed = new Map<number, Worker>();
// How every request line of the daemon ends once the hello has given us
// the key; set by the hello.
let requestTail = "";

// Writes one line, stamped with the channel key; `type` and `id` come
// right after it, so the daemon can tell whose answer an over-long line was.
function send(line: Line): void {
  const { type, id, ...rest } = line;
  queued.push(JSON.stringify({ skey, type, id, ...rest }) + "\n");
  if (queued.length === 1) writing = writing.then(flush);
}

// Lines sent while a write is under way go out together in the next one.
// The channel is used through plain reads and writes: its stream wrappers
// cost more per line than the line's own work.
let queued: string[] = [];
async function flush(): Promise<void> {
  const batch = queued.join("");
  queued = [];
  try {
    const bytes = encoder.encode(batch);
    for (let at = 0; at < bytes.length;) at += await channel.write(bytes.subarray(at));
  } catch {
    // the daemon has gone
  }
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function message(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (error instanceof ErrorEvent) return error.message || "the worker failed";
  return String(error);
}

function stopWorker(code: string): void {
  const worker = workers.get(code);
  if (!worker) return;
  worker.terminate();
  workers.delete(code);
  starting.delete(worker);
  for (const [id, ask] of asks) if (ask.worker === worker) asks.delete(id);
  for (const [id, by] of owed) if (by === worker) owed.delete(id);
}

// An answer of the worker that was asked, or nothing; the id is then no
// longer owed.
function owedBy(worker: Worker, id: unknown): boolean {
  if (typeof id !== "number" || owed.get(id) !== worker) return false;
  owed.delete(id);
  return true;
}

// A response line built from its parts here, without the object spread
// and stringify of `send`: text fields go through JSON.stringify, so no
// field of a worker's message can add keys of its own to the line.
function sendResponse(line: Line): boolean {
  const { id, status, ctype, body } = line;
  if (!Number.isSafeInteger(status) || typeof ctype !== "string" || typeof body !== "string") return false;
  const keys = Object.keys(line);
  if (keys.length !== 5) return false;
  queued.push(
    '{"skey":"' + skey + '","type":"response","id":' + id + ',"status":' + status + ',"ctype":' +
      JSON.stringify(ctype) + ',"body":' + JSON.stringify(body) + "}\n",
  );
  if (queued.length === 1) writing = writing.then(flush);
  return true;
}

function fromWorker(code: string, worker: Worker, line: Line): void {
  const type = text(line.type);
  if (type === "started" || (type === "error" && starting.has(worker) && line.id === undefined)) {
    const id = starting.get(worker);
    starting.delete(worker);
    if (id !== undefined) send({ ...line, type, id });
    else if (type === "error") send({ type, code, message: text(line.message) });
    return;
  }
  switch (type) {
    case "response":
    case "error":
      if (line.id === undefined) send({ type: "error", code, message: text(line.message) || "arbiter error" });
      else if (owedBy(worker, line.id) && !(type === "response" && sendResponse(line))) send({ ...line, type });
      return;
    case "kv":
    case "file":
    case "key": {
      const id = nextAsk++;
      asks.set(id, { worker, local: line.id });
      send({ ...line, type, id, code });
      return;
    }
    case "push":
    case "log":
      send({ ...line, type, code });
      return;
  }
}

function start(line: Line): void {
  const code = text(line.code);
  stopWorker(code);
  const net = Array.isArray(line.net) ? line.net.filter((h) => typeof h === "string") : [];
  const read = [text(line.dir), text(line.root), corePath].filter((p) => p !== "");
  let worker: Worker;
  try {
    worker = new Worker(coreUrl, {
      type: "module",
      name: code,
      deno: {
        permissions: {
          read,
          net: net.length > 0 ? net : false,
          write: false,
          env: false,
          run: false,
          ffi: false,
          sys: false,
          import: false,
        },
      },
    } as WorkerOptions);
  } catch (error) {
    send({ type: "error", id: line.id, message: message(error) });
    return;
  }
  workers.set(code, worker);
  starting.set(worker, line.id);
  // The core posts the answers of one turn together; a frame's code can
  // post anything, so whatever is no object is dropped.
  worker.onmessage = (event: MessageEvent) => {
    const data = event.data;
    for (const one of Array.isArray(data) ? data : [data])
      if (typeof one === "object" && one !== null && !Array.isArray(one)) fromWorker(code, worker, one as Line);
  };
  worker.onerror = (event: ErrorEvent) => {
    event.preventDefault();
    fromWorker(code, worker, { type: "error", message: message(event) });
  };
  worker.postMessage({ type: "load", entry: text(line.entry), code, root: text(line.root) });
}

// Lines for one worker read from one chunk of input, posted together.
const toWorkers = new Map<Worker, string[]>();

function postBatches(): void {
  for (const [worker, lines] of toWorkers) worker.postMessage(lines.length === 1 ? lines[0] : lines);
  toWorkers.clear();
}

// Routes a request line of the daemon's own form without parsing it: the
// worker parses it. The form is `{"body":"…","code":"…","frame":"…","id":N,`
// (body only with one) up to the tail with our key and type "request";
// those two close the line, so they are its own keys. Any other form, or
// a text with escapes where it is read, takes the full parse.
function routeRequest(raw: string): boolean {
  if (requestTail === "" || raw.charCodeAt(0) !== 123 || !raw.endsWith(requestTail)) return false; // "{"
  let at = 1;
  if (raw.startsWith('"body":"', at)) {
    const close = raw.indexOf('"', at + 8);
    if (close < 0 || raw.charCodeAt(close + 1) !== 44) return false; // ","
    at = close + 2;
  }
  if (!raw.startsWith('"code":"', at)) return false;
  const codeEnd = raw.indexOf('"', at + 8);
  if (codeEnd < 0) return false;
  const code = raw.slice(at + 8, codeEnd);
  if (!raw.startsWith(',"frame":"', codeEnd + 1)) return false;
  const frameEnd = raw.indexOf('"', codeEnd + 11);
  if (frameEnd < 0 || !raw.startsWith(',"id":', frameEnd + 1)) return false;
  let end = frameEnd + 7;
  let id = 0;
  for (let c = raw.charCodeAt(end); c >= 48 && c <= 57; c = raw.charCodeAt(++end)) id = id * 10 + (c - 48);
  if (end === frameEnd + 7 || raw.charCodeAt(end) !== 44 || !Number.isSafeInteger(id)) return false;
  if (raw.slice(at, frameEnd).includes("\\")) return false;
  const worker = workers.get(code);
  if (!worker) return false;
  owed.set(id, worker);
  // The channel's key stays here: frame code that learnt it could write
  // lines the daemon would take for ours.
  const told = raw.slice(0, raw.length - requestTail.length) + ',"type":"request"}';
  const batch = toWorkers.get(worker);
  if (batch) batch.push(told);
  else toWorkers.set(worker, [told]);
  return true;
}

// A line as a worker is told it: without the channel's key.
function withoutKey(line: Line): Line {
  const { skey: _, ...told } = line;
  return told;
}

function handle(raw: string): void {
  if (routeRequest(raw)) return;
  // Whatever else a worker is told comes after the requests read before it.
  postBatches();
  let line: Line;
  try {
    const parsed = JSON.parse(raw);
    if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return;
    line = parsed;
  } catch {
    return;
  }
  if (line.type === "hello" && skey === "") {
    skey = text(line.skey);
    coreUrl = text(line.core_url);
    corePath = text(line.core_path);
    requestTail = ',"skey":' + JSON.stringify(skey) + ',"type":"request"}';
    return;
  }
  // A line from anyone but the daemon that started us is not ours.
  if (skey === "" || line.skey !== skey) return;
  switch (line.type) {
    case "start":
      start(line);
      return;
    case "instance":
    case "request": {
      const worker = workers.get(text(line.code));
      const asked = line.type === "request" || typeof line.id === "number";
      if (worker && typeof line.id === "number") owed.set(line.id, worker);
      if (worker) worker.postMessage(withoutKey(line));
      else if (asked) send({ type: "error", id: line.id, message: "no worker runs " + text(line.code) });
      return;
    }
    case "kv_reply": {
      const ask = typeof line.id === "number" ? asks.get(line.id) : undefined;
      if (!ask) return;
      asks.delete(line.id as number);
      ask.worker.postMessage({ ...withoutKey(line), id: ask.local });
      return;
    }
    case "stop":
      stopWorker(text(line.code));
      return;
    case "shutdown":
      for (const code of [...workers.keys()]) stopWorker(code);
      Deno.exit(0);
  }
}

const decoder = new TextDecoder();
let pending = "";
const chunk = new Uint8Array(65536);
for (;;) {
  let got: number | null;
  try {
    got = await channel.read(chunk);
  } catch {
    break; // the daemon has gone
  }
  if (got === null) break;
  pending += decoder.decode(chunk.subarray(0, got), { stream: true });
  let nl: number;
  while ((nl = pending.indexOf("\n")) >= 0) {
    const raw = pending.slice(0, nl).replace(/\r$/, "");
    pending = pending.slice(nl + 1);
    handle(raw);
  }
  postBatches();
}
// The daemon has gone: so do we, and every worker with us.
await writing;
Deno.exit(0);
