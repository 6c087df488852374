// The control room's pages for people and devices in headless Chromium
// against the real program: a space's members with their roles, an
// invitation asked for, a member removed behind a confirm; taking a link;
// the person's devices with their state, pairing a new computer (the link,
// its QR code and the command), the claim of the computer that took the
// link answered in the page, and a device removed behind a confirm.
// Prints "PAIR <link>" once the page shows a pairing link, so that the test
// starts the computer that takes it; then waits for that computer's claim.
// "DECLINE <link>" likewise, for a computer the page answers no.
// Writes a screenshot of each page, and one JSON line last.
//   node room_people.cjs <playwright-core dir> <profile dir> <port> <code> <screenshots dir> <space address> <member did>
'use strict';
const path = require('path');
const [, , playwrightDir, profile, port, code, shots, space, memberDid] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');
const { fillDrawn, scrollShown } = require('./room.cjs');

const base = `http://127.0.0.1:${port}`;
const ready = 'html[data-ready="1"]';
// A computer that starts and claims takes a while on a busy machine; the
// waits end on the event, this only bounds them.
const k_claim_wait = { timeout: 120000 };

// Clicks a row's button until its confirm opens: a redraw from the change
// stream can replace the row under the click, which then reaches nothing.
async function clickForDialog(page, selector) {
  const dialog = 'dialog.tw-dialog[open]';
  for (let tries = 0; tries < 10; ++tries) {
    // A confirm the last click opened late stands over the row: not again.
    if (await page.$(dialog)) return;
    await page.click(selector, { timeout: 5000 }).catch(() => {});
    if (await page.waitForSelector(dialog, { timeout: 5000 }).then(() => true, () => false)) return;
  }
  throw new Error(`no confirm opened from ${selector}`);
}

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = { launched: true, csp: [], page_errors: [], failed_requests: [], texts: {} };
  try {
    const page = context.pages()[0] || await context.newPage();
    page.on('console', m => { if (/^Refused to/.test(m.text())) result.csp.push(m.text()); });
    page.on('pageerror', e => result.page_errors.push(String(e)));
    // Every answer of the daemon a page asked for, for the test to look at.
    const answers = [];
    page.on('response', r => {
      const url = new URL(r.url());
      if (url.pathname.startsWith('/owner/api/')) answers.push({ method: r.request().method(), path: url.pathname, status: r.status() });
    });
    await page.setViewportSize({ width: 1280, height: 860 });
    await page.goto(`${base}/owner/#${code}`);
    await page.waitForSelector(ready);
    await page.waitForSelector('html[data-stream="live"]');
    const token = await page.evaluate(() => sessionStorage.getItem('tarnwick.owner'));
    const api = async (method, at, body) => {
      const headers = { authorization: `Bearer ${token}` };
      if (body !== undefined) headers['content-type'] = 'application/json';
      const answer = await fetch(`${base}/owner/api/${at}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
      const text = await answer.text();
      let json = null;
      try { json = JSON.parse(text); } catch { /* a sentence */ }
      return { status: answer.status, text, json };
    };
    const shot = async name => page.screenshot({ path: path.join(shots, `room-${name}.png`) });
    const text = async name => { result.texts[name] = await page.evaluate(() => document.body.innerText); };

    // ---- A space's people ----
    await page.click(`[data-space="${space}"]`);
    await page.waitForSelector('li.member');
    result.members_api = (await api('GET', `spaces/${space}/members`)).json;
    result.members_shown = await page.$$eval('li.member', rows => rows.map(r => ({
      did: r.dataset.member, role: r.querySelector('.role').textContent, name: r.querySelector('.member-name').textContent,
      removable: r.querySelector('button[data-remove]') !== null,
    })));

    await page.selectOption('#invite-role', 'collaborator');
    await page.click('form.invite button');
    await page.waitForSelector('[data-not-yet="invite"], [data-invite], [data-said="invite"]');
    // What the route answers when asked the same, beside what the page showed.
    result.invite_api = await api('POST', `spaces/${space}/invite`, { role: 'collaborator' });
    result.invite_shown = await page.evaluate(() => {
      const link = document.querySelector('#invite-link');
      const said = document.querySelector('[data-not-yet="invite"], [data-said="invite"]');
      return {
        kind: document.querySelector('[data-invite]') ? 'link' : document.querySelector('[data-not-yet="invite"]') ? 'not_yet' : 'said',
        text: said ? said.innerText : null, link: link ? link.value : null,
        role: document.querySelector('[data-invite]')?.dataset.invite ?? null,
        error_layer: !document.getElementById('error').hidden,
      };
    });
    if (result.invite_shown.kind === 'link') {
      await page.waitForFunction(() => document.querySelector('[data-invite] img.qr')?.complete);
      result.invite_shown.qr_width = await page.$eval('[data-invite] img.qr', i => i.naturalWidth);
    }
    await text('members');
    await shot('members');

    await clickForDialog(page, `li.member[data-member="${memberDid}"] button[data-remove]`);
    result.remove_asked = await page.textContent('dialog.tw-dialog .tw-dialog-title');
    await page.click('dialog.tw-dialog .tw-dialog-ok');
    await page.waitForSelector(`li.member[data-member="${memberDid}"]`, { state: 'detached' });
    result.members_after = (await api('GET', `spaces/${space}/members`)).json;
    result.members_shown_after = await page.$$eval('li.member', rows => rows.map(r => r.dataset.member));

    // ---- Taking a link: this space's own link, which this computer keeps ----
    const kept = (await api('GET', 'spaces')).json.find(s => s.address === space);
    await page.click('#take-link');
    await fillDrawn(page, '#take-field', kept.link_fragment);
    await page.click('#take-form button');
    await page.waitForSelector('[data-taken]');
    result.take_api = await api('POST', 'join', { link: kept.link_fragment });
    result.take_shown = await page.evaluate(() => {
      const shown = document.querySelector('[data-taken]');
      return { tone: shown.dataset.taken, text: shown.innerText, error_layer: !document.getElementById('error').hidden };
    });
    await text('take');
    await shot('take');

    // ---- The person's devices, and pairing a new computer ----
    await page.click('#devices-link');
    await page.waitForSelector('li.device');
    await page.waitForSelector('li.device [data-state]:not([data-state="quiet"])');
    result.devices_api = (await api('GET', 'devices')).json;
    result.devices_shown = await page.$$eval('li.device', rows => rows.map(r => ({
      id: r.dataset.device, name: r.querySelector('.device-title strong').textContent,
      state: r.querySelector('[data-state]').dataset.state, words: r.querySelector('[data-state]').textContent,
      removable: r.querySelector('button[data-remove]') !== null,
    })));

    await page.click('#pair-new');
    await page.waitForSelector('.offer[data-offer="live"] img.qr');
    await page.waitForFunction(() => document.querySelector('.offer img.qr').complete);
    result.offer = await page.evaluate(() => ({
      link: document.getElementById('pair-link').value,
      command: document.getElementById('pair-command').value,
      qr_width: document.querySelector('.offer img.qr').naturalWidth,
      words: document.querySelector('.offer').innerText,
    }));
    await text('pairing');
    await shot('pairing');
    console.log(`PAIR ${result.offer.link}`);

    await page.waitForSelector('.claim [data-mark]', k_claim_wait);
    result.claim_api = (await api('GET', 'claim')).json;
    result.claim_shown = await page.evaluate(() => ({
      mark: document.querySelector('.claim [data-mark]').textContent,
      answers: [...document.querySelectorAll('.claim button')].map(b => b.dataset.answer),
      badge: !document.getElementById('claim-badge').hidden,
    }));
    await text('claim');
    await shot('claim');
    await page.click('.claim button[data-answer="shared"]');
    await page.waitForSelector('.claim', { state: 'detached' });
    await page.waitForFunction(() => document.querySelectorAll('li.device').length === 2, null, k_claim_wait);
    result.devices_after_pairing = (await api('GET', 'devices')).json;
    result.claim_after = (await api('GET', 'claim')).json;
    result.devices_shown_after = await page.$$eval('li.device', rows => rows.map(r => r.dataset.device));
    result.paired_words = await page.$$eval('li.device', rows => rows.filter(r => !r.querySelector('.device-title .tag'))
      .map(r => r.querySelector('[data-state]').textContent));
    await text('devices');
    await shot('devices');

    const other = result.devices_shown_after.find(id => !result.devices_shown.some(d => d.id === id));
    await clickForDialog(page, `li.device[data-device="${other}"] button[data-remove]`);
    result.device_remove_asked = await page.textContent('dialog.tw-dialog .tw-dialog-title');
    await page.click('dialog.tw-dialog .tw-dialog-ok');
    await page.waitForSelector(`li.device[data-device="${other}"]`, { state: 'detached' });
    result.removed_device = other;
    result.devices_after_removal = (await api('GET', 'devices')).json.map(d => d.id);
    result.removed_rows = (await api('GET', 'removed')).json;
    result.error_layer = !(await page.evaluate(() => document.getElementById('error').hidden));
    result.answers = answers;

    // The devices page with a pairing link at phone width; the computer
    // that takes this one is answered no.
    await page.setViewportSize({ width: 390, height: 844 });
    await page.click('#pair-new');
    await page.waitForSelector('.offer[data-offer="live"] img.qr');
    result.phone_overflow = await page.evaluate(() => document.getElementById('canvas').scrollWidth > document.getElementById('canvas').clientWidth);
    await shot('devices-phone');
    console.log(`DECLINE ${await page.$eval('#pair-link', e => e.value)}`);
    await page.waitForSelector('.claim button[data-answer="no"]', k_claim_wait);
    result.declined_mark = await page.textContent('.claim [data-mark]');
    await page.click('.claim button[data-answer="no"]');
    await page.waitForSelector('.claim', { state: 'detached' });
    result.devices_after_decline = (await api('GET', 'devices')).json.map(d => d.id);

    // Answers this daemon does not give today, stood in for one tab: a
    // device on an older program and one out of reach, claims of each
    // kind, and an invitation minted (its QR drawn by the real route).
    const alt = await context.newPage();
    alt.on('pageerror', e => result.page_errors.push(String(e)));
    const ids = result.devices_after_removal;
    await alt.route(`${base}/owner/api/devices`, route => route.fulfill({ status: 200, contentType: 'application/json',
      body: JSON.stringify(['older', 'away'].map(id => ({ id, name: `The ${id} one`, kind: 'server', os: 'Linux', uptime: 'always_on',
        primary: false, authentications: [{ did: `did:dht:${id}`, mark: 'x', about: { daemon: true, os: 'Linux' }, mine: true }] }))) }));
    await alt.route(`${base}/owner/api/devices/status`, route => route.fulfill({ status: 200, contentType: 'application/json',
      body: JSON.stringify({ older: { older: true }, away: { reachable: false } }) }));
    let claim = null;
    await alt.route(`${base}/owner/api/claim`, route => route.request().method() === 'GET'
      ? route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(claim) }) : route.continue());
    const link = `#${'y'.repeat(52)}:key+${'ab'.repeat(12)}`;
    await alt.route(`${base}/owner/api/spaces/${space}/invite`, route => route.fulfill({ status: 200,
      contentType: 'application/json', body: JSON.stringify({ id: 'f'.repeat(64), link, role: 'admin' }) }));
    await alt.goto(`${base}/owner/`);
    await alt.waitForSelector(ready);
    await alt.click('#devices-link');
    await alt.waitForSelector('li.device[data-device="away"] [data-state]');
    // The rows are drawn before the status answer: wait until it is read.
    await alt.waitForFunction(() => [...document.querySelectorAll('li.device [data-state]')]
      .every(s => !s.textContent.startsWith('Asking it how it is')));
    result.stood_in_states = await alt.$$eval('li.device', rows => Object.fromEntries(rows.map(r =>
      [r.dataset.device, r.querySelector('[data-state]').textContent])));
    result.stood_in_claims = {};
    const kinds = {
      shared_only: { did: 'did:dht:a', mark: 'm', about: { daemon: true, shared_only: true }, shared_only: true, tap: false, agent: null, ask: null, daemon: true, looks_like: 'the old laptop' },
      tap: { did: 'did:dht:b', mark: 'm', about: null, shared_only: false, tap: true, agent: null, ask: null, daemon: true, looks_like: null },
      agent: { did: 'did:dht:c', mark: 'm', about: null, shared_only: false, tap: false, agent: 'Helper', ask: null, daemon: false, looks_like: null },
    };
    for (const [kind, stood] of Object.entries(kinds)) {
      claim = stood;
      await alt.evaluate(() => { document.querySelector('.claim')?.remove(); });
      await alt.reload();
      await alt.waitForSelector('.claim button');
      result.stood_in_claims[kind] = await alt.evaluate(() => ({
        title: document.querySelector('.claim strong').textContent,
        text: document.querySelector('.claim').innerText,
        answers: [...document.querySelectorAll('.claim button')].map(b => ({ answer: b.dataset.answer, disabled: b.disabled })),
      }));
    }
    claim = null;
    await alt.reload();
    await alt.waitForSelector(ready);
    await alt.click(`[data-space="${space}"]`);
    await alt.waitForSelector('form.invite');
    await alt.selectOption('#invite-role', 'admin');
    await alt.click('form.invite button');
    await alt.waitForSelector('[data-invite] img.qr');
    await alt.waitForFunction(() => document.querySelector('[data-invite] img.qr').complete);
    result.stood_in_invite = await alt.evaluate(() => ({
      role: document.querySelector('[data-invite]').dataset.invite,
      link: document.getElementById('invite-link').value,
      words: document.querySelector('[data-invite]').innerText,
      qr_width: document.querySelector('[data-invite] img.qr').naturalWidth,
    }));
    result.stood_in_link = link;
    await alt.setViewportSize({ width: 1280, height: 860 });
    await scrollShown(alt, '[data-invite]');
    await alt.screenshot({ path: path.join(shots, 'room-invite-link.png') });
    await alt.close();
  } catch (e) {
    result.error = String(e);
  }
  console.log(JSON.stringify(result));
  await context.close();
}

main().catch(e => { console.log(JSON.stringify({ launched: true, error: String(e) })); process.exit(0); });
