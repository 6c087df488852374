// hail.js in Chromium, at the daemon's own origin: the module is imported
// from /v/hail.js and run on the fixtures a C++ test wrote; what it gives
// is printed as one JSON line for the test to compare with the substrate.
// Mode "substrate": records, sealed replies, requests and streams, link
// proofs and the envelope route. Mode "reach": links, resolving through
// this daemon and relays, staleness and dialling a door.
// node hail_page.cjs <playwright-core> <profile> <port> <fixture.json> <mode>
'use strict';
const fs = require('fs');
const { launch } = require('../../common/browser/chromium.cjs');

const [playwrightDir, profile, port, fixtureFile, mode] = process.argv.slice(2);
const fixture = JSON.parse(fs.readFileSync(fixtureFile, 'utf8'));

async function substrate(fx) {
  const h = await import('/v/hail.js');
  const bytes = (text) => h.b64urlDecode(text);
  const text = (b) => h.utf8Text(b);
  // A result as JSON: the words of a refusal, the throw that should not be.
  const shown = async (call, show = (x) => x) => {
    try {
      const got = await call();
      return h.refused(got) ? { error: got.error } : await show(got);
    } catch (e) {
      return { threw: String(e && e.stack ? e.stack : e) };
    }
  };
  const reply = (r) => ({ status: r.status, head: r.head, length: r.length, type: r.type, body: text(r.body) });
  const key = h.keyFromFragment(fx.key);
  const other = h.keyFromFragment(fx.otherKey);
  const out = {};

  out.records = [];
  for (const c of fx.records) out.records.push(await shown(() => h.openRecord(bytes(c.body), c.address, c.capability)));

  const some = bytes(fx.records[0].body);
  out.hostile = {
    'no bytes': await shown(() => h.openRecord(null, fx.address)),
    'a number for the address': await shown(() => h.openRecord(some, 12345)),
    'a short key': await shown(() => h.openRecord(some, fx.address, new Uint8Array(3))),
    'a text for the bytes': await shown(() => h.openRecord('v=2', fx.address)),
    'no key to open': await shown(() => h.openEnvelope(null, 'space', new Uint8Array(40))),
    'no sealed bytes': await shown(() => h.openEnvelope(key, 'space', null)),
    'no key to seal': await shown(() => h.sealEnvelope(undefined, 'space', 'ME')),
    'no line': await shown(() => h.sealEnvelope(key, 'space', null)),
    'a proof without a key': await shown(() => h.linkProof('short', 'space')),
    'a stream of nothing': await shown(() => h.openStream(key, 'space', 42)),
    'a record of no address': await shown(() => h.fetchRecord('nobody', null, { fetch: () => { throw new Error('asked'); } })),
  };

  out.proofs = [await h.linkProof(key, 'space'), await h.linkProof(fx.key, 'space')];
  out.strangerProof = await h.linkProof(other, 'space');

  out.sealedRequest = h.b64urlEncode(
    await h.sealEnvelope(key, 'space', 'KV.GET t/notes/a s:' + fx.viewer, new Uint8Array([1, 2])));
  const post = async (sealed) => {
    const answer = await fetch('/t/space', {
      method: 'POST', body: sealed, headers: { 'content-type': 'application/octet-stream' },
    });
    return { httpStatus: answer.status, bytes: new Uint8Array(await answer.arrayBuffer()) };
  };
  const posted = await post(await h.sealEnvelope(key, 'space', 'KV.GET t/notes/a s:' + fx.viewer));
  out.posted = await shown(() => h.openEnvelope(key, 'space', posted.bytes), reply);
  out.postedStranger = { httpStatus: (await post(await h.sealEnvelope(other, 'space', 'ME'))).httpStatus };

  out.replies = {};
  for (const r of fx.replies) out.replies[r.name] = await shown(() => h.openEnvelope(key, 'space', bytes(r.sealed)), reply);
  out.request = await shown(() => h.openRequest(key, 'space', bytes(fx.request)),
    (r) => ({ line: r.line, body: text(r.body) }));
  out.stream = await shown(() => h.openStream(key, 'space', bytes(fx.stream)));
  out.streamTooLong = await shown(() => h.openStream(key, 'space', bytes(fx.stream), 8));
  out.streamWhole = fx.streamWhole;

  // Encodings and keys: each answer as text (null for a refusal), the
  // C++ side's readings beside them in the fixture.
  const orNull = (x) => (x === null || h.refused(x) ? null : x);
  const asText = (b) => (b === null || h.refused(b) ? null : h.hexEncode(b));
  const k7 = h.keyFromFragment(fx.keys.k7);
  const k8 = h.keyFromFragment(fx.keys.k8);
  out.encodings = {
    z32: fx.z32.map((t) => asText(h.z32Decode(t))),
    z32Encoded: fx.hexes.map((t) => h.z32Encode(h.hexDecode(t))),
    b64: fx.b64.map((t) => asText(h.b64urlDecode(t))),
    b64Encoded: fx.hexes.map((t) => h.b64urlEncode(h.hexDecode(t))),
    hex: fx.hex.map((t) => asText(h.hexDecode(t))),
    published: await Promise.all(fx.published.map(async (a) => h.keyToFragment(await h.publishedKey(a)))),
    derived: await Promise.all(fx.labels.map(async (l) => h.keyToFragment(await h.derivedKey(k7, l)))),
    pairSame: h.pairFragment(k7, k7),
    pairTwo: h.pairFragment(k7, k8),
    derivedWithoutKey: orNull(await h.derivedKey('short', 'x')),
  };
  return out;
}

