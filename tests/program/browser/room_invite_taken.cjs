// An invitation made on a space's page in headless Chromium against the
// real program, then taken by someone else: the page stops offering the
// link as one that works. Prints "INVITE <link>" once the page shows the
// link, so that the test has it taken; writes a screenshot and one JSON
// line last.
//   node room_invite_taken.cjs <playwright-core dir> <profile dir> <port> <code> <screenshots dir> <space address>
'use strict';
const path = require('path');
const [, , playwrightDir, profile, port, code, shots, space] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');

const base = `http://127.0.0.1:${port}`;
// Taking the link asks the other program and this one: bounded, not timed.
const k_take_wait = { timeout: 120000 };

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = { launched: true, csp: [], page_errors: [] };
  try {
    const page = context.pages()[0] || await context.newPage();
    page.on('console', m => { if (/^Refused to/.test(m.text())) result.csp.push(m.text()); });
    page.on('pageerror', e => result.page_errors.push(String(e)));
    await page.setViewportSize({ width: 1280, height: 860 });
    await page.goto(`${base}/owner/#${code}`);
    await page.waitForSelector('html[data-ready="1"]');
    await page.waitForSelector('html[data-stream="live"]');
    await page.click(`[data-space="${space}"]`);
    await page.waitForSelector('form.invite');
    await page.selectOption('#invite-role', 'collaborator');
    await page.click('form.invite button');
    await page.waitForSelector('#invite-link');
    result.open_words = await page.$eval('[data-invite]', e => e.innerText);
    console.log(`INVITE ${await page.$eval('#invite-link', i => i.value)}`);
    await page.waitForSelector('[data-invite][data-taken="1"]', k_take_wait);
    result.taken_words = await page.$eval('[data-invite]', e => e.innerText);
    result.link_shown = await page.evaluate(() => !!document.getElementById('invite-link'));
    result.error_layer = await page.evaluate(() => !document.getElementById('error').hidden);
    // A notice may draw the page again meanwhile: the block is looked up anew.
    await page.evaluate(() => document.querySelector('[data-invite]')?.scrollIntoView({ block: 'center' }));
    await page.screenshot({ path: path.join(shots, 'room-invite-taken.png') });
  } catch (e) {
    result.error = String(e);
  }
  console.log(JSON.stringify(result));
  await context.close();
}

main().catch(e => { console.log(JSON.stringify({ launched: true, error: String(e) })); process.exit(0); });
