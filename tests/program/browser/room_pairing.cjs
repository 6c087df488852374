// The devices page's pairing card in headless Chromium against the real
// program, which listens only to itself and has no relay: the offer says
// why the other computer may not find this one and what the person can do.
// Then, in a second tab with answers this daemon does not give here stood
// in: the local network's offer beside it, and a "No" to a computer's claim
// read as one.
// Writes a screenshot of each state, and one JSON line last.
//   node room_pairing.cjs <playwright-core dir> <profile dir> <port> <code> <screenshots dir>
'use strict';
const path = require('path');
const [, , playwrightDir, profile, port, code, shots] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');
const { scrollShown } = require('./room.cjs');

const base = `http://127.0.0.1:${port}`;
const ready = 'html[data-ready="1"]';

async function card(page) {
  return page.evaluate(() => {
    const offer = document.querySelector('section[aria-label="Pair a new computer"]');
    const value = id => document.getElementById(id)?.value ?? null;
    return {
      state: offer.querySelector('[data-offer]')?.dataset.offer ?? null,
      text: offer.innerText,
      command: value('pair-command'),
      link: value('pair-link'),
      local: value('pair-local'),
      notes: [...offer.querySelectorAll('[data-note]')].map(n => n.textContent),
      codes: [...offer.querySelectorAll('[data-note] code')].map(c => c.textContent),
      error_layer: !document.getElementById('error').hidden,
    };
  });
}

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = { launched: true, page_errors: [] };
  try {
    const page = context.pages()[0] || await context.newPage();
    page.on('pageerror', e => result.page_errors.push(String(e)));
    await page.setViewportSize({ width: 1280, height: 860 });
    await page.goto(`${base}/owner/#${code}`);
    await page.waitForSelector(ready);
    const token = await page.evaluate(() => sessionStorage.getItem('tarnwick.owner'));
    const api = async (method, at) => {
      const answer = await fetch(`${base}/owner/api/${at}`, { method, headers: { authorization: `Bearer ${token}` } });
      const text = await answer.text();
      try { return JSON.parse(text); } catch { return text; }
    };

    // The real offer: loopback only, no relay.
    await page.click('#devices-link');
    await page.click('#pair-new');
    await page.waitForSelector('.offer[data-offer="live"]');
    result.real = await card(page);
    result.real_api = await api('POST', 'remote-pair');
    await scrollShown(page, 'section[aria-label="Pair a new computer"]');
    await page.screenshot({ path: path.join(shots, 'room-pairing-found-nowhere.png') });

    // Stood in: this computer on the local network, and a computer's claim.
    const alt = await context.newPage();
    alt.on('pageerror', e => result.page_errors.push(String(e)));
    await alt.setViewportSize({ width: 1280, height: 900 });
    const local = `https://192.168.1.5:8443/v/#${'y'.repeat(52)}:key+${'ab'.repeat(16)}`;
    await alt.route(`${base}/owner/api/pair?go=home`, route => route.fulfill({ status: 200, contentType: 'application/json',
      body: JSON.stringify({ expires_in: 120, lan: true, svg: '', url: local }) }));
    let claim = null;
    let answered = null;
    await alt.route(`${base}/owner/api/claim`, route => {
      if (route.request().method() === 'GET')
        return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(claim) });
      answered = JSON.parse(route.request().postData() || 'null');
      claim = null;
      return route.fulfill({ status: 200, contentType: 'application/json', body: '{}' });
    });
    await alt.goto(`${base}/owner/`);
    await alt.waitForSelector(ready);
    await alt.click('#devices-link');
    await alt.click('#pair-new');
    await alt.waitForSelector('#pair-local');
    result.lan = await card(alt);
    result.lan_local = local;
    await scrollShown(alt, 'section[aria-label="Pair a new computer"]');
    await alt.screenshot({ path: path.join(shots, 'room-pairing-local.png') });

    claim = { did: `did:dht:${'q'.repeat(52)}`, mark: 'KTRM', daemon: true, about: { os: 'Linux', daemon: true } };
    await alt.reload();
    await alt.waitForSelector(ready);
    await alt.click('#devices-link');
    await alt.click('#pair-new');
    await alt.waitForSelector('.offer[data-offer="live"]');
    await alt.waitForSelector('.claim button[data-answer="no"]');
    await alt.click('.claim button[data-answer="no"]');
    await alt.waitForSelector('[data-offer="declined"]');
    result.declined = await card(alt);
    result.declined_answer = answered;
    result.claim_gone = await alt.evaluate(() => document.querySelector('.claim') === null);
    await scrollShown(alt, 'section[aria-label="Pair a new computer"]');
    await alt.screenshot({ path: path.join(shots, 'room-pairing-declined.png') });
    await alt.close();
  } catch (e) {
    result.error = String(e);
  }
  console.log(JSON.stringify(result));
  await context.close();
}

main().catch(e => { console.log(JSON.stringify({ launched: true, error: String(e) })); process.exit(0); });