async function reach(fx) {
  const h = await import('/v/hail.js');
  const shown = async (call, show = (x) => x) => {
    try {
      const got = await call();
      return h.refused(got) ? { error: got.error } : await show(got);
    } catch (e) {
      return { threw: String(e && e.stack ? e.stack : e) };
    }
  };
  const out = {};

  out.links = [];
  for (const text of fx.links)
    out.links.push(await shown(() => h.parseLink(text), (l) => ({
      address: l.address, capability: l.capability, path: l.path,
      recordKey: l.recordKey && h.keyToFragment(l.recordKey), doorKey: l.doorKey && h.keyToFragment(l.doorKey),
    })));

  // Sources stood in by a fetch of the page's own: each URL answers as the
  // fixture says and every call is noted.
  for (const run of fx.resolving) {
    const asked = [];
    const fetcher = async (url) => {
      asked.push(url);
      const a = run.answers[url];
      if (!a) throw new TypeError('Failed to fetch');
      return new Response(a.body === null ? null : h.b64urlDecode(a.body), { status: a.status });
    };
    const got = await shown(() => h.fetchRecord(fx.address, run.capability, { relays: run.relays, fetch: fetcher }),
      (r) => ({ from: r.from, published_at: r.record.published_at, open: r.record.open, size: r.body.length }));
    out[run.name] = { got, asked };
  }
  // This daemon's own /r/ as it answers, with the real fetch.
  out.here = await shown(() => h.fetchRecord(fx.address, fx.recordKey, { relays: [] }),
    (r) => ({ from: r.from, published_at: r.record.published_at, executors: r.record.executors.length }));
  out.notHere = await shown(() => h.fetchRecord(fx.missing, null, { relays: [] }));

  out.stale = fx.stale.map(([at, now]) => h.isStale({ published_at: at }, now));

  const pin = h.b64urlEncode(new Uint8Array(32).fill(9));
  const door = `https://127.0.0.1:${fx.silentPort}/space`;
  out.dial = {
    'short pin': await shown(() => h.dialDoor(door, h.b64urlEncode(new Uint8Array(31)))),
    'no pin': await shown(() => h.dialDoor(door, null)),
    'plain http': await shown(() => h.dialDoor(`http://127.0.0.1:${fx.silentPort}/space`, pin)),
    'nobody there': await shown(() => h.dialDoor(door, pin), () => ({ dialled: true })),
  };
  out.dial['wrong pin'] = await shown(() => h.dialDoor(`https://127.0.0.1:${fx.door.port}/space`, fx.door.wrong),
    () => ({ dialled: true }));
  out.dial['right pin'] = await shown(() => h.dialDoor(`https://127.0.0.1:${fx.door.port}/space`, fx.door.pin),
    async (session) => {
      const stream = await session.createBidirectionalStream();
      const writer = stream.writable.getWriter();
      await writer.write(new TextEncoder().encode('HELLO\n'));
      await writer.close();
      let reply = '';
      const reader = stream.readable.getReader();
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        reply += new TextDecoder().decode(value);
      }
      session.close();
      return { reply };
    });
  const kept = globalThis.WebTransport;
  delete globalThis.WebTransport;
  out.dial['no WebTransport'] = await shown(() => h.dialDoor(door, pin));
  globalThis.WebTransport = kept;
  return out;
}

(async () => {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  let out;
  try {
    const page = await context.newPage();
    await page.goto(`http://localhost:${port}/v/hail.js`);
    out = await page.evaluate(mode === 'reach' ? reach : substrate, fixture);
  } catch (e) {
    out = { failed: String(e && e.stack ? e.stack : e) };
  }
  await context.close();
  console.log(JSON.stringify(out));
})();
