// A door as this browser asks it: one request, one reply, over a way it is
// handed. The way is a pinned WebTransport session (each request on a
// bidirectional stream of its own, sending side ended, the reply read to
// the stream's end) or an envelope function (line and body in, the reply's
// bytes out). Nothing here dials, signs or seals: the caller brings the
// session, the link proof and the sign-in words. Usable from a page or a
// worker; it never touches the document, so whatever a door sends comes
// back as data (names as text), never as markup.
//
// Every reply is read against a bound, as the daemon's own peer transport
// reads it: a head line past its room, a body past its reply's bound, a
// watch line past its own are refused and the stream is cancelled, not
// read on.

export const k_max_head = 1024;
export const k_part_size = 4 * 1024 * 1024;
export const k_max_part_reply = k_part_size + k_max_head;
export const k_max_reply = 64 * 1024 * 1024 + k_max_head;
// One watch line is one operation, whose value is at most 64 KiB; written as
// JSON with every byte escaped it stays well inside this.
export const k_max_watch_line = 1024 * 1024;
// The door reads no more than this of a request (8 MiB and 4 KiB).
export const k_max_request = 8 * 1024 * 1024 + 4096;

const k_watch_type = 'application/x-ndjson';
const k_gzip_mark = '; z=gzip';
const k_line_prefix = 'tarnwick.line/';

// Unicode White_Space, as the door splits a line at it.
const k_white = '\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000';
const k_has_white = new RegExp(`[${k_white}]`, 'u');
const k_named = /^[sfd]:/;

const encoder = new TextEncoder();

// A refusal, in the words the caller shows. `status` is the door's, when
// the door itself refused.
export class DoorError extends Error {
  constructor(message, status = 0) {
    super(message);
    this.name = 'DoorError';
    this.status = status;
  }
}

function tooLong(limit) {
  return new DoorError(`the door's answer is longer than ${limit} bytes`);
}

// ---- request lines ----

// A word that carries a path or free text: every byte of its UTF-8 other
// than letters, digits and - . _ ~ / as %XX (a "+" is a character).
export function encodeWord(text) {
  let out = '';
  for (const b of encoder.encode(text)) {
    const c = String.fromCharCode(b);
    if (/[A-Za-z0-9\-._~/]/.test(c)) out += c;
    else out += '%' + b.toString(16).toUpperCase().padStart(2, '0');
  }
  return out;
}

// The reverse; null for a bad escape or bytes that are not UTF-8.
export function decodeWord(word) {
  if (!word.includes('%')) return word;
  const bytes = [];
  for (let i = 0; i < word.length; ++i) {
    if (word[i] !== '%') {
      bytes.push(...encoder.encode(word[i]));
      continue;
    }
    const hex = word.slice(i + 1, i + 3);
    if (!/^[0-9A-Fa-f]{2}$/.test(hex)) return null;
    bytes.push(parseInt(hex, 16));
    i += 2;
  }
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(new Uint8Array(bytes));
  } catch {
    return null;
  }
}

// The request line: the verb, its words, then the named words the door
// takes out by name (`s:` the session token, `f:` the frame session), and
// the `a:` prefix when the request is for another space on the same door.
// A word that would change the line's shape (empty, holding white space,
// or one the door would take by name) is refused before anything is sent.
export function requestLine(verb, words = [], { s, f, a } = {}) {
  if (!verb || k_has_white.test(verb)) throw new DoorError(`not a verb: ${JSON.stringify(verb)}`);
  const all = [verb];
  for (const word of words) {
    const text = String(word);
    if (!text || k_has_white.test(text)) throw new DoorError(`not one word: ${JSON.stringify(text)}`);
    if (k_named.test(text)) throw new DoorError(`a word the door would take by name: ${JSON.stringify(text)}`);
    all.push(text);
  }
  for (const [name, value] of [['s', s], ['f', f]]) {
    if (value === undefined || value === null) continue;
    if (k_has_white.test(value)) throw new DoorError(`not one word: ${JSON.stringify(value)}`);
    all.push(`${name}:${value}`);
  }
  let line = all.join(' ');
  if (a !== undefined && a !== null) {
    if (!a || k_has_white.test(a)) throw new DoorError(`not an address: ${JSON.stringify(a)}`);
    line = `a:${a} ${line}`;
  }
  return line;
}

