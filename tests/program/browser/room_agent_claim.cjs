// An AI agent's knock drawn as the room's claim card in headless Chromium
// against the real program, answered yes from the page: the card's title
// and mark, a screenshot of it, and whether the card went once answered.
// Writes one JSON line last.
//   node room_agent_claim.cjs <playwright-core dir> <profile dir> <port> <code> <screenshot>
'use strict';
const [, , playwrightDir, profile, port, code, shot] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');
const { openRoom } = require('./room.cjs');

const base = `http://127.0.0.1:${port}`;

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = { launched: true, csp: [], page_errors: [] };
  try {
    const { page, api } = await openRoom(context, result, { base, code });
    await page.waitForSelector('section.claim');
    result.card = await page.evaluate(() => {
      const card = document.querySelector('section.claim');
      return {
        title: card.getAttribute('aria-label'),
        claimant: card.dataset.claim,
        answers: [...card.querySelectorAll('button')].map(b => b.dataset.answer),
      };
    });
    await page.screenshot({ path: shot });
    result.shot = shot;
    await page.click('section.claim button[data-answer="yes"]');
    await page.waitForSelector('section.claim', { state: 'detached' });
    result.gone = true;
    result.after = (await api('GET', 'claim')).json;
  } catch (error) {
    result.error = String(error && error.stack || error);
  } finally {
    await context.close();
  }
  process.stdout.write(JSON.stringify(result) + '\n');
}

main();
