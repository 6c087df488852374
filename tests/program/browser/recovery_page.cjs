// Drives headless Chromium through the recovery page, /owner/recovery, of
// the real daemon: the code in the fragment signs the tab in; the form
// sends a file that is no recovery file, then a written-down ID that is
// no key, to the real restore; then a real recovery file with its
// passphrase, and the written-down key of the same identity, each restoring
// the account; then the restore's answers are stood in with page.route,
// one per submission, to see the page's words for each. Prints one JSON
// line with what every step saw.
//   node recovery_page.cjs <playwright-core dir> <profile dir> <daemon port> <screenshot dir> <code>
//        <recovery file> <passphrase> <written-down key>
'use strict';
const path = require('path');
const [, , playwrightDir, profile, port, shots, code, sealFile, passphrase, key] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');

const base = `http://127.0.0.1:${port}`;
const k_bound = { timeout: 60000 };  // bounds a wait for an event; nothing is timed by it
const k_seal = '-----BEGIN TARNWICK RECOVERY SEAL-----\nc2VhbGVkIGJ5dGVz\n-----END TARNWICK RECOVERY SEAL-----\n';

function recorder(page) {
  const seen = { requests: [], fetches: [] };
  page.on('request', r => {
    const url = new URL(r.url());
    if (!url.pathname.startsWith('/owner/api/')) return;
    seen.requests.push({ method: r.method(), path: url.pathname, body: r.postData(),
                         auth: r.headers()['authorization'] || null });
  });
  return seen;
}

const outcome = page => page.evaluate(() => {
  const box = document.getElementById('outcome');
  return { kind: box.dataset.kind || null, lines: [...box.querySelectorAll('p')].map(p => p.textContent) };
});

// Submits the form and waits until the page has drawn the restore's answer.
// With `answer`, the restore's status and body beside what the page drew.
async function submit(page, answer) {
  const answered = page.waitForResponse(r => new URL(r.url()).pathname === '/owner/api/restore', k_bound);
  await page.click('#go');
  const response = await answered;
  await page.waitForFunction(() => !document.getElementById('go').disabled, null, k_bound);
  const drawn = await outcome(page);
  if (answer) drawn.answer = { status: response.status(), body: await response.text() };
  return drawn;
}

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = { launched: true };
  await context.exposeBinding('noteFetch', ({ page }, url, href) => {
    (page.fetches || (page.fetches = [])).push({ url, href });
  });
  await context.addInitScript(() => {
    const original = window.fetch;
    window.fetch = function (input, init) {
      const href = location.href;
      if (window.noteFetch) window.noteFetch(input instanceof Request ? input.url : String(input), href);
      return original.call(this, input, init);
    };
  });
  try {
    // Signed in by the fragment, then the two ways of the form against
    // this build's restore.
    const page = await context.newPage();
    const seen = recorder(page);
    await page.goto(`${base}/owner/recovery#${code}`);
    await page.waitForFunction(() => document.documentElement.dataset.ready === '1', null, k_bound);
    Object.assign(seen, await page.evaluate(() => ({
      url: location.href,
      token: sessionStorage.getItem('tarnwick.owner'),
      note: document.getElementById('signin').textContent,
      hand_hidden: document.getElementById('by-hand').hidden,
    })));
    await page.setInputFiles('#seal', { name: 'tarnwick-recovery.seal', mimeType: 'text/plain',
                                        buffer: Buffer.from(k_seal) });
    await page.fill('#passphrase', 'correct horse battery staple');
    seen.by_file = await submit(page);
    await page.screenshot({ path: path.join(shots, 'recovery-form.png'), fullPage: true });
    await page.check('input[name="way"][value="handwritten"]');
    seen.file_hidden = await page.evaluate(() => document.getElementById('by-file').hidden);
    await page.fill('#handwritten', '  0123 4567 89AB | CDEF  ');
    seen.by_hand = await submit(page);
    await page.screenshot({ path: path.join(shots, 'recovery-not-a-key.png'), fullPage: true });

    // The real recovery file, chosen as the person would, then the key
    // written down for the same identity.
    await page.check('input[name="way"][value="file"]');
    await page.setInputFiles('#seal', sealFile);
    await page.fill('#passphrase', passphrase);
    seen.real_file = await submit(page, true);
    await page.screenshot({ path: path.join(shots, 'recovery-real-file.png'), fullPage: true });
    await page.check('input[name="way"][value="handwritten"]');
    await page.fill('#handwritten', key);
    seen.real_key = await submit(page, true);
    await page.screenshot({ path: path.join(shots, 'recovery-real-key.png'), fullPage: true });
    seen.fetches = [...(page.fetches || [])];
    result.signed = seen;
    await page.close();

    // The restore's answers stood in, one per submission.
    const answers = [
      { status: 400, contentType: 'text/plain', body: 'wrong passphrase, or the seal is corrupt' },
      { status: 400, contentType: 'text/plain', body: 'not a tarnwick recovery seal' },
      { status: 400, contentType: 'text/plain',
        body: 'this device has spaces of its own; restoring would orphan their addresses' },
      { status: 400, contentType: 'text/plain', body: 'seal format v3 is not supported' },
      { status: 200, contentType: 'application/json',
        body: JSON.stringify({ promoted: ['a'.repeat(52), 'b'.repeat(52)], without_files: ['c'.repeat(52)],
                               user_did: 'did:dht:' + 'd'.repeat(52) }) },
      { status: 200, contentType: 'application/json',
        body: JSON.stringify({ promoted: ['a'.repeat(52)], without_files: [], user_did: 'did:dht:x' }) },
    ];
    const stood = await context.newPage();
    const stood_seen = recorder(stood);
    let next = 0;
    await stood.route(url => url.pathname === '/owner/api/restore', route => route.fulfill(answers[next++]));
    await stood.goto(`${base}/owner/recovery`);
    await stood.waitForFunction(() => document.documentElement.dataset.ready === '1', null, k_bound);
    await stood.check('input[name="way"][value="handwritten"]');
    await stood.click('#go');
    await stood.waitForFunction(() => !document.getElementById('outcome').hidden, null, k_bound);
    stood_seen.empty = await outcome(stood);
    await stood.fill('#handwritten', '0123 4567');
    stood_seen.answers = [];
    for (let i = 0; i < answers.length; ++i) stood_seen.answers.push(await submit(stood));
    await stood.screenshot({ path: path.join(shots, 'recovery-done.png'), fullPage: true });
    result.stood = stood_seen;
    await stood.close();

    // A fragment that is no code: nothing is sent.
    const odd = await context.newPage();
    const odd_seen = recorder(odd);
    await odd.goto(`${base}/owner/recovery#not-a-code`);
    await odd.waitForFunction(() => document.documentElement.dataset.ready === '1', null, k_bound);
    odd_seen.note = await odd.evaluate(() => document.getElementById('signin').textContent);
    odd_seen.url = odd.url();
    result.odd = odd_seen;
    await odd.close();
  } catch (e) {
    result.error = String(e);
  }
  console.log(JSON.stringify(result));
  await context.close();
}

main().catch(e => { console.log(JSON.stringify({ launched: true, error: String(e) })); process.exit(0); });