// The bytes of a request: line, newline, body.
export function requestBytes(line, body) {
  const head = encoder.encode(line + '\n');
  const rest = body === undefined || body === null ? new Uint8Array(0)
    : typeof body === 'string' ? encoder.encode(body) : new Uint8Array(body);
  if (head.length + rest.length > k_max_request) throw new DoorError('too large');
  const out = new Uint8Array(head.length + rest.length);
  out.set(head, 0);
  out.set(rest, head.length);
  return out;
}

// The bound of the reply to a line: a file part ("GET /files/…?…len=…")
// or anything else.
export function replyLimit(line) {
  if (!line.startsWith('GET /files/')) return k_max_reply;
  const blank = line.indexOf(' ', 4);
  const target = line.slice(4, blank < 0 ? undefined : blank);
  const query = target.indexOf('?');
  if (query < 0) return k_max_reply;
  return target.slice(query + 1).split('&').some(p => p.startsWith('len=')) ? k_max_part_reply : k_max_reply;
}

// ---- replies ----

// A head line "<status> <length> <content type>": a status of three
// digits, a length in decimal (-1 for a watch), a type of visible text.
export function parseHead(text) {
  const first = text.indexOf(' ');
  const second = first < 0 ? -1 : text.indexOf(' ', first + 1);
  if (second < 0) throw new DoorError('the door answered with a bad head line');
  const status = text.slice(0, first);
  const length = text.slice(first + 1, second);
  let type = text.slice(second + 1);
  if (!/^[1-5][0-9][0-9]$/.test(status) || !/^(-1|0|[1-9][0-9]{0,15})$/.test(length) ||
      !/^[\x20-\x7e]+$/.test(type))
    throw new DoorError('the door answered with a bad head line');
  const watch = length === '-1';
  if (watch && (status !== '200' || type !== k_watch_type))
    throw new DoorError('the door answered with a bad head line');
  const gzip = type.endsWith(k_gzip_mark);
  if (gzip) type = type.slice(0, -k_gzip_mark.length);
  return { status: Number(status), length: watch ? -1 : Number(length), type, gzip, watch };
}

function joined(pieces, size) {
  const out = new Uint8Array(size);
  let at = 0;
  for (const p of pieces) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

// Reads a stream piece by piece until a newline, keeping at most `limit`
// bytes; the head and whatever came after it.
async function readHead(reader) {
  const pieces = [];
  let size = 0;
  for (;;) {
    const { value, done } = await reader.read();
    if (done) throw new DoorError('the door answered nothing');
    const piece = value instanceof Uint8Array ? value : new Uint8Array(value);
    const newline = piece.indexOf(0x0a);
    if (newline >= 0) {
      if (size + newline > k_max_head) throw tooLong(k_max_head);
      pieces.push(piece.subarray(0, newline));
      const head = new TextDecoder().decode(joined(pieces, size + newline));
      return { head, rest: piece.subarray(newline + 1) };
    }
    size += piece.length;
    if (size > k_max_head) throw tooLong(k_max_head);
    pieces.push(piece);
  }
}

// Reads to the stream's end, refusing at the first byte past `limit`.
async function readBody(reader, first, limit, over = () => tooLong(limit)) {
  const pieces = [first];
  let size = first.length;
  if (size > limit) throw over();
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return joined(pieces, size);
    size += value.length;
    if (size > limit) throw over();
    pieces.push(value instanceof Uint8Array ? value : new Uint8Array(value));
  }
}

const moreThanSaid = () => new DoorError('the door sent more than its head line said');

async function gunzip(bytes, limit) {
  const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream('gzip'));
  const reader = stream.getReader();
  try {
    return await readBody(reader, new Uint8Array(0), limit);
  } catch (e) {
    await reader.cancel().catch(() => {});
    if (e instanceof DoorError) throw e;
    throw new DoorError('the door sent a compressed answer that does not open');
  }
}

