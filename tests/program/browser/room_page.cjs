// The control room in headless Chromium against the real daemon: signed in
// by a code in its address, a second tab signed in over the channel while
// its clock stands still, a space made through the form (and one the daemon
// refuses), files put through the owner API showing in the open level
// without a reload, folder by folder, and the sync state. A page of the
// daemon's origin asks the room for its token on the channel; a sandboxed
// frame inside it asks too. A tab whose token the daemon no longer knows
// takes one offered on the channel and says so. Writes a screenshot of the open level, and one
// JSON line last.
//   node room_page.cjs <playwright-core dir> <profile dir> <daemon port> <code> <second code> <screenshot path>
'use strict';
const [, , playwrightDir, profile, port, code, secondCode, shot] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');
const { fillDrawn } = require('./room.cjs');

const base = `http://127.0.0.1:${port}`;
const ready = 'html[data-ready="1"]';

// Stands in a page of the daemon's origin that asks on the channel, with a
// frame sandboxed to scripts alone that asks too and reports what it got.
const k_probe = `<!doctype html><title>probe</title>
<iframe id="inner" sandbox="allow-scripts" srcdoc="<script>
  const seen = { asked: false, tokens: 0, storage: null, threw: null };
  try { seen.storage = sessionStorage.getItem('tarnwick.owner'); } catch (e) { seen.storage = 'refused'; }
  addEventListener('message', e => {
    if (e.data === 'ask') {
      try {
        const c = new BroadcastChannel('tarnwick.owner');
        c.onmessage = m => { if (m.data && typeof m.data.token === 'string') seen.tokens++; };
        c.postMessage({ ask: true });
        seen.asked = true;
      } catch (error) { seen.threw = String(error); }
      parent.postMessage('asked', '*');
    } else if (e.data === 'report') {
      parent.postMessage({ inner: seen }, '*');
    }
  });
</script>"></iframe>`;

// Bounds a wait for an event that never comes; nothing is timed by it.
function within(promise, what) {
  let guard;
  const late = new Promise((_, reject) => { guard = setTimeout(() => reject(new Error(`no ${what} within 30 s`)), 30000); });
  return Promise.race([promise, late]).finally(() => clearTimeout(guard));
}

