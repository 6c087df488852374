// What the tests that follow a person through the room share: rooms opened
// by the link `tarnwick code --url` printed, each in a tab of its own, with
// every answer of a daemon the page asked for kept in `result.answers` and
// the page's text at each screenshot in `result.texts`; the space tree, the
// open level's rows, and the waits on them. `named` begins each
// screenshot's name; `bound` bounds each wait for an event. `playStage`
// runs one stage of such a script in the person's browser and prints its
// result as one JSON line last.
'use strict';
const path = require('path');
const { launch } = require('../../common/browser/chromium.cjs');
const { readyWatch } = require('./room.cjs');

function personRoom(context, result, { shots, named, bound }) {
  // Opens the room at `link` in a tab of its own, as a person pastes it.
  const open = async (link, name, within = context) => {
    const page = await within.newPage();
    page.on('console', m => { if (/^Refused to/.test(m.text())) result.csp.push(m.text()); });
    page.on('pageerror', e => result.page_errors.push(`${name}: ${e}`));
    page.on('response', r => {
      const url = new URL(r.url());
      if (url.pathname.startsWith('/owner/')) result.answers.push({ page: name, method: r.request().method(), path: url.pathname, status: r.status() });
    });
    await page.setViewportSize({ width: 1280, height: 860 });
    const drawn = readyWatch(page);
    await page.goto(link);
    await page.waitForURL(/\/owner\/(\?[^#]*)?$/, bound);
    await drawn(bound);
    return page;
  };
  const shot = async (page, name) => {
    result.texts[name] = await page.evaluate(() => document.body.innerText);
    result.texts[name + ':error'] = await page.evaluate(() => document.getElementById('error').hidden ? '' : document.getElementById('error').innerText);
    await page.screenshot({ path: path.join(shots, `${named}${name}.png`) });
  };
  const tree = page => page.$$eval('[data-space]', items => items.map(i => ({
    address: i.dataset.space, name: i.querySelector('.label').textContent, group: i.closest('section').querySelector('h2').textContent,
  })));
  const rows = page => page.$$eval('.level tbody tr', trs => trs.map(tr => ({ name: tr.dataset.entry, size: tr.querySelector('.num').textContent })));
  const openSpace = async (page, name) => {
    const item = page.locator('#tree [data-space]', { hasText: name });
    await item.waitFor(bound);
    await item.click();
    await page.waitForSelector('.level');
  };
  // Waits until the open level lists every name in `names`.
  const listed = (page, names) => page.waitForFunction(names => {
    const shown = new Set([...document.querySelectorAll('.level tbody tr')].map(tr => tr.dataset.entry));
    return names.every(n => shown.has(n)) && !document.querySelector('[data-uploading]');
  }, names, bound);
  // The room's person: the Owner of its home, as the daemon lists them.
  const person = page => page.evaluate(async () => {
    const ask = async at => (await fetch(`/owner/api/${at}`, {
      headers: { authorization: `Bearer ${sessionStorage.getItem('tarnwick.owner')}` } })).json();
    const home = (await ask('spaces')).find(s => s.home);
    const members = await ask(`spaces/${encodeURIComponent(home.address)}/members`);
    return (members.find(m => m.role === 'owner') || {}).did || null;
  });
  // The sync box once the room has read the space's sync state (and, with
  // `want`, once its words match it); what it shows when that never comes,
  // for the test to say.
  const syncShown = async (page, want) => {
    await page.waitForFunction(want => {
      const box = document.querySelector('[data-sync]');
      return box && !box.innerText.includes('Sync state not known') && (!want || new RegExp(want).test(box.innerText));
    }, want, bound).catch(() => {});
    return page.$eval('[data-sync]', s => ({ tone: s.dataset.sync, words: s.innerText }));
  };
  // A stage that stopped: why, and each open tab as it was then.
  const failed = async (error, stage) => {
    result.error = String(error && error.stack || error);
    for (const page of context.pages()) {
      if (page.url().startsWith('about:')) continue;
      await page.screenshot({ path: path.join(shots, `${named}failed-${stage}.png`) }).catch(() => {});
      result.failed_text = await page.evaluate(() => document.body.innerText).catch(() => null);
    }
  };
  return { open, shot, tree, rows, openSpace, listed, person, syncShown, failed };
}

// One stage: `play(kit, result, context)` does its clicks and answers
// false for a stage it does not have. Screenshots are named
// <prefix>-<name>.png, the words' `prefix` unless it is absent.
async function runStage({ playwrightDir, profile, stage, shots, words, prefix, bound, play }) {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = { launched: true, stage, answers: [], page_errors: [], csp: [], texts: {} };
  const kit = personRoom(context, result, { shots, named: `${words.prefix || prefix}-`, bound });
  try {
    if ((await play(kit, result, context)) === false) result.error = `no stage ${stage}`;
  } catch (e) {
    await kit.failed(e, stage);
  }
  console.log(JSON.stringify(result));
  await context.close();
}

function playStage(options) {
  runStage(options).catch(e => { console.log(JSON.stringify({ launched: true, error: String(e) })); process.exit(0); });
}

module.exports = { personRoom, playStage };
