// Drives headless Chromium through the entrance, /owner/enter, of the real
// daemon: one page per case, each with the codes the test minted. Some
// answers of the owner API are stood in with page.route where this build
// does not give them (a profile with a name, a home, a pairing link) or
// where a refusal cannot be made on demand (expired, too many tries).
// Every request to /owner/api/ is recorded with the address the page had
// when it was sent. Prints one JSON line with what every case saw.
//   node enter_page.cjs <playwright-core dir> <profile dir> <daemon port> <screenshot dir> <codes as JSON>
'use strict';
const path = require('path');
const [, , playwrightDir, profile, port, shots, codes_json] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');

const base = `http://127.0.0.1:${port}`;
const codes = JSON.parse(codes_json);
const k_bound = 60000;  // bounds a wait for an event; nothing is timed by it

const json = (status, body) => ({ status, contentType: 'application/json', body: JSON.stringify(body) });
const text = (status, body) => ({ status, contentType: 'text/plain', body });

// A pairing picture with a script and a handler inside: drawn, it must
// show its squares and run nothing.
function hostile_svg() {
  let squares = '';
  for (let y = 0; y < 25; ++y)
    for (let x = 0; x < 25; ++x)
      if (((x * 7 + y * 13 + x * y) % 5) < 2 || (x < 7 && y < 7) || (x > 17 && y < 7) || (x < 7 && y > 17))
        squares += `<rect x="${x}" y="${y}" width="1" height="1"/>`;
  return '<svg xmlns="http://www.w3.org/2000/svg" viewBox="-2 -2 29 29" onload="window.top.pwned = 1">' +
         '<script>window.top.pwned = 2</script><rect x="-2" y="-2" width="29" height="29" fill="#fff"/>' +
         `<g fill="#0b0f10">${squares}</g></svg>`;
}

const named = { display: { name: 'Ada' } };
const home = (open) => [
  { address: 'x'.repeat(52), home: false, open: true, link_fragment: '#other' },
  { address: 'h'.repeat(52), home: true, open, link_fragment: '#hhhh:cap' },
];
const invite = 'ybndrfg8ejkmcpqxot1uwisza345h769ybndrfg8ejkmcpqxot1u:somecapability+0123456789abcdef';

const cases = [
  { name: 'main', address: `/owner/enter#${codes.main}&invite=${encodeURIComponent(invite)}&add=did%3Adht%3Aabc`,
    until: 'room', room: true },
  { name: 'again', address: `/owner/enter#${codes.main}`, until: 'stopped', shot: 'enter-failure.png' },
  { name: 'malformed', address: '/owner/enter#0123456789ABCDEF0123456789ABCDEF', until: 'stopped' },
  { name: 'short', address: '/owner/enter#0123abc&renamed', until: 'stopped' },
  { name: 'expired', address: `/owner/enter#${'0'.repeat(32)}`, until: 'stopped',
    routes: { session: text(410, 'bootstrap code expired') } },
  { name: 'too_many', address: `/owner/enter#${'0'.repeat(32)}`, until: 'stopped',
    routes: { session: text(429, 'too many failed attempts — wait a minute') } },
  { name: 'other', address: `/owner/enter#${'0'.repeat(32)}`, until: 'stopped',
    routes: { session: text(500, 'the daemon is busy') } },
  { name: 'qr', address: `/owner/enter?qr#${codes.qr}`, until: 'pair', shot: 'enter-qr.png',
    routes: { pair: json(200, { svg: hostile_svg(), url: 'http://192.168.1.20:8443/owner/enter#pairing', lan: true }) } },
  { name: 'open', address: `/owner/enter#${codes.open}`, until: 'viewer', delegation: true,
    routes: { roster: json(200, { delegation: { by: 'did:dht:person', sig: 'abcd' } }), me: json(200, named),
              spaces: json(200, home(true)) } },
  // A browser that belongs to another of the person's devices is let in unclaimed.
  { name: 'closed', address: `/owner/enter#${codes.closed}`, until: 'stopped',
    routes: { roster: text(403, 'this browser is another device of yours'), me: json(200, named),
              spaces: json(200, home(false)) } },
  { name: 'claim_refused', address: `/owner/enter#${codes.claim_refused}`, until: 'stopped',
    routes: { roster: text(400, 'that did is not a browser key') } },
  { name: 'missing', address: `/owner/enter#${codes.missing}`, until: 'stopped',
    routes: { me: json(200, named), spaces: json(200, home(true).slice(0, 1)) } },
  { name: 'fresh', address: `/owner/enter#${codes.fresh}&invite=not-a-link&add=did%3Adht%3Aabc`, until: 'room',
    routes: { me: json(200, { display: {} }) } },
  { name: 'settings', address: `/owner/enter?go=settings&at=devices#${codes.settings}`, until: 'room',
    routes: { me: json(200, named) } },
  // After a rename restart with no room tab waiting, the entrance goes on.
  { name: 'renamed_alone', address: `/owner/enter#${codes.renamed_alone}&renamed`, until: 'room' },
  // A tab of the room's origin that takes the offered token and says so.
  { name: 'renamed_took', address: `/owner/enter#${codes.renamed_took}&renamed`, until: 'closed', taker: true },
];

// Every request to the owner API, with the page that sent it; a case
// reads its own page's.
const requests = [];