async function spacesIn(page) {
  return page.evaluate(() => [...document.querySelectorAll('[data-space]')].map(e => e.dataset.space));
}

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = { launched: true, csp: [], page_errors: [] };
  const watch = page => {
    page.on('console', m => { if (/^Refused to/.test(m.text())) result.csp.push(m.text()); });
    page.on('pageerror', e => result.page_errors.push(String(e)));
  };
  try {
    const page = context.pages()[0] || await context.newPage();
    watch(page);
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(`${base}/owner/#${code}`);
    await page.waitForSelector(ready);
    await page.waitForSelector('html[data-stream="live"]');
    result.first = await page.evaluate(() => ({
      hash: location.hash, href: location.href, history: history.length,
      token: sessionStorage.getItem('tarnwick.owner'),
    }));
    result.first.spaces = await spacesIn(page);
    const token = result.first.token;
    const auth = { authorization: `Bearer ${token}` };
    const api = async (method, path, body) => {
      const answer = await fetch(`${base}/owner/api/${path}`, { method, headers: auth, body });
      return { status: answer.status, body: await answer.text() };
    };
    result.listed = JSON.parse((await api('GET', 'spaces')).body).map(s => s.address);

    // The second tab on a clock that stands still: its 500 ms wait for an
    // answer on the channel cannot run out, so a drawn room means the token
    // came from the first tab.
    const start = new Date('2026-12-20T02:00:00Z').getTime();
    await context.clock.install({ time: start });
    await context.clock.pauseAt(start + 1000);
    const second = await context.newPage();
    watch(second);
    await second.goto(`${base}/owner/`);
    await second.waitForSelector(ready);
    result.second = await second.evaluate(() => ({ token: sessionStorage.getItem('tarnwick.owner'), now: Date.now() }));
    result.second.spaces = await spacesIn(second);
    result.second.waited_ms = result.second.now - (start + 1000);
    await context.clock.resume();
    await second.close();

    // A name the daemon refuses shows its own sentence; a good one is listed
    // and opened.
    await fillDrawn(page, '#new-space-name', '.hidden');
    await page.click('#new-space button');
    await page.waitForSelector('#error:not([hidden])');
    result.refused = await page.textContent('#error-text');
    await page.click('#error-close');
    await fillDrawn(page, '#new-space-name', 'Garden notes');
    await page.click('#new-space button');
    await page.waitForFunction(() =>
      [...document.querySelectorAll('[data-space]')].some(e => e.textContent.includes('Garden notes')) &&
      document.querySelector('.level') !== null);
    const made = JSON.parse((await api('GET', 'spaces')).body).find(s => s.name === 'Garden notes');
    result.made = made ? made.address : null;
    result.after_make = await spacesIn(page);
    result.selected = await page.evaluate(() => document.querySelector('.tree-item.selected')?.dataset.space ?? null);

    // Files put from outside the page arrive through the stream.
    await page.evaluate(() => { window.stayed = true; });
    const put = async (path, text) => (await api('PUT', `spaces/${made.address}/files/${path}`, text)).status;
    result.puts = [await put('hello.txt', 'Hello from outside the room.\n'),
                   await put('plans/week.md', '# This week\n'), await put('plans/month.md', '# This month\n')];
    await page.waitForSelector('tr[data-entry="hello.txt"]');
    await page.waitForSelector('tr[data-entry="plans"]');
    result.stayed = await page.evaluate(() => window.stayed === true);
    result.top = await page.evaluate(() => [...document.querySelectorAll('tr[data-entry]')].map(e => e.dataset.entry));

    await page.click('tr[data-entry="plans"] button');
    await page.waitForSelector('tr[data-entry="week.md"]');
    result.plans = await page.evaluate(() => ({
      entries: [...document.querySelectorAll('tr[data-entry]')].map(e => e.dataset.entry),
      here: document.querySelector('.crumb.here')?.textContent ?? null,
    }));
    await page.click('.crumbs button.crumb');
    await page.waitForSelector('tr[data-entry="hello.txt"]');

    const sync = JSON.parse((await api('GET', `spaces/${made.address}/sync`)).body);
    result.sync_api = sync;
    result.sync_shown = await page.textContent('[data-sync]');
    result.text = await page.evaluate(() => document.body.innerText);
    // What a taken link came to, in the page's words.
    result.taken_words = await page.evaluate(async () => {
      const { takenWords } = await import('/owner/take.js');
      return [
        { answer: { address: 'abc', from: 'did:dht:x', from_name: '' } },
        { answer: { from: 'did:dht:x', from_name: 'Ann', address: 'abc' } },
        { answer: { from: 'did:dht:x', from_name: '', space: { name: 'Trip' }, waits: { address: 'abc' } } },
        { answer: { from: 'did:dht:x', from_name: 'Ann', space: { name: 'Trip' }, waits: { address: 'abc' } } },
        { answer: { from: 'did:dht:x', from_name: 'Ann', space: 'Trip', again: true, removed: true } },
        { answer: { address: 'abc', again: true, removed: true } },
        { answer: { from: 'did:dht:x', from_name: 'Ann', space: 'Trip', address: 'abc', again: true } },
        { answer: { address: 'abc', again: true } },
        { answer: { from: 'did:dht:x', from_name: 'Ann', space: null, again: true } },
        { answer: { from: 'did:dht:x', from_name: 'Ann', live: true, state: 'waiting' } },
      ].map(taken => { const w = takenWords(taken); return [w.tone, w.title, w.address]; });
    });
    // The daemon's refusals of a link, in words a person can act on; any
    // other refusal in the daemon's own words.
    result.refusal_words = await page.evaluate(async () => {
      const { takenWords } = await import('/owner/take.js');
      return ['a link is <address>:<capability>', 'bad capability in the link: fragment is not valid base64url or not 32 bytes',
        'this space takes no invitations', 'that is your own invitation', '']
        .map(failed => { const w = takenWords({ failed }); return [w.tone, w.title, w.line]; });
    });
    // After a take the field empties and the entrance forgets the link;
    // a take whose join waits keeps both, since taking it again retries.
    result.taken_kept = await page.evaluate(async () => {
      const { takeActions } = await import('/owner/take.js');
      const out = [];
      for (const answer of [{ address: 'abc', from: 'did:dht:x' }, { from: 'did:dht:x', waits: { address: 'abc' } }]) {
        const forgotten = [];
        const model = { graph: { joined: [] }, takeLink: async () => answer };
        const ctx = takeActions({ model, draw() {}, report() {}, open() {}, forget: link => forgotten.push(link) });
        await ctx.take('#abc:def+code', { disabled: false });
        out.push([ctx.kept, forgotten]);
      }
      return out;
    });
    await page.screenshot({ path: shot });

    // A space joined from someone else, stood in for the daemon (this one
    // has joined nothing): listed under Joined with its status, and synced
    // on asking.
    const other = 'q'.repeat(52);
    const joinedTab = await context.newPage();
    watch(joinedTab);
    let syncs = 0;
    await joinedTab.route(`${base}/owner/api/joined`, route => route.fulfill({ status: 200, contentType: 'application/json',
      body: JSON.stringify([{ address: other, name: 'Book club', role: 'writer', home: false, online: true, open: false,
        entries: [], status: { synced_at: 0, pending: 2, conflicts: 0, missing: 0 } }]) }));
    await joinedTab.route(`${base}/owner/api/spaces/${other}/level`, route =>
      route.fulfill({ status: 200, contentType: 'application/json', body: '[]' }));
    // Two minutes before now on the page's clock, which the install above
    // set apart from the real one.
    await joinedTab.route(`${base}/owner/api/joined/${other}/sync`, async route => {
      syncs += route.request().method() === 'POST' ? 1 : 0;
      const now = await joinedTab.evaluate(() => Date.now());
      return route.fulfill({ status: 200, contentType: 'application/json',
        body: JSON.stringify({ synced_at: Math.floor((now - 120000) / 1000), pending: 0, conflicts: 0, missing: 0 }) });
    });
    await joinedTab.goto(`${base}/owner/`);
    await joinedTab.waitForSelector(ready);
    result.joined = await joinedTab.evaluate(a => {
      const item = document.querySelector(`[data-space="${a}"]`);
      return item ? { group: item.closest('section').querySelector('h2').textContent, name: item.textContent.trim() } : null;
    }, other);
    await joinedTab.click(`[data-space="${other}"]`);
    await joinedTab.waitForSelector('.sync-now');
    result.joined_before = await joinedTab.textContent('[data-sync]');
    await joinedTab.click('.sync-now');
    await joinedTab.waitForFunction(() => document.querySelector('[data-sync]').textContent.includes('Synced'));
    result.joined_after = await joinedTab.textContent('[data-sync]');
    result.joined_syncs = syncs;
    await joinedTab.close();

    // A page of this origin that asks gets the token; the sandboxed frame
    // inside it gets nothing and cannot read the tab's storage.
    const probe = await context.newPage();
    await probe.route(`${base}/owner/probe.html`, route =>
      route.fulfill({ status: 200, contentType: 'text/html', body: k_probe }));
    await probe.goto(`${base}/owner/probe.html`);
    result.channel = await within(probe.evaluate(() => new Promise(resolve => {
      const inner = document.getElementById('inner').contentWindow;
      addEventListener('message', e => {
        if (e.data === 'asked') {
          const c = new BroadcastChannel('tarnwick.owner');
          c.onmessage = m => {
            if (m.data && typeof m.data.token === 'string') {
              c.close();
              addEventListener('message', r => { if (r.data && r.data.inner) resolve({ token: m.data.token, inner: r.data.inner }); });
              inner.postMessage('report', '*');
            }
          };
          c.postMessage({ ask: true });
        }
      });
      inner.postMessage('ask', '*');
    })), 'answer on the channel');

    // The only room tab now holds a token the daemon refuses, as after a
    // restart; a fresh one offered on the channel is taken, and the tab
    // says it took it.
    await page.close();
    const stale = await context.newPage();
    watch(stale);
    await stale.addInitScript(() => sessionStorage.setItem('tarnwick.owner', '0'.repeat(64)));
    await stale.goto(`${base}/owner/`);
    await stale.waitForSelector('#gone:not([hidden])');
    result.stale = { gone: await stale.textContent('#gone-title') };
    const fresh = await fetch(`${base}/owner/api/session`, {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ code: secondCode }) });
    const offered = (await fresh.json()).token;
    const offer = await context.newPage();
    await offer.route(`${base}/owner/offer.html`, route =>
      route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><title>offer</title>' }));
    await offer.goto(`${base}/owner/offer.html`);
    result.stale.took = await within(offer.evaluate(token => new Promise(resolve => {
      const c = new BroadcastChannel('tarnwick.owner');
      c.onmessage = m => { if (m.data && m.data.took === true) resolve(true); };
      c.postMessage({ token });
    }), offered), 'took');
    await stale.waitForSelector(ready);
    await stale.waitForSelector('html[data-stream="live"]');
    result.stale.kept = await stale.evaluate(() => sessionStorage.getItem('tarnwick.owner')) === offered;
    result.stale.gone_hidden = await stale.evaluate(() => document.getElementById('gone').hidden);
  } catch (e) {
    result.error = String(e);
  }
  console.log(JSON.stringify(result));
  await context.close();
}

main().catch(e => { console.log(JSON.stringify({ launched: true, error: String(e) })); process.exit(0); });
