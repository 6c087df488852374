// A server of the person's kept over time, in the person's Chromium, one
// stage per run, each room opened by the link `tarnwick code --url`
// printed for its computer:
//   news     — the server's What's new once it has updated itself: the
//              version it runs and no update on offer; with `check`,
//              "Check now" pressed and the page waited on until it says
//              why the offered release was not installed.
//   computer — on the server, one more file uploaded into "Holiday"; on
//              the other computer, its This computer place: the live
//              meter's next sample, the connections it traced read again
//              once the file is listed there, and feedback sent with the
//              report, its preview kept.
//   node keeping_server.cjs <playwright-core dir> <profile dir> <stage> <screenshots dir> <JSON of the stage's words>
'use strict';
const path = require('path');
const [, , playwrightDir, profile, stage, shots, wordsText] = process.argv;
const { playStage } = require('./person_room.cjs');
const { fillDrawn } = require('./room.cjs');

const words = JSON.parse(wordsText);
// Every wait ends on its event; this only bounds it.
const k_wait = { timeout: 180000 };

const version = page => page.evaluate(() => ({
  running: document.querySelector('[data-running]')?.textContent ?? null,
  offer: document.querySelector('[data-offer]')?.dataset.offer ?? null,
  no_offer: document.querySelector('[data-no-offer]')?.textContent ?? null,
  refused: document.querySelector('[data-refused]')?.textContent ?? null,
  said: document.querySelector('[data-done="release"]')?.textContent ?? null,
  releases: [...document.querySelectorAll('[data-release]')].map(li => li.dataset.release),
}));

async function play({ open, shot, openSpace, listed }, result) {
  if (stage === 'news') {
    const page = await open(words.link, 'S');
    await page.click('#news-link');
    await page.waitForSelector('[data-release]', k_wait);
    await page.waitForSelector(`[data-running="${words.running}"]`, k_wait);
    await page.waitForSelector('[data-no-offer]', k_wait);
    result.updated = await version(page);
    await shot(page, `${words.name}-updated`);
    if (words.check) {
      await page.click('[data-check-now]');
      await page.waitForSelector('[data-done="release"]', k_wait);
      result.checked = await page.textContent('[data-done="release"]');
      await page.waitForSelector('[data-refused]', k_wait);
      result.refused = await version(page);
      await shot(page, `${words.name}-refused`);
    }
  } else if (stage === 'computer') {
    const server = await open(words.server, 'S');
    const other = await open(words.link, 'A2');
    await openSpace(server, 'Holiday');
    await openSpace(other, 'Holiday');
    await listed(other, words.names);
    const place = await open(words.place, 'A2 computer');
    await place.click('#computer-link');
    await place.waitForSelector('[data-usage-now]', k_wait);
    await place.waitForSelector('[data-panel="trace"] .trace, [data-panel="trace"] p.muted:not(:empty)', k_wait);
    const first = await place.getAttribute('[data-usage-now]', 'data-usage-now');
    // The space syncs while the place is open: a file made on the server
    // reaches this computer.
    await server.setInputFiles('#upload-files', [words.file]);
    await listed(other, [path.basename(words.file)]);
    // The meter's next sample, come on the change stream.
    await place.waitForFunction(was => document.querySelector('[data-usage-now]')?.dataset.usageNow !== was, first, k_wait);
    await shot(place, 'computer');
    await place.click('[data-trace-again]');
    await place.waitForSelector('[data-panel="trace"] .trace-row', k_wait);
    result.place = await place.evaluate(() => ({
      title: document.getElementById('bar-title').textContent,
      chart_lines: document.querySelectorAll('.usage-chart polyline').length,
      people: document.querySelector('[data-people]')?.dataset.people ?? null,
      trace: [...document.querySelectorAll('[data-panel="trace"] .trace-row')].map(r => ({
        kind: r.dataset.trace, outcome: [...r.classList].filter(c => c !== 'trace-row').join(' '), text: r.textContent,
      })),
    }));
    await shot(place, 'connections');
    // The sessions the pages hold, for the test to look for in the report.
    result.tokens = [];
    for (const page of [server, other, place]) result.tokens.push(await page.evaluate(() => sessionStorage.getItem('tarnwick.owner')));

    await place.click('[data-open-sheet]');
    await place.waitForFunction(() => document.querySelector('[data-report-preview]')?.textContent.includes('"version"'), null, k_wait);
    await place.selectOption('#feedback-kind', 'bug');
    // The place redraws as its meter's samples come.
    await fillDrawn(place, '#feedback-text', words.text);
    result.preview = await place.textContent('[data-report-preview]');
    await shot(place, 'feedback');
    await place.click('[data-send-feedback]');
    await place.waitForSelector('[data-issue]', k_wait);
    result.issue = await place.getAttribute('[data-issue]', 'data-issue');
    // The place redraws as its meter's samples come: scrolled within the
    // page in one step, not through a handle a redraw can leave detached.
    await place.waitForSelector('[data-issue]', k_wait);
    await place.evaluate(() => document.querySelector('[data-issue]')?.scrollIntoView({ block: 'center' }));
    await shot(place, 'feedback-sent');
  } else {
    return false;
  }
  return true;
}

playStage({ playwrightDir, profile, stage, shots, words, prefix: 'keeping-server', bound: k_wait, play });
