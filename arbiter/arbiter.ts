// The frame arbiter: runs the server half of every tandem frame as one
// module worker per code folder, and carries lines between the daemon
// (standard input and output, one JSON object per line) and the workers.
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

let skey = "";
let coreUrl = "";
let corePath = "";
const workers = new Map<string, Worker>(); // code folder -> its worker
const starting = new Map<Worker, unknown>(); // worker -> id of its start line
const asks = new Map<number, Ask>(); // our id of a worker's ask -> who asked
let nextAsk = 1;

// Writes one line, stamped with the channel key; `type` and `id` come
// right after it, so the daemon can tell whose answer an over-long line was.
function send(line: Line): void {
  const { type, id, ...rest } = line;
  queued.push(JSON.stringify({ skey, type, id, ...rest }) + "\n");
  if (queued.length === 1) writing = writing.then(flush);
}

// Lines sent while a write is under way go out together in the next one.
// Both standard streams are used through plain reads and writes: their
// stream wrappers cost more per line than the line's own work.
let queued: string[] = [];
async function flush(): Promise<void> {
  const batch = queued.join("");
  queued = [];
  try {
    const bytes = encoder.encode(batch);
    for (let at = 0; at < bytes.length;) at += await Deno.stdout.write(bytes.subarray(at));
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
      else send({ ...line, type });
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
  worker.onmessage = (event: MessageEvent) => fromWorker(code, worker, event.data as Line);
  worker.onerror = (event: ErrorEvent) => {
    event.preventDefault();
    fromWorker(code, worker, { type: "error", message: message(event) });
  };
  worker.postMessage({ type: "load", entry: text(line.entry), code, root: text(line.root) });
}

function handle(raw: string): void {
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
      if (worker) worker.postMessage(line);
      else if (line.type === "request") send({ type: "error", id: line.id, message: "no worker runs " + text(line.code) });
      return;
    }
    case "kv_reply": {
      const ask = typeof line.id === "number" ? asks.get(line.id) : undefined;
      if (!ask) return;
      asks.delete(line.id as number);
      ask.worker.postMessage({ ...line, id: ask.local });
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
  const got = await Deno.stdin.read(chunk);
  if (got === null) break;
  pending += decoder.decode(chunk.subarray(0, got), { stream: true });
  let nl: number;
  while ((nl = pending.indexOf("\n")) >= 0) {
    const raw = pending.slice(0, nl).replace(/\r$/, "");
    pending = pending.slice(nl + 1);
    handle(raw);
  }
}
// The daemon has gone: so do we, and every worker with us.
await writing;
Deno.exit(0);
