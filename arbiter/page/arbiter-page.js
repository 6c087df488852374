// The frame arbiter as a browser page: the protocol of the spawned arbiter
// over a WebSocket to the daemon (`/ctl`) instead of standard input and
// output. Each code folder runs as one module worker, made from the boot
// module the daemon names in its start line; the worker's file and network
// calls go through this page to `/fs` and `/net` on its own origin.

let socket = null;
let skey = "";
const workers = new Map(); // code -> its worker's record
const asks = new Map(); // our id of a worker's kv, file or key ask -> { worker, local }
let nextAsk = 1;

function shortName(code) {
  const parts = String(code).split("/");
  return parts[parts.length - 1];
}

// Every message is one object whose first key is the channel key; fields
// without a value are left out. A send on a closed socket is dropped.
// A text holding the exit word ends the daemon's side of the channel, so
// only the page's own exit may hold it: frame code can put it in a field.
function send(fields) {
  const line = { skey };
  for (const [name, value] of Object.entries(fields)) if (value !== undefined) line[name] = value;
  const text = JSON.stringify(line);
  if (fields.type !== "___exit" && text.includes('"___exit"')) return;
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(text);
}

function note(text) {
  send({ type: "log", line: "page: " + text });
}

function text(value) {
  return typeof value === "string" ? value : "";
}

function stopWorker(code) {
  const record = workers.get(code);
  if (!record) return;
  record.worker.terminate();
  workers.delete(code);
  for (const [id, ask] of asks) if (ask.worker === record) asks.delete(id);
}

function stopAll() {
  for (const code of [...workers.keys()]) stopWorker(code);
}

function reasonOf(event) {
  let reason = (event && event.message) || "load failed";
  if (event && event.filename) reason += " (" + event.filename + ":" + event.lineno + ")";
  return reason;
}

async function hostCall(record, message) {
  let r;
  try {
    const route = message.route === "/fs" || message.route === "/net" ? message.route : "";
    if (route === "") throw new Error("no such route");
    const answer = await fetch(route, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(message.payload ?? {}),
    });
    r = await answer.json();
  } catch (error) {
    r = { error: "host: " + ((error && error.message) || String(error)) };
  }
  record.worker.postMessage({ type: "host_reply", id: message.id, r });
}

function fromWorker(record, message) {
  if (typeof message !== "object" || message === null || Array.isArray(message)) return;
  const code = record.code;
  switch (message.type) {
    case "ready":
    case "started": // the worker core says so once the frame's module has run
      if (!record.ready) note(shortName(code) + ": ready");
      record.ready = true;
      return;
    case "response":
      if (!record.asked.delete(message.id)) return;
      send({ type: "response", code, id: message.id, status: message.status, ctype: message.ctype, body: message.body });
      return;
    case "error":
      if (message.id === undefined) send({ type: "error", code, message: text(message.message) });
      else if (record.asked.delete(message.id)) send({ type: "error", code, id: message.id, message: text(message.message) });
      return;
    case "kv":
    case "file":
    case "key": {
      const id = nextAsk++;
      asks.set(id, { worker: record, local: message.id });
      const { frame } = message;
      if (message.type === "kv")
        send({ type: "kv", code, frame, id, op: message.op, key: message.key, value: message.value, proof: message.proof });
      else if (message.type === "file")
        send({ type: "file", code, frame, id, op: message.op, path: message.path, body: message.body, own: message.own === true ? true : undefined });
      else send({ type: "key", code, frame, id, name: message.name });
      return;
    }
    case "push":
      send({ type: "push", code, frame: message.frame, data: message.data });
      return;
    case "log":
      send({ type: "log", code, frame: message.frame, line: message.line });
      return;
    case "host":
      hostCall(record, message);
      return;
  }
}

function start(line) {
  const code = text(line.code);
  stopWorker(code);
  const boot = text(line.___bootUrl);
  let worker;
  try {
    worker = new Worker(boot, { type: "module", name: code });
  } catch (error) {
    send({ type: "error", code, id: line.id, message: "worker: " + ((error && error.message) || String(error)) });
    return;
  }
  const record = { code, worker, ready: false, broken: "", asked: new Set() };
  workers.set(code, record);
  worker.onmessage = (event) => {
    const data = event.data;
    for (const one of Array.isArray(data) ? data : [data]) fromWorker(record, one);
  };
  worker.onerror = (event) => {
    event.preventDefault();
    const reason = reasonOf(event);
    note(shortName(code) + ": " + reason);
    if (!record.ready) {
      record.broken = "this frame's code did not load: " + reason;
      for (const id of record.asked) send({ type: "error", code, id, message: record.broken });
      record.asked.clear();
    }
    send({ type: "error", code, message: "worker: " + reason });
  };
  note("start " + shortName(code) + ": worker made from " + boot);
  send({ type: "started", code, id: line.id });
}

function fromDaemon(raw) {
  let line;
  try {
    line = JSON.parse(raw);
  } catch {
    return;
  }
  if (typeof line !== "object" || line === null || Array.isArray(line)) return;
  if (skey === "") {
    if (line.type === "hello" && typeof line.skey === "string") {
      skey = line.skey;
      send({ type: "ready" });
    }
    return;
  }
  if (line.skey !== skey) return;
  switch (line.type) {
    case "start":
      start(line);
      return;
    case "stop":
      stopWorker(text(line.code));
      return;
    case "request": {
      const code = text(line.code);
      const record = workers.get(code);
      if (!record) return send({ type: "error", code, id: line.id, message: "frame is not running" });
      if (record.broken) return send({ type: "error", code, id: line.id, message: record.broken });
      record.asked.add(line.id);
      record.worker.postMessage({
        type: "request",
        id: line.id,
        frame: line.frame,
        method: line.method,
        path: line.path,
        body: line.body,
        peer: line.peer,
      });
      return;
    }
    case "instance": {
      const record = workers.get(text(line.code));
      const id = typeof line.id === "number" ? line.id : undefined;
      if (!record) {
        if (id !== undefined) send({ type: "error", id, message: "no worker runs " + text(line.code) });
        return;
      }
      if (id !== undefined) record.asked.add(id);
      record.worker.postMessage({ type: "instance", frame: line.frame, on: line.on === true, id });
      return;
    }
    case "kv_reply": {
      const ask = asks.get(line.id);
      if (!ask) return;
      asks.delete(line.id);
      ask.worker.worker.postMessage({ type: "kv_reply", id: ask.local, ok: line.ok, result: line.result, error: line.error });
      return;
    }
    case "shutdown":
      stopAll();
      send({ type: "___exit" });
      return;
  }
}

function connect() {
  skey = "";
  const ws = new WebSocket("ws://" + location.host + "/ctl");
  socket = ws;
  ws.onmessage = (event) => {
    if (typeof event.data === "string") fromDaemon(event.data);
  };
  ws.onerror = () => ws.close();
  ws.onclose = () => {
    if (socket === ws) socket = null;
    setTimeout(connect, 200);
  };
}

connect();