function note_request(r) {
  const url = new URL(r.url());
  if (!url.pathname.startsWith('/owner/api/')) return;
  let page = null;
  try {
    // Only the entrance's own: the page it hands over to asks for more.
    if (new URL(r.frame().url()).pathname !== '/owner/enter') return;
    page = r.frame().page();
  } catch {
    return;  // a worker's request has no page
  }
  requests.push({ page, seen: { method: r.method(), path: url.pathname, query: url.search, body: r.postData(),
                                auth: r.headers()['authorization'] || null } });
}

// `promise`, or an error after the bound.
function bounded(promise, why) {
  let timer;
  const guard = new Promise((_, no) => { timer = setTimeout(() => no(new Error(why)), k_bound); });
  return Promise.race([promise, guard]).finally(() => clearTimeout(timer));
}

async function run_case(context, c) {
  let taker = null;
  if (c.taker) {
    taker = await context.newPage();
    await taker.goto(`${base}/healthz`);
    await taker.evaluate(() => {
      window.offered = [];
      const channel = new BroadcastChannel('tarnwick.owner');
      channel.onmessage = e => {
        window.offered.push(e.data);
        if (e.data && typeof e.data.token === 'string') channel.postMessage({ took: true });
      };
    });
  }
  let page;
  if (taker) {
    // Opened as the tray opens it: a new tab whose one history entry is
    // the entrance.
    const opened = context.waitForEvent('page');
    await taker.evaluate(url => { window.open(url, '_blank'); }, base + c.address);
    page = await opened;
  } else {
    page = await context.newPage();
  }
  const seen = { name: c.name, closed: page.isClosed() };
  const closed = new Promise(resolve => page.once('close', () => { seen.closed = true; resolve(); }));
  for (const [api, answer] of Object.entries(c.routes || {}))
    await page.route(url => url.pathname === `/owner/api/${api}`, route => route.fulfill(answer));
  if (!taker) await page.goto(base + c.address);
  if (c.until === 'room') await page.waitForURL(u => new URL(u).pathname === '/owner/', { timeout: k_bound });
  else if (c.until === 'viewer') await page.waitForURL(u => new URL(u).pathname === '/v/', { timeout: k_bound });
  else if (c.until === 'closed') await bounded(closed, 'the entrance did not close');
  else if (c.until === 'stopped')
    await page.waitForFunction(() => document.documentElement.dataset.state === 'stopped', null, { timeout: k_bound });
  else if (c.until === 'pair')
    await page.waitForFunction(() => {
      const qr = document.getElementById('qr');
      return qr && !qr.hidden && qr.complete && qr.naturalWidth > 0;
    }, null, { timeout: k_bound });

  if (taker) {
    seen.offered = await taker.evaluate(() => window.offered);
    await taker.close();
  }
  seen.fetches = (page.fetches || []).filter(f => new URL(f.href).pathname === '/owner/enter');
  seen.requests = requests.filter(r => r.page === page).map(r => r.seen);
  if (seen.closed) return seen;

  seen.url = page.url();
  Object.assign(seen, await page.evaluate(() => {
    const text = id => { const e = document.getElementById(id); return e ? e.textContent : null; };
    return {
      said: text('said'), hint: text('hint'),
      token: sessionStorage.getItem('tarnwick.owner'), invite: sessionStorage.getItem('tarnwick.invite'),
      history: history.length,
    };
  }));
  if (c.until === 'pair') {
    Object.assign(seen, await page.evaluate(() => ({
      qr_src: document.getElementById('qr').getAttribute('src').slice(0, 32),
      pair_url: document.getElementById('pair-url').textContent,
      lan: document.getElementById('pair-lan').textContent,
      pwned: window.pwned === undefined ? null : window.pwned,
      inserted_svg: document.querySelectorAll('svg, script:not([src])').length,
    })));
  }
  if (c.room) {
    // The browser's identity as the page left it, and the token at work.
    Object.assign(seen, await page.evaluate(async () => {
      const device = await import('/v/device.js');
      const me = await device.identity();
      const token = sessionStorage.getItem('tarnwick.owner');
      const spaces = await fetch('/owner/api/spaces', { headers: { authorization: 'Bearer ' + token } });
      const raw = new Uint8Array(await crypto.subtle.exportKey('raw', me.publicKey));
      return { did: me.did, private_extractable: me.privateKey.extractable, private_type: me.privateKey.type,
               public_hex: [...raw].map(b => b.toString(16).padStart(2, '0')).join(''),
               again: (await device.identity()).did, spaces_status: spaces.status };
    }));
  }
  if (c.delegation)
    seen.delegation = await page.evaluate(async () => (await import('/v/device.js')).delegation());
  if (c.shot) await page.screenshot({ path: path.join(shots, c.shot) });
  await page.close();
  return seen;
}

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = { launched: true, cases: {} };
  context.on('request', note_request);
  // The address each request went out from: taken as fetch is called,
  // before anything is sent.
  await context.exposeBinding('noteFetch', ({ page }, url, href) => {
    (page.fetches || (page.fetches = [])).push({ url, href });
  });
  await context.addInitScript(() => {
    const original = window.fetch;
    window.fetch = function (input, init) {
      const href = location.href;
      const url = input instanceof Request ? input.url : String(input);
      if (window.noteFetch) window.noteFetch(url, href);
      return original.call(this, input, init);
    };
  });
  try {
    for (const c of cases) {
      try {
        result.cases[c.name] = await run_case(context, c);
      } catch (e) {
        result.cases[c.name] = { name: c.name, error: String(e) };
      }
    }
  } catch (e) {
    result.error = String(e);
  }
  console.log(JSON.stringify(result));
  await context.close();
}

main().catch(e => { console.log(JSON.stringify({ launched: true, error: String(e) })); process.exit(0); });
