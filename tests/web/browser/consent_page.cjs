// Drives the consent page, /v/a/, of the test's web server in headless
// Chromium, the way an outside site uses it: a page of another loopback
// origin opens it with window.open and asks over postMessage. The key and
// the delegation the test made are put where device.js keeps them. Every
// page of the daemon's origin counts its calls to crypto.subtle.sign and
// the policy violations it sees. Prints one JSON line with what each case
// saw, and what answer.js gave for each of the test's calls.
//   node consent_page.cjs <playwright-core> <profile> <port> <screenshot dir> <setup as JSON> <calls as JSON>
'use strict';
const http = require('http');
const path = require('path');
const [, , playwrightDir, profile, port, shots, setup_json, calls_json] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');

const base = `http://127.0.0.1:${port}`;
const setup = JSON.parse(setup_json);
const calls = JSON.parse(calls_json);
const k_bound = 60000;  // bounds a wait for an event; nothing is timed by it

// The outside site: "/" is the asking page, "/other" a page of a second
// origin that the asking page frames and that tries to ask too.
function site_page(daemon) {
  return `<!doctype html><title>An outside site</title><p>An outside site</p><script>
window.got = [];
addEventListener('message', e => window.got.push({ origin: e.origin, data: e.data, from_consent: !!window.w && e.source === window.w }));
window.open_consent = () => { window.w = window.open(${JSON.stringify(daemon + '/v/a/')}, 'tarnwick_consent', 'popup,width=460,height=620'); };
window.ask = data => window.w.postMessage(data, ${JSON.stringify(daemon)});
window.frame_in = (src, name) => new Promise(resolve => {
  const f = document.createElement('iframe');
  f.name = name;
  f.onload = () => resolve(true);
  f.src = src;
  document.body.append(f);
});
</script>`;
}
// A window of another origin that holds the consent window as its opener
// and asks it too.
const other_page = `<!doctype html><title>Another origin</title><script>
window.got = [];
addEventListener('message', e => window.got.push({ origin: e.origin, data: e.data }));
window.poke = nonce => {
  opener.postMessage({ kind: 'tarnwick.sign-in', nonce }, '*');
  return !!opener;
};
</script>`;

