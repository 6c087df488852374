// A space's files in the control room of two real programs: on A (the
// owner) files picked and uploaded with their progress watched on a slowed
// network, a pick over the limit, a text opened in a tab, a page and a
// binary downloaded, a rename (and one refused), a move into a folder, a
// delete dismissed then accepted; on B (a viewer of the same space) the
// level as a viewer meets it. Writes a screenshot of each state, and one
// JSON line last.
//   node room_files.cjs <playwright-core dir> <profile dir> <A port> <A code> <B port> <B code> <address> <picks dir> <screenshots dir>
'use strict';
const fs = require('fs');
const path = require('path');
const [, , playwrightDir, profile, aPort, aCode, bPort, bCode, address, picks, shots] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');
const { fillDrawn } = require('./room.cjs');

const ready = 'html[data-ready="1"]';
const pick = name => path.join(picks, name);
const shot = name => path.join(shots, `room-files-${name}.png`);

// The names of the rows of the open level, as drawn.
function rowsOf(page) {
  return page.evaluate(() => [...document.querySelectorAll('.level tr[data-entry]')].map(r => r.dataset.entry));
}

// The actions a row offers, in order.
function actsOf(page, name) {
  return page.evaluate(n => [...document.querySelectorAll(`.level tr[data-entry="${CSS.escape(n)}"] [data-act]`)]
    .map(b => b.dataset.act), name);
}

function act(page, name, which) {
  return page.click(`.level tr[data-entry="${name}"] [data-act="${which}"]`);
}

// The error layer's sentence once it shows; the layer is closed after.
async function said(page) {
  await page.waitForSelector('#error:not([hidden])');
  const text = await page.textContent('#error-text');
  await page.click('#error-close');
  return text;
}

// A prompt answered with `text`.
async function answerPrompt(page, text) {
  await page.waitForSelector('dialog.tw-dialog[open][data-kind="prompt"]');
  await fillDrawn(page, 'dialog.tw-dialog .tw-dialog-input', text);
  await page.click('dialog.tw-dialog .tw-dialog-ok');
  await page.waitForSelector('dialog.tw-dialog', { state: 'detached' });
}

async function enter(context, port, code, result) {
  const page = await context.newPage();
  page.on('console', m => { if (/^Refused to/.test(m.text())) result.csp.push(m.text()); });
  page.on('pageerror', e => result.page_errors.push(String(e)));
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(`http://127.0.0.1:${port}/owner/#${code}`);
  await page.waitForSelector(ready);
  await page.click(`[data-space="${address}"]`);
  await page.waitForSelector('.level table, .level .empty');
  return page;
}

