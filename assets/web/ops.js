// What a frame asks for, answered from its space's door. The viewer calls
// `serveFrame` when it seats a frame: from then on the frame's framelib
// messages (see framelib.js) become door requests, and the answers go back
// to that frame's window alone. Nothing here touches the document: what
// a door sends reaches the frame as data, never as markup in this origin.
//
// Every request line carries `f:<frame id>`, so that the door knows whose
// shelf a key is on and whose server half a fetch is for.
//
//   op              door request                            answer to the frame
//   hello           SPACE                                   {id, me: {did, role}, space: {address, name}}
//   kv.get          KV.GET d/<key>                          the value (JSON when it reads as JSON), null when none
//   kv.put          KV.PUT d/<key>, body: JSON of value     null
//   kv.del          KV.DEL d/<key>                          null
//   kv.list         KV.LIST d/<prefix>                      [{key, value}] (no deleted rows)
//   kv.watch        KV.WATCH d/<prefix>                     null once it stands; news {key, value} (value null: deleted)
//   table.all       KV.LIST t/<table>/                      [row]
//   table.get       KV.GET t/<table>/<id>                   row or null
//   table.upsert    KV.PUT t/<table>/<row.id>, body: row    null
//   table.delete    KV.DEL t/<table>/<id>                   null
//   table.watch     KV.WATCH t/<table>/                     null once it stands; news {put: row} or {del: id}
//   files.tree      TREE [<path>]                           the door's entries
//   files.read      GET /files/<path>                       {status, headers: {content-type}, body: bytes}
//   fetch           <METHOD> /frames/<id><path>, body       {status, headers: {content-type}, body: bytes}
//   owner           OWNER <line's words>, body              {status, type, body: text}; refused unless allowed
//   unwatch         (ends that watch)                       null
//
// A frame's KV is its frame's own store (the door's `d/` shelf, which its
// server half reaches as `ctx.store`), its keys shown without the `d/`; a
// table is one of the frame's shared tables (`_fdata/…`, the server half's
// `ctx.shared.table`). Keys travel as the door reads a key word: "%" as
// "%25", " " as "%20". A refusal is the door's
// own sentence when the door refused, door.js's when the line could not
// be sent or the answer ran past its bound, and ours for a call no frame
// may make.

import { DoorError, encodeWord } from './door.js';

const NO_CALL = 'no such call';
const NO_OWNER = 'this frame does not hold the owner tier';
const BAD_ARGS = 'this call was asked with arguments it does not take';
const BAD_TABLE = "a frame's table is one of its own: _fdata/<name>";
const BAD_ROW = 'a row needs an id';
const BAD_PATH = 'a frame asks for a path that begins with /';
const BAD_METHOD = 'a frame fetches with GET, PUT, POST, PATCH or DELETE';
const BAD_WATCH = 'a watch needs a number of its own';

const k_store = 'd/';
const k_methods = new Set(['GET', 'PUT', 'POST', 'PATCH', 'DELETE']);
// One table segment as the door names tables: at most 64 characters, at
// most eight segments.
const k_segment = /^[A-Za-z0-9_.-]{1,64}$/;

function refusal(message) {
  return new DoorError(message);
}

// A key as one word: the door undoes exactly these two escapes.
function keyWord(key) {
  return key.replaceAll('%', '%25').replaceAll(' ', '%20');
}

// "t/" + the table's name with "%" and "/" escaped + "/": its rows' prefix.
function tablePrefix(name) {
  return `t/${name.replaceAll('%', '%25').replaceAll('/', '%2F')}/`;
}

function stringArg(args, name, { empty = false } = {}) {
  const value = args[name];
  if (typeof value !== 'string' || (!empty && value === '')) throw refusal(BAD_ARGS);
  return value;
}

function tableArg(args) {
  const name = stringArg(args, 'table');
  const segments = name.split('/');
  if (segments[0] !== '_fdata' || segments.length < 2 || segments.length > 8 ||
      !segments.every(s => k_segment.test(s) && s !== '.' && s !== '..'))
    throw refusal(BAD_TABLE);
  return tablePrefix(name);
}

// A key of the frame's store as the frame named it.
function storeKey(key) {
  return typeof key === 'string' && key.startsWith(k_store) ? key.slice(k_store.length) : key;
}

function rowId(value) {
  if (typeof value === 'number' && Number.isSafeInteger(value)) return String(value);
  if (typeof value === 'string' && value !== '') return value;
  throw refusal(BAD_ROW);
}