// A reply read whole: status, type (without its compression mark), the
// body's bytes (undone when it came compressed), and whether it came as
// long as its head said (a file the door could not read to its end comes
// short).
export class Reply {
  constructor(status, type, body, whole, compressed) {
    this.status = status;
    this.type = type;
    this.body = body;
    this.whole = whole;
    this.compressed = compressed;
  }
  get ok() { return this.status === 200; }
  text() { return new TextDecoder().decode(this.body); }
  json() {
    try {
      return JSON.parse(this.text());
    } catch {
      throw new DoorError('the door answered with something that is not JSON');
    }
  }
}

// Reads one reply from a stream's readable side, against the line's bound.
export async function readReply(readable, limit = k_max_reply) {
  const reader = readable.getReader();
  try {
    const { head, rest } = await readHead(reader);
    const h = parseHead(head);
    if (h.watch) throw new DoorError('the door answered a request with a watch');
    if (encoder.encode(head).length + 1 + h.length > limit) throw tooLong(limit);
    const body = await readBody(reader, rest, h.length, moreThanSaid);
    const whole = body.length === h.length;
    return new Reply(h.status, h.type, h.gzip ? await gunzip(body, limit) : body, whole, h.gzip);
  } catch (e) {
    await reader.cancel().catch(() => {});
    throw e;
  } finally {
    reader.releaseLock();
  }
}

// A watch: operations as they come, one JSON line each. Iterate it with
// `for await`; `stop()` ends it. The iteration throws when a line runs past
// its bound or is not one JSON object, and the stream is cancelled.
export class Watch {
  constructor(reader, rest) {
    this.reader = reader;
    this.pending = [rest];
    this.size = rest.length;
    this.stopped = false;
  }

  // The next operation, or null once the door ended the watch.
  async next() {
    for (;;) {
      const line = this.#line();
      if (line !== undefined) return line;
      const { value, done } = await this.reader.read();
      if (done) {
        if (this.size > 0) throw this.#failNow(new DoorError('the watch ended inside a line'));
        return null;
      }
      this.pending.push(value instanceof Uint8Array ? value : new Uint8Array(value));
      this.size += value.length;
    }
  }

  #line() {
    const all = joined(this.pending, this.size);
    const newline = all.indexOf(0x0a);
    if (newline < 0) {
      this.pending = [all];
      if (this.size > k_max_watch_line) throw this.#failNow(tooLong(k_max_watch_line));
      return undefined;
    }
    if (newline > k_max_watch_line) throw this.#failNow(tooLong(k_max_watch_line));
    const rest = all.subarray(newline + 1);
    this.pending = [rest];
    this.size = rest.length;
    let op;
    try {
      op = JSON.parse(new TextDecoder().decode(all.subarray(0, newline)));
    } catch {
      throw this.#failNow(new DoorError('the door sent a watch line that is not JSON'));
    }
    if (op === null || typeof op !== 'object' || Array.isArray(op))
      throw this.#failNow(new DoorError('the door sent a watch line that is not JSON'));
    return op;
  }

  #failNow(error) {
    this.stop();
    return error;
  }

  stop() {
    if (this.stopped) return;
    this.stopped = true;
    this.reader.cancel().catch(() => {});
  }

  async *[Symbol.asyncIterator]() {
    try {
      for (;;) {
        const op = await this.next();
        if (op === null) return;
        yield op;
      }
    } finally {
      this.stop();
    }
  }
}

// ---- ways ----

// A pinned WebTransport session (already dialled) as a way: each request
// on a fresh bidirectional stream, the reply's readable side handed back.
export function streamWay(session) {
  return {
    async open(bytes) {
      const stream = await session.createBidirectionalStream();
      const writer = stream.writable.getWriter();
      await writer.write(bytes);
      await writer.close();
      return stream.readable;
    },
    close() {
      try {
        session.close({ closeCode: 0, reason: '' });
      } catch {}
    },
  };
}

// An envelope function as a way: `send(line, body)` answers the reply's
// bytes (opened), which are read as a stream would bring them.
export function envelopeWay(send) {
  return {
    async open(bytes) {
      const newline = bytes.indexOf(0x0a);
      const line = new TextDecoder().decode(bytes.subarray(0, newline));
      const answer = await send(line, bytes.subarray(newline + 1));
      const reply = answer instanceof Uint8Array ? answer : new Uint8Array(answer);
      return new Blob([reply]).stream();
    },
    close() {},
  };
}