async function owner(context, result) {
  const page = await enter(context, aPort, aCode, result);
  const puts = [];
  page.on('request', r => { if (r.method() === 'PUT') puts.push(decodeURIComponent(r.url().split('/').pop())); });
  result.limit_shown = await page.textContent('.upload-box .limit');
  // The daemon's sentences for these actions, as the room says them.
  result.words = await page.evaluate(async () => {
    const { refusalWords } = await import('/owner/files.js');
    const asked = [
      [400, 'there is already something called box/a.txt'],
      [400, 'nothing at /home/ann/.local/share/tarnwick/accounts/ann/spaces/1/a.txt'],
      [400, 'you only read Holiday, nothing of yours goes there'],
      [400, 'a name is one plain segment: no slashes, and it does not start with a dot'],
      [400, 'a folder cannot move into itself'],
      [413, 'the request body is too large'],
      [400, 'a sentence the room does not know'],
    ];
    return asked.map(([status, text]) => refusalWords({ status, text }));
  });
  await page.screenshot({ path: shot('level') });

  // Every progress line drawn, as it is drawn.
  await page.evaluate(() => {
    window.seenProgress = [];
    new MutationObserver(() => {
      const line = document.querySelector('[data-uploading]');
      if (!line) return;
      const step = { name: line.textContent, sent: Number(line.dataset.sent), total: Number(line.dataset.total) };
      const before = window.seenProgress[window.seenProgress.length - 1];
      if (!before || before.sent !== step.sent || before.name !== step.name) window.seenProgress.push(step);
    }).observe(document.body, { childList: true, subtree: true });
  });
  // A slow network, so the bytes go out over many steps.
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions',
    { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 4 * 1024 * 1024 });
  await page.setInputFiles('#upload-files', [pick('slow.bin'), pick('notes.txt'), pick('page.html')]);
  const midway = await page.waitForSelector('[data-uploading][data-sent]:not([data-sent="0"])');
  result.midway = { words: await midway.textContent() };
  await page.screenshot({ path: shot('uploading') });
  await page.waitForFunction(() => !document.querySelector('[data-uploading]') &&
    document.querySelector('.level tr[data-entry="page.html"]'));
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
  const seen = await page.evaluate(() => window.seenProgress);
  result.progress = seen.filter(s => s.name.startsWith('Uploading slow.bin')).map(s => ({ sent: s.sent, total: s.total }));

  // Over the limit, picked with a small one.
  puts.length = 0;
  await page.setInputFiles('#upload-files', [pick('big.bin'), pick('tiny.txt')]);
  await page.waitForSelector('#error:not([hidden])');
  result.big = { said: await page.textContent('#error-text') };
  await page.waitForSelector('.level tr[data-entry="tiny.txt"]');
  await page.screenshot({ path: shot('refused') });
  await page.click('#error-close');
  result.big.puts = [...puts];

  // A text opened in a tab of its own.
  const [tab] = await Promise.all([context.waitForEvent('page'), act(page, 'notes.txt', 'open')]);
  await tab.waitForLoadState();
  result.opened = { text: await tab.evaluate(() => document.body.innerText + (document.body.innerText.endsWith('\n') ? '' : '\n')) };
  await tab.close();

  // Downloads, byte for byte.
  result.page_acts = await actsOf(page, 'page.html');
  const download = async (name) => {
    const [got] = await Promise.all([page.waitForEvent('download'), act(page, name, 'download')]);
    const saved = await got.path();
    return { name: got.suggestedFilename(), same: Buffer.compare(fs.readFileSync(saved), fs.readFileSync(pick(name))) === 0 };
  };
  result.downloaded = await download('slow.bin');
  result.downloaded_page = await download('page.html');

  // Renamed where it lies; a folder to move into; a rename onto a taken name.
  await act(page, 'notes.txt', 'rename');
  await page.waitForSelector('dialog.tw-dialog[open]');
  await page.screenshot({ path: shot('rename') });
  await answerPrompt(page, 'week.txt');
  await page.waitForSelector('.level tr[data-entry="week.txt"]');
  result.renamed = !(await rowsOf(page)).includes('notes.txt');
  const token = await page.evaluate(() => sessionStorage.getItem('tarnwick.owner'));
  const made = await fetch(`http://127.0.0.1:${aPort}/owner/api/spaces/${address}/files/box/inside.txt`,
    { method: 'PUT', headers: { authorization: `Bearer ${token}` }, body: 'in the box' });
  if (made.status !== 200) throw new Error(`box: ${made.status}`);
  await page.waitForSelector('.level tr[data-entry="box"]');
  await act(page, 'week.txt', 'rename');
  await answerPrompt(page, 'box');
  result.rename_refused = await said(page);

  // Moved into the folder.
  await act(page, 'week.txt', 'move');
  await answerPrompt(page, 'box');
  await page.waitForSelector('.level tr[data-entry="week.txt"]', { state: 'detached' });
  result.moved = { top: (await rowsOf(page)).includes('week.txt') };
  await page.click('.level tr[data-entry="box"] .entry-name');
  await page.waitForSelector('.crumb.here');
  await page.waitForSelector('.level tr[data-entry="week.txt"]');
  result.moved.in_box = true;
  await page.screenshot({ path: shot('moved') });
  await page.click('.crumbs .crumb');
  await page.waitForSelector('.level tr[data-entry="tiny.txt"]');

  // Deleted: dismissed first, then accepted.
  await act(page, 'tiny.txt', 'delete');
  await page.waitForSelector('dialog.tw-dialog[open][data-kind="confirm"]');
  result.delete_asked = await page.textContent('dialog.tw-dialog .tw-dialog-title');
  await page.screenshot({ path: shot('delete') });
  await page.click('dialog.tw-dialog .tw-dialog-cancel');
  await page.waitForSelector('dialog.tw-dialog', { state: 'detached' });
  const level = async () => {
    const answer = await fetch(`http://127.0.0.1:${aPort}/owner/api/spaces/${address}/level`,
      { headers: { authorization: `Bearer ${token}` } });
    return (await answer.json()).map(e => e.name);
  };
  result.kept_after_cancel = (await level()).includes('tiny.txt') && (await rowsOf(page)).includes('tiny.txt');
  await act(page, 'tiny.txt', 'delete');
  await page.waitForSelector('dialog.tw-dialog[open][data-kind="confirm"]');
  await page.click('dialog.tw-dialog .tw-dialog-ok');
  await page.waitForSelector('.level tr[data-entry="tiny.txt"]', { state: 'detached' });
  result.gone_after_ok = !(await level()).includes('tiny.txt');

  // At a phone's width every row keeps its actions within the page.
  await page.setViewportSize({ width: 390, height: 800 });
  await page.waitForFunction(() => innerWidth === 390);
  result.phone_overflow = await page.evaluate(() => document.documentElement.scrollWidth > innerWidth ||
    [...document.querySelectorAll('.level [data-act]')].some(b => b.getBoundingClientRect().right > innerWidth));
  await page.screenshot({ path: shot('phone') });
  await page.close();
}

async function viewer(context, result) {
  const page = await enter(context, bPort, bCode, result);
  await page.waitForSelector('.level tr[data-entry="kept.txt"]');
  result.viewer = {
    rows: await rowsOf(page),
    upload: await page.evaluate(() => !!document.querySelector('#upload-files')),
    acts: await actsOf(page, 'kept.txt'),
    // Whatever else its copy holds by now, no row offers a change.
    all_acts: await page.evaluate(() => [...new Set([...document.querySelectorAll('.level [data-act]')].map(b => b.dataset.act))].sort()),
    words: await page.textContent('[data-read-only]'),
  };
  await page.screenshot({ path: shot('viewer') });
  await page.close();
}

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = { launched: true, csp: [], page_errors: [] };
  try {
    await owner(context, result);
    await viewer(context, result);
  } catch (error) {
    result.error = String(error && error.stack || error);
  } finally {
    await context.close();
  }
  console.log(JSON.stringify(result));
}

main();
