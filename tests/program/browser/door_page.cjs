// The web client's door script (/v/door.js) in headless Chromium. First
// against the real daemon the test started: the page asks /door and
// /held/<address>, dials that door over WebTransport pinned to its hash,
// proves the link with the proof the test computed, reads a folder's TREE
// (plain and compressed) and a file, signs in with the words the test
// signed, and watches a prefix until the row the test writes arrives; a
// reload finds the signed-in line again. Then against scripted ways, one
// per case of the test's table: what the script made of each answer.
// Prints "watching" once the watch stands, and one JSON line last.
//   node door_page.cjs <playwright-core dir> <profile dir> <web base> <screenshot dir> <facts JSON> <cases file>
'use strict';
const fs = require('fs');
const path = require('path');
const [, , playwrightDir, profile, base, shots, factsJson, casesPath] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');

const facts = JSON.parse(factsJson);
const cases = JSON.parse(fs.readFileSync(casesPath, 'utf8'));
const k_bound = 60000;  // bounds a wait for an event; nothing is timed by it

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const out = { launched: true, errors: [] };
  const page = context.pages()[0] || await context.newPage();
  page.on('pageerror', e => out.errors.push(String(e)));
  await page.goto(`${base}/`);

  out.real = await page.evaluate(async facts => {
    const D = await import('/v/door.js');
    const bytes = b64 => Uint8Array.from(atob(b64.replace(/-/g, '+').replace(/_/g, '/')), c => c.charCodeAt(0));
    const got = {};
    const own = await fetch('/door');
    got.door_status = own.status;
    got.door = await own.json();
    const held = await fetch(`/held/${facts.address}`);
    got.held_status = held.status;
    got.held = await held.json();
    const ex = got.held.executor;
    const wt = new WebTransport(`https://${ex.direct_addrs[0]}/${facts.address}`,
                                { serverCertificateHashes: [{ algorithm: 'sha-256', value: bytes(ex.cert_hash) }] });
    await wt.ready;
    const door = new D.Door(D.streamWay(wt), { address: facts.address, door: ex.cert_hash, identity: facts.identity });
    got.token_before = door.token;
    const before = await door.ask('TREE', ['notes']);
    got.before = [before.status, before.text()];
    await door.prove(facts.proof);
    const tree = await door.ask('TREE', ['notes']);
    got.tree = [tree.status, tree.json()];
    const file = await door.ask('GET', [`/files/${D.encodeWord('notes/a.md')}`]);
    got.file = [file.status, file.text(), file.type, file.whole];
    await door.signIn(facts.signin.split(' '));
    got.token = door.token;
    got.kept = sessionStorage.getItem(D.lineKey(facts.address, facts.identity, ex.cert_hash));
    window.watched = await door.watch('KV.WATCH', [facts.prefix]);
    // The tree drawn as a viewer would: names as text.
    const list = document.createElement('ul');
    for (const entry of got.tree[1]) {
      const item = document.createElement('li');
      item.textContent = `${entry.name ?? entry.path ?? JSON.stringify(entry)}`;
      list.append(item);
    }
    document.body.append(list);
    return got;
  }, facts).catch(e => ({ error: String(e) }));
  console.log('watching');
  if (!out.real.error) {
    out.real.seen = await page.evaluate(async ({ key, bound }) => {
      const next = async () => {
        for (;;) {
          const op = await window.watched.next();
          if (op === null || op.key === key) return op;
        }
      };
      const late = new Promise(resolve => setTimeout(() => resolve('no row within the bound'), bound));
      const seen = await Promise.race([next(), late]);
      window.watched.stop();
      return seen;
    }, { key: facts.key, bound: k_bound }).catch(e => String(e));
    await page.screenshot({ path: path.join(shots, 'door-tree.png') });
    await page.reload();
    out.real.after_reload = await page.evaluate(async facts => {
      const D = await import('/v/door.js');
      const way = { open() { throw new Error('nothing is asked'); }, close() {} };
      return new D.Door(way, { address: facts.address, door: facts.hash, identity: facts.identity }).token;
    }, { ...facts, hash: out.real.held.executor.cert_hash });
  }

  out.scripted = await page.evaluate(async cases => {
    const D = await import('/v/door.js');
    const enc = new TextEncoder();
    const results = {};
    for (const c of cases) {
      const r = { opened: false, pulled: 0, total: 0, stored: 0 };
      const pieces = [];
      for (const chunk of c.answer) {
        if (typeof chunk === 'string') pieces.push(enc.encode(chunk));
        else if (chunk.b64) pieces.push(Uint8Array.from(atob(chunk.b64), ch => ch.charCodeAt(0)));
        else for (let i = 0; i < chunk.pieces; ++i) pieces.push(enc.encode(chunk.fill.repeat(chunk.size)));
      }
      r.total = pieces.length;
      let cancelled = false;
      const way = {
        async open(bytes) {
          r.opened = true;
          r.sent = new TextDecoder().decode(bytes.subarray(0, Math.min(bytes.length, 200)));
          return new ReadableStream({
            pull(controller) {
              if (r.pulled === pieces.length) return controller.close();
              controller.enqueue(pieces[r.pulled++]);
            },
            cancel() { cancelled = true; },
          }, { highWaterMark: 0 });
        },
        close() {},
      };
      // The same answer through an envelope: whole bytes, handed back at once.
      const envelope = D.envelopeWay(async (line, body) => {
        r.opened = true;
        r.sent = `${line}\n${new TextDecoder().decode(body)}`;
        r.pulled = pieces.length;
        const all = new Uint8Array(pieces.reduce((n, p) => n + p.length, 0));
        let at = 0;
        for (const p of pieces) {
          all.set(p, at);
          at += p.length;
        }
        return all;
      });
      const kept = new Map();
      const store = { getItem: k => kept.get(k) ?? null, setItem: (k, v) => kept.set(k, v), removeItem: k => kept.delete(k) };
      const door = new D.Door(c.envelope ? envelope : way, { address: 'a'.repeat(52), door: 'hash', identity: 'did:dht:me', store });
      const body = c.body_size ? new Uint8Array(c.body_size) : undefined;
      try {
        if (c.kind === 'watch') {
          const watch = await door.watch(c.verb, c.words);
          r.ops = [];
          for await (const op of watch) r.ops.push(op);
        } else if (c.kind === 'signin') {
          await door.signIn(c.words);
        } else {
          const reply = await door.ask(c.verb, c.words, { body });
          r.status = reply.status;
          r.text = reply.text();
          r.whole = reply.whole;
          r.type = reply.type;
          r.compressed = reply.compressed;
          if (c.draw) {
            const list = document.createElement('ul');
            for (const entry of reply.json()) {
              const item = document.createElement('li');
              item.textContent = entry.name;
              list.append(item);
            }
            document.body.append(list);
            r.drawn = [...list.children].map(li => li.textContent);
            r.elements = list.querySelectorAll('*').length - list.children.length;
            list.remove();
          }
        }
      } catch (e) {
        r.error = e.message;
        r.error_status = e.status;
      }
      r.cancelled = cancelled;
      r.stored = kept.size;
      r.token = door.token;
      results[c.name] = r;
    }
    results.ran = window.ran ?? null;
    // In a worker there is no sessionStorage: the line is held in the
    // worker's own memory.
    const worker = new Worker(URL.createObjectURL(new Blob([`
      import('${location.origin}/v/door.js').then(async D => {
        const way = D.envelopeWay(async () => new TextEncoder().encode('200 55 application/json\\n{"token":"${'W'.repeat(43)}"}'));
        const door = new D.Door(way, { address: 'a', door: 'h', identity: 'me' });
        await door.signIn(['did', 'nonce', 'proof']);
        postMessage({ token: door.token, again: new D.Door(way, { address: 'a', door: 'h', identity: 'me' }).token });
      }).catch(e => postMessage({ error: String(e) }));`], { type: 'text/javascript' })), { type: 'module' });
    results.worker = await new Promise(resolve => { worker.onmessage = m => resolve(m.data); });
    worker.terminate();
    return results;
  }, cases).catch(e => ({ error: String(e) }));

  console.log(JSON.stringify(out));
  await context.close();
}

main().catch(e => { console.log(JSON.stringify({ launched: true, error: String(e) })); process.exit(0); });
