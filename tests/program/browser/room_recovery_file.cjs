// The recovery section of the room's Backups page in headless Chromium
// against two real programs: on A the person types two passphrases that
// differ (nothing sent), one too short (the daemon's words), then makes the
// recovery file, which the browser saves; reads the key to write down and
// hides it again. On B, a fresh program, the recovery page takes the saved
// file with its passphrase; on C, another, the key as drawn is typed in.
// Writes screenshots of the made file, the key and B's and C's answers, and
// one JSON line last.
//   node room_recovery_file.cjs <playwright-core dir> <profile dir> <A's port> <A's code>
//        <B's port> <B's code> <C's port> <C's code> <passphrase> <where the file is saved> <screenshot dir>
'use strict';
const path = require('path');
const [, , playwrightDir, profile, portA, codeA, portB, codeB, portC, codeC, passphrase, saved, shots] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');
const { openRoom, fillDrawn } = require('./room.cjs');
const { makeRecoveryFile, restoreOn } = require('./recovery_steps.cjs');

const k_bound = { timeout: 60000 };  // bounds a wait for an event; nothing is timed by it

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = { launched: true, csp: [], page_errors: [] };
  try {
    const a = `http://127.0.0.1:${portA}`;
    const { page, token } = await openRoom(context, result, { base: a, code: codeA, height: 1000, bound: k_bound });
    const seals = [];
    page.on('request', r => { if (new URL(r.url()).pathname === '/owner/api/seal') seals.push(r.method()); });
    await page.click('#backups-link');
    await page.waitForSelector('[data-panel="recovery"] #recovery-make', k_bound);

    const said = () => page.textContent('[data-said="seal"]');
    const make = async (first, again) => {
      await fillDrawn(page, '#recovery-pass', first);
      await fillDrawn(page, '#recovery-again', again);
      await page.click('#recovery-make button[type="submit"]');
    };
    // Two that differ: said on the page, nothing asked of the daemon.
    await make(passphrase, `${passphrase}!`);
    await page.waitForSelector('[data-said="seal"]', k_bound);
    result.differ = { said: await said(), asked: seals.length };
    // Too short: the daemon refuses it in its words.
    const short = page.waitForResponse(r => new URL(r.url()).pathname === '/owner/api/seal', k_bound);
    await make('elevenchars', 'elevenchars');
    result.short = { status: (await short).status() };
    await page.waitForFunction(before => {
      const p = document.querySelector('[data-said="seal"]');
      return p && p.textContent !== before;
    }, result.differ.said, k_bound);
    result.short.said = await said();

    // Made: the browser saves it under the daemon's name.
    result.made = { ...await makeRecoveryFile(page, passphrase, saved, k_bound), asked: seals.length };
    await page.locator('[data-panel="recovery"]').screenshot({ path: path.join(shots, 'room-recovery-file.png') });

    // The key to write down, as the daemon gives it; then hidden.
    await page.click('[data-act="show-key"]');
    await page.waitForSelector('[data-key]', k_bound);
    const key = await page.textContent('[data-key]');
    const asked = await page.evaluate(async t => {
      const r = await fetch('/owner/api/seal/handwritten', { headers: { authorization: `Bearer ${t}` } });
      return r.json();
    }, token);
    result.key = { drawn: key, api: asked.key };
    await page.locator('[data-panel="recovery"]').screenshot({ path: path.join(shots, 'room-recovery-key.png') });
    await page.click('[data-act="hide-key"]');
    await page.waitForSelector('[data-key]', { state: 'detached', ...k_bound });
    result.key.hidden = await page.$('[data-key]') === null;

    // B, a fresh program, takes the saved file on its recovery page; C
    // takes the key as the page drew it.
    const recoveryAt = (port, code) => `http://127.0.0.1:${port}/owner/recovery#${code}`;
    const taken = async (...args) => {
      const { text, ...seen } = await restoreOn(context, ...args, k_bound);
      return seen;
    };
    result.b = await taken(recoveryAt(portB, codeB), async p => {
      await p.setInputFiles('#seal', saved);
      await fillDrawn(p, '#passphrase', passphrase);
    }, path.join(shots, 'room-recovery-restored.png'));
    result.c = await taken(recoveryAt(portC, codeC), async p => {
      await p.check('input[name="way"][value="handwritten"]');
      await fillDrawn(p, '#handwritten', key);
    }, path.join(shots, 'room-recovery-by-key.png'));
  } catch (error) {
    result.error = String(error && error.stack || error);
  } finally {
    await context.close();
  }
  process.stdout.write(JSON.stringify(result) + '\n');
}

main();