function serve(routes) {
  return new Promise(resolve => {
    const server = http.createServer((req, res) => {
      const body = routes[req.url.split('?')[0]];
      res.writeHead(body === undefined ? 404 : 200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(body === undefined ? '' : body);
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

function bounded(promise, why) {
  let timer;
  const guard = new Promise((_, no) => { timer = setTimeout(() => no(new Error(why)), k_bound); });
  return Promise.race([promise, guard]).finally(() => clearTimeout(timer));
}

const answer_kind = 'tarnwick.answer';
const has = (kind) => `window.got.some(m => m.data && m.data.kind === '${kind}')`;

async function main() {
  const other = await serve({ '/other': other_page });
  const other_origin = `http://127.0.0.1:${other.address().port}`;
  const site = await serve({ '/': site_page(base) });
  const site_origin = `http://127.0.0.1:${site.address().port}`;

  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const consent_requests = [];
  context.on('request', r => {
    if (new URL(r.url()).pathname === '/v/a/a.js') consent_requests.push(r.url());
  });
  await context.addInitScript(daemon_port => {
    if (location.port !== daemon_port) return;
    window.__signs = 0;
    window.__violations = [];
    const sign = SubtleCrypto.prototype.sign;
    SubtleCrypto.prototype.sign = function (...args) {
      window.__signs += 1;
      return sign.apply(this, args);
    };
    addEventListener('securitypolicyviolation', e => window.__violations.push(e.violatedDirective));
  }, String(port));

  const out = { site_origin, other_origin, cases: {} };
  try {
    // The browser's key and delegation, kept as device.js keeps them.
    const home = await context.newPage();
    await home.goto(`${base}/healthz`);
    out.did = await home.evaluate(async ({ pkcs8_hex, public_hex, delegation }) => {
      const bytes = hex => new Uint8Array(hex.match(/../g).map(b => parseInt(b, 16)));
      const privateKey = await crypto.subtle.importKey('pkcs8', bytes(pkcs8_hex), { name: 'Ed25519' }, false, ['sign']);
      const publicKey = await crypto.subtle.importKey('raw', bytes(public_hex), { name: 'Ed25519' }, true, ['verify']);
      const db = await new Promise((resolve, reject) => {
        const asked = indexedDB.open('tarnwick.device', 1);
        asked.onupgradeneeded = () => asked.result.createObjectStore('self');
        asked.onsuccess = () => resolve(asked.result);
        asked.onerror = () => reject(asked.error);
      });
      await new Promise((resolve, reject) => {
        const t = db.transaction('self', 'readwrite');
        t.objectStore('self').put({ publicKey, privateKey }, 'key');
        t.objectStore('self').put(delegation, 'delegation');
        t.oncomplete = resolve;
        t.onerror = () => reject(t.error);
      });
      db.close();
      return (await (await import('/v/device.js')).identity()).did;
    }, setup);

    // answer.js, as served, on the test's calls.
    out.calls = await home.evaluate(async calls => {
      const a = await import('/v/a/answer.js');
      return calls.map(([name, ...args]) => {
        const got = a[name](...args);
        return got === undefined ? null : got;
      });
    }, calls);

    // The page's own answer headers.
    const head = await context.request.get(`${base}/v/a/`);
    out.headers = head.headers();

    const sitePage = await context.newPage();
    await sitePage.goto(site_origin + '/');

    // Opens the consent window from the site and waits for it to listen.
    const open = async () => {
      await sitePage.evaluate(() => { window.got = []; });
      const opened = context.waitForEvent('page', { timeout: k_bound });
      await sitePage.evaluate(() => window.open_consent());
      const popup = await opened;
      await sitePage.waitForFunction(has('tarnwick.ready'), null, { timeout: k_bound });
      return popup;
    };
    const asked = popup => popup.waitForFunction(() => ['asking', 'none'].includes(document.documentElement.dataset.state),
                                                  null, { timeout: k_bound });
    const before = async popup => ({
      state: await popup.evaluate(() => document.documentElement.dataset.state),
      said: await popup.textContent('#said'),
      hint: await popup.textContent('#hint'),
      who: await popup.getAttribute('#who-id', 'title'),
      renew: await popup.evaluate(() => document.getElementById('renew').hidden ? null
                                        : document.getElementById('renew').textContent),
      signs: await popup.evaluate(() => window.__signs),
      violations: await popup.evaluate(() => window.__violations),
      got: await sitePage.evaluate(() => window.got),
    });
    // The window closes itself once it has answered, which can come before
    // the click's own steps end; a click that closed the window landed.
    const press = async (popup, selector) => {
      try {
        await popup.click(selector);
      } catch (e) {
        if (!popup.isClosed()) throw e;
      }
    };
    const answered = async popup => {
      const closed = popup.isClosed() ? Promise.resolve() : new Promise(r => popup.once('close', r));
      await sitePage.waitForFunction(has(answer_kind), null, { timeout: k_bound });
      await bounded(closed, 'the consent window did not close');
      return sitePage.evaluate(() => window.got);
    };

    // Yes: the ask names another origin in its data, which must not count.
    {
      const popup = await open();
      await sitePage.evaluate(() => window.ask({ kind: 'tarnwick.sign-in', nonce: 'yes-nonce-1', origin: 'https://bank.example' }));
      await asked(popup);
      const seen = await before(popup);
      await popup.screenshot({ path: path.join(shots, 'consent_page.png') });
      await press(popup, '#yes');
      seen.after = await answered(popup);
      out.cases.yes = seen;
    }

    // No: a refusal, and nothing signed.
    {
      const popup = await open();
      await sitePage.evaluate(() => window.ask({ kind: 'tarnwick.sign-in', nonce: 'no-nonce-1' }));
      await asked(popup);
      const seen = await before(popup);
      const signs = popup.evaluate(() => window.__signs);
      seen.signs_at_no = await signs;
      await press(popup, '#no');
      seen.after = await answered(popup);
      out.cases.no = seen;
    }

    // A window of another origin, opened from the consent window so that it
    // holds it, asks first; then the opener asks with a malformed ask, then
    // a good one.
    {
      const popup = await open();
      const opened = context.waitForEvent('page', { timeout: k_bound });
      await popup.evaluate(src => { window.open(src, 'other_window'); }, other_origin + '/other');
      const other_window = await opened;
      await other_window.waitForLoadState();
      const seen = { found: await other_window.evaluate(() => window.poke('other-nonce')) };
      await sitePage.evaluate(() => window.ask({ kind: 'tarnwick.sign-in', nonce: 'has a space' }));
      await sitePage.evaluate(() => window.ask({ kind: 'tarnwick.sign-in', nonce: 'site-nonce-2' }));
      await asked(popup);
      Object.assign(seen, await before(popup));
      // A second ask from the opener does not replace the first.
      await sitePage.evaluate(() => window.ask({ kind: 'tarnwick.sign-in', nonce: 'late-nonce' }));
      await press(popup, '#yes');
      seen.after = await answered(popup);
      seen.other_got = await other_window.evaluate(() => window.got);
      await other_window.close();
      out.cases.others = seen;
    }

    // Closed without a word: the site hears no.
    {
      const popup = await open();
      await sitePage.evaluate(() => window.ask({ kind: 'tarnwick.sign-in', nonce: 'closed-nonce' }));
      await asked(popup);
      await popup.close({ runBeforeUnload: true });
      await sitePage.waitForFunction(has(answer_kind), null, { timeout: k_bound });
      out.cases.closed = { got: await sitePage.evaluate(() => window.got) };
    }

    // Kept delegations other than the first: one near its end, then none.
    const keep_delegation = value => home.evaluate(async value => {
      const db = await new Promise((resolve, reject) => {
        const asked = indexedDB.open('tarnwick.device', 1);
        asked.onsuccess = () => resolve(asked.result);
        asked.onerror = () => reject(asked.error);
      });
      await new Promise((resolve, reject) => {
        const t = db.transaction('self', 'readwrite');
        if (value === null) t.objectStore('self').delete('delegation');
        else t.objectStore('self').put(value, 'delegation');
        t.oncomplete = resolve;
        t.onerror = () => reject(t.error);
      });
      db.close();
    }, value);

    // Near its end: the page says so, and signs in all the same.
    {
      await keep_delegation(setup.renewing);
      const popup = await open();
      await sitePage.evaluate(() => window.ask({ kind: 'tarnwick.sign-in', nonce: 'renew-nonce' }));
      await asked(popup);
      const seen = await before(popup);
      await popup.screenshot({ path: path.join(shots, 'consent_page_renew.png') });
      await press(popup, '#yes');
      seen.after = await answered(popup);
      out.cases.renew = seen;
    }

    // No account: nothing to offer, and the site hears the same no.
    {
      await keep_delegation(null);
      const popup = await open();
      await sitePage.evaluate(() => window.ask({ kind: 'tarnwick.sign-in', nonce: 'none-nonce' }));
      await asked(popup);
      const seen = await before(popup);
      seen.yes_shown = await popup.evaluate(() => !document.getElementById('yes').hidden);
      seen.back = await popup.textContent('#no');
      await press(popup, '#no');
      seen.after = await answered(popup);
      out.cases.none = seen;
    }

    // The site asks, then its tab moves to another origin before the yes:
    // the answer is for the origin that asked, so the newcomer hears nothing.
    {
      await keep_delegation(setup.delegation);
      const popup = await open();
      await sitePage.evaluate(() => window.ask({ kind: 'tarnwick.sign-in', nonce: 'moved-nonce' }));
      await asked(popup);
      await sitePage.goto(other_origin + '/other');
      const closed = new Promise(r => popup.once('close', r));
      await press(popup, '#yes');
      await bounded(closed, 'the consent window did not close');
      out.cases.moved = { got: await sitePage.evaluate(() => window.got) };
      await sitePage.goto(site_origin + '/');
    }

    // Framed by the outside site: the page's own header keeps it out, so
    // its logic is never fetched.
    {
      const fetched = consent_requests.length;
      await sitePage.evaluate(() => { window.got = []; });
      await sitePage.evaluate(src => window.frame_in(src, 'framed'), base + '/v/a/');
      const frame = sitePage.frames().find(f => f.name() === 'framed');
      out.cases.framed_outside = {
        logic_fetched: consent_requests.length - fetched,
        title: await frame.evaluate(() => document.title).catch(() => null),
        got: await sitePage.evaluate(() => window.got),
      };
    }

    // Framed by a page of the daemon's origin, which the header lets in:
    // the script sees it is framed and does nothing.
    {
      await home.evaluate(() => {
        window.got = [];
        addEventListener('message', e => window.got.push(e.data));
      });
      await home.evaluate(src => new Promise(resolve => {
        const f = document.createElement('iframe');
        f.name = 'self_framed';
        f.onload = resolve;
        f.src = src;
        document.body.append(f);
      }), base + '/v/a/');
      const frame = home.frames().find(f => f.name() === 'self_framed');
      await frame.waitForFunction(() => document.documentElement.dataset.state !== undefined, null, { timeout: k_bound });
      out.cases.framed_self = {
        state: await frame.evaluate(() => document.documentElement.dataset.state),
        buttons: await frame.evaluate(() => [...document.querySelectorAll('button')].filter(b => !b.hidden).length),
        got: await home.evaluate(() => window.got),
      };
    }
  } catch (e) {
    out.error = String(e.stack || e);
  } finally {
    await context.close();
    site.close();
    other.close();
  }
  console.log(JSON.stringify(out));
}

main().catch(e => console.log(JSON.stringify({ error: String(e.stack || e) })));