// ---- the signed-in line ----

// Where a signed-in line is remembered: the tab's sessionStorage (so that a
// bearer token dies with the tab), or, in a worker, which has none, a map
// that lives as long as the worker.
const k_worker_lines = new Map();
const k_worker_store = {
  getItem: k => (k_worker_lines.has(k) ? k_worker_lines.get(k) : null),
  setItem: (k, v) => k_worker_lines.set(k, String(v)),
  removeItem: k => k_worker_lines.delete(k),
};
function defaultStore() {
  return typeof sessionStorage !== 'undefined' ? sessionStorage : k_worker_store;
}

// The key a line is kept under: the space, the identity signed in as, and
// the door (its certificate hash or envelope base).
export function lineKey(address, identity, door) {
  return k_line_prefix + [address, identity, door].map(encodeURIComponent).join('/');
}

// ---- the door ----

// One door of one space over one way. `door` names it (the certificate hash
// text, or the envelope base) for the remembered line; `identity` is who
// signs in here (empty for nobody).
export class Door {
  constructor(way, { address, door, identity = '', store = defaultStore() }) {
    this.way = way;
    this.address = address;
    this.door = door;
    this.identity = identity;
    this.store = store;
    this.token = store.getItem(lineKey(address, identity, door)) || null;
  }

  // One request; the reply read whole. `s:` carries the held line's token
  // unless `signed` is false.
  async ask(verb, words = [], { body, f, a, signed = true } = {}) {
    const line = requestLine(verb, words, { s: signed && this.token ? this.token : undefined, f, a });
    const readable = await this.way.open(requestBytes(line, body));
    return readReply(readable, replyLimit(line));
  }

  // A watch (KV.WATCH, HERE.WATCH): a Watch, or a DoorError with the door's
  // words when it answered with a reply instead.
  async watch(verb, words = [], { f, a, signed = true } = {}) {
    const line = requestLine(verb, words, { s: signed && this.token ? this.token : undefined, f, a });
    const readable = await this.way.open(requestBytes(line));
    const reader = readable.getReader();
    try {
      const { head, rest } = await readHead(reader);
      const h = parseHead(head);
      if (h.watch) return new Watch(reader, rest);
      if (encoder.encode(head).length + 1 + h.length > k_max_reply) throw tooLong(k_max_reply);
      const body = await readBody(reader, rest, h.length, moreThanSaid);
      const text = new TextDecoder().decode(h.gzip ? await gunzip(body, k_max_reply) : body);
      throw new DoorError(text || `the door answered ${h.status}`, h.status);
    } catch (e) {
      await reader.cancel().catch(() => {});
      throw e;
    }
  }

  // Proves the space's link on this connection: "HELLO o:<proof>".
  async prove(proof) {
    const reply = await this.ask('HELLO', [`o:${proof}`], { signed: false });
    if (!reply.ok) throw new DoorError(reply.text() || `the door answered ${reply.status}`, reply.status);
    return reply;
  }

  // Signs in with the words the caller signed ("<did> <nonce> <proof>
  // [<delegation>]") and holds the line: its token rides on every later
  // request and is remembered for this space, identity and door.
  async signIn(words) {
    const reply = await this.ask('HELLO', words, { signed: false });
    if (!reply.ok) throw new DoorError(reply.text() || `the door answered ${reply.status}`, reply.status);
    const answer = reply.json();
    if (typeof answer.token !== 'string' || !/^[A-Za-z0-9_-]{43}$/.test(answer.token))
      throw new DoorError('the door signed in without a token');
    this.token = answer.token;
    this.store.setItem(lineKey(this.address, this.identity, this.door), answer.token);
    return answer;
  }

  // Lets the held line go: a token the door no longer knows is forgotten.
  forget() {
    this.token = null;
    this.store.removeItem(lineKey(this.address, this.identity, this.door));
  }

  close() {
    this.way.close();
  }
}