// A stored value as the frame put it: JSON when it reads as JSON, else the
// text itself (a row someone wrote by hand).
function valueOf(text) {
  if (text === null || text === undefined) return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

function bodyOf(value) {
  if (value === undefined) throw refusal(BAD_ARGS);
  const text = JSON.stringify(value);
  if (text === undefined) throw refusal(BAD_ARGS);
  return text;
}

// A fetch's or a file's body as the door's bytes: a string, bytes, or
// nothing.
function requestBody(body) {
  if (body === null || body === undefined) return undefined;
  if (typeof body === 'string') return body;
  if (body instanceof ArrayBuffer) return new Uint8Array(body);
  if (ArrayBuffer.isView(body)) return new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
  throw refusal(BAD_ARGS);
}

// A path inside the frame's own door: every byte outside the characters a
// URL path and query keep as they are written %XX, so that it is one word.
function pathWord(path) {
  if (typeof path !== 'string' || !path.startsWith('/')) throw refusal(BAD_PATH);
  let out = '';
  for (const ch of path) {
    if (/^[A-Za-z0-9\-._~/?&=%+:@,;!$'()*]$/.test(ch)) out += ch;
    else out += encodeWord(ch);
  }
  return out;
}

// The door's refusal of a reply: its own words, else its status.
function refused(reply) {
  return new DoorError(reply.text() || `the door answered ${reply.status}`, reply.status);
}

function bytesAnswer(reply) {
  const body = reply.body;
  // A copy the frame owns, so the transfer leaves nothing shared.
  const buffer = body.buffer.slice(body.byteOffset, body.byteOffset + body.byteLength);
  return { status: reply.status, headers: { 'content-type': reply.type }, body: buffer };
}

// Seats a frame: answers `frameWindow`'s framelib messages from `door` as
// the frame `frameId` of the space `address`. `origin` is the frame's origin
// ('null' for a sandboxed frame, whose messages carry no origin worth
// checking: its window alone is). `owner`: the frame may send OWNER lines.
export function serveFrame(frameWindow, door, { address, frameId, origin, owner = false }) {
  const sandboxed = origin === 'null';
  const target = sandboxed ? '*' : origin;
  const f = frameId;
  const watches = new Map();
  let stopped = false;

  const post = message => {
    if (stopped) return;
    try {
      frameWindow.postMessage(message, target);
    } catch {
      // a window that has gone takes no answers
    }
  };

  const ask = (verb, words, body) => door.ask(verb, words, { body, f });
  const okOrThrow = async (verb, words, body) => {
    const reply = await ask(verb, words, body);
    if (!reply.ok) throw refused(reply);
    return reply;
  };
  const kvGet = async key => {
    const reply = await ask('KV.GET', [keyWord(key)]);
    if (reply.status === 404) return null;
    if (!reply.ok) throw refused(reply);
    return valueOf(reply.json().value);
  };
  const kvList = async prefix => {
    const reply = await okOrThrow('KV.LIST', prefix ? [keyWord(prefix)] : []);
    const ops = reply.json();
    if (!Array.isArray(ops)) throw new DoorError('the door answered a list with something else');
    return ops.filter(op => op && op.value !== null && op.value !== undefined);
  };

  // Opens a KV watch under the number the frame chose; each operation is
  // turned into the frame's news by `news`.
  const startWatch = async (args, prefix, news) => {
    const n = args.watch;
    if (!Number.isSafeInteger(n) || n <= 0 || watches.has(n)) throw refusal(BAD_WATCH);
    watches.set(n, null);
    let watch;
    try {
      watch = await door.watch('KV.WATCH', prefix ? [keyWord(prefix)] : [], { f });
    } catch (e) {
      watches.delete(n);
      throw e;
    }
    if (stopped || !watches.has(n)) {
      watch.stop();
      return null;
    }
    watches.set(n, watch);
    (async () => {
      try {
        for await (const op of watch) {
          if (!watches.has(n)) break;
          const value = news(op);
          if (value !== undefined) post({ framelib: 1, watch: n, value });
        }
      } catch {
        // a watch the door ended or that ran past its bound says no more
      } finally {
        if (watches.get(n) === watch) watches.delete(n);
      }
    })();
    return null;
  };

  const ops = new Map([
    ['hello', async () => {
      const view = (await okOrThrow('SPACE', [])).json();
      return {
        id: f,
        me: { did: typeof view.you === 'string' ? view.you : '', role: typeof view.role === 'string' ? view.role : '' },
        space: { address, name: typeof view.name === 'string' ? view.name : '' },
      };
    }],
    ['kv.get', args => kvGet(k_store + stringArg(args, 'key'))],
    ['kv.put', async args => {
      await okOrThrow('KV.PUT', [keyWord(k_store + stringArg(args, 'key'))], bodyOf(args.value));
      return null;
    }],
    ['kv.del', async args => {
      await okOrThrow('KV.DEL', [keyWord(k_store + stringArg(args, 'key'))]);
      return null;
    }],
    ['kv.list', async args => {
      const ops = await kvList(k_store + stringArg(args, 'prefix', { empty: true }));
      return ops.map(op => ({ key: storeKey(op.key), value: valueOf(op.value) }));
    }],
    ['kv.watch', args => startWatch(args, k_store + stringArg(args, 'prefix', { empty: true }),
                                    op => ({ key: storeKey(op.key), value: valueOf(op.value ?? null) }))],
    ['table.all', async args => (await kvList(tableArg(args))).map(op => valueOf(op.value))],
    ['table.get', args => kvGet(tableArg(args) + rowId(args.id))],
    ['table.upsert', async args => {
      const prefix = tableArg(args);
      const row = args.row;
      if (!row || typeof row !== 'object' || Array.isArray(row)) throw refusal(BAD_ROW);
      await okOrThrow('KV.PUT', [keyWord(prefix + rowId(row.id))], bodyOf(row));
      return null;
    }],
    ['table.delete', async args => {
      await okOrThrow('KV.DEL', [keyWord(tableArg(args) + rowId(args.id))]);
      return null;
    }],
    ['table.watch', args => {
      const prefix = tableArg(args);
      return startWatch(args, prefix, op => {
        const id = typeof op.key === 'string' && op.key.startsWith(prefix) ? op.key.slice(prefix.length) : undefined;
        if (id === undefined) return undefined;
        return op.value === null || op.value === undefined ? { del: id } : { put: valueOf(op.value) };
      });
    }],
    ['files.tree', async args => {
      const path = stringArg(args, 'path', { empty: true });
      return (await okOrThrow('TREE', path ? [encodeWord(path)] : [])).json();
    }],
    ['files.read', async args => {
      const reply = await ask('GET', [`/files/${encodeWord(stringArg(args, 'path'))}`]);
      return bytesAnswer(reply);
    }],
    ['fetch', async args => {
      const method = stringArg(args, 'method').toUpperCase();
      if (!k_methods.has(method)) throw refusal(BAD_METHOD);
      const word = `/frames/${encodeWord(f)}${pathWord(args.path)}`;
      return bytesAnswer(await ask(method, [word], requestBody(args.body)));
    }],
    ['owner', async args => {
      if (!owner) throw refusal(NO_OWNER);
      const line = stringArg(args, 'line');
      const words = line.split(' ').filter(w => w !== '');
      if (words.length === 0) throw refusal(BAD_ARGS);
      const body = args.body === null || args.body === undefined ? undefined
        : typeof args.body === 'string' ? args.body : bodyOf(args.body);
      const reply = await ask('OWNER', words, body);
      if (!reply.ok) throw refused(reply);
      return { status: reply.status, type: reply.type, body: reply.text() };
    }],
    ['unwatch', async args => {
      const watch = watches.get(args.watch);
      watches.delete(args.watch);
      if (watch) watch.stop();
      return null;
    }],
  ]);

  const listener = event => {
    if (stopped || event.source !== frameWindow) return;
    if (!sandboxed && event.origin !== origin) return;
    const data = event.data;
    if (!data || typeof data !== 'object' || data.framelib !== 1) return;
    const id = data.id;
    if (!Number.isSafeInteger(id)) return;
    const answer = (ok, payload) => post(ok ? { framelib: 1, re: id, ok: true, value: payload }
                                            : { framelib: 1, re: id, ok: false, error: payload });
    const run = typeof data.op === 'string' ? ops.get(data.op) : undefined;
    if (!run) return answer(false, typeof data.op === 'string' ? `${NO_CALL}: ${data.op}` : NO_CALL);
    const args = data.args ?? {};
    if (typeof args !== 'object' || Array.isArray(args)) return answer(false, BAD_ARGS);
    Promise.resolve()
      .then(() => run(args))
      .then(value => answer(true, value ?? null),
            error => answer(false, error instanceof Error ? error.message : String(error)));
  };
  globalThis.addEventListener('message', listener);

  return {
    stop() {
      if (stopped) return;
      stopped = true;
      globalThis.removeEventListener('message', listener);
      for (const watch of watches.values()) if (watch) watch.stop();
      watches.clear();
    },
  };
}
