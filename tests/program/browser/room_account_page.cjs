// The room's Account page in headless Chromium against the real program,
// started as the tray starts it: opened from the sidebar; a value typed for
// the key a frame of the home asked for, set and never drawn back; the
// frame's ask allowed; the AI tools' view with its clients and no agent
// let in yet, and the agents prompt copied, the clipboard's text compared with the route's; a new
// account asked for by name, as the tray then reads it. Each step is read
// back from the owner API. Writes a screenshot of each section and one JSON
// line last.
//   node room_account_page.cjs <playwright-core dir> <profile dir> <port> <code> <keys shot> <agents shot> <accounts shot>
'use strict';
const [, , playwrightDir, profile, port, code, keysShot, agentsShot, accountsShot] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');
const { openRoom, fillDrawn } = require('./room.cjs');

const base = `http://127.0.0.1:${port}`;
const secret = 'forecast-s3cret-9d1c';

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = { launched: true, csp: [], page_errors: [] };
  try {
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
    const { page, api } = await openRoom(context, result, { base, code, height: 1400 });
    const weather = 'li[data-key="weather"]';

    await page.click('#account-link');
    await page.waitForSelector(weather);
    result.place = {
      hash: await page.evaluate(() => location.hash),
      title: await page.textContent('#bar-title'),
      current: await page.getAttribute('#account-link', 'aria-current'),
    };

    // A value for the key the frame asked for: sent, the field emptied.
    result.before = (await api('GET', 'keys')).json;
    await fillDrawn(page, `${weather} input[type="password"]`, secret);
    await page.click(`${weather} form button[type="submit"]`);
    await page.waitForSelector(`${weather} [data-key-set="true"]`);
    const set = (await api('GET', 'keys')).json.keys.find(k => k.name === 'weather');
    result.set = {
      api: set.set,
      field: await page.inputValue(`${weather} input[type="password"]`),
      in_page: (await page.content()).includes(secret),
      in_answer: JSON.stringify(set).includes(secret),
    };

    // The frame's ask allowed.
    const use = set.uses[0];
    await page.click(`${weather} [data-allow="${use.address}"]`);
    await page.waitForSelector(`${weather} [data-use="${use.address}"] [data-granted="true"]`);
    result.allowed = (await api('GET', 'keys')).json.keys.find(k => k.name === 'weather').uses[0].granted;
    await page.locator('[data-panel="keys"]').screenshot({ path: keysShot });

    // AI tools: the clients and the agents let in, none yet; the prompt is
    // copied whole.
    await page.waitForSelector('[data-panel="agents"] h3:has-text("Agents you let in")');
    const agents = await api('GET', 'agents');
    result.agents_status = agents.status;
    result.agents_listed = Array.isArray(agents.json?.agents) ? agents.json.agents.length : -1;
    result.agents_empty_said = await page.locator('[data-panel="agents"]').textContent().then(t => t.includes('No agent yet.'));
    await page.click('[data-copy-prompt]');
    await page.waitForSelector('[data-done="prompt"]');
    const clipboard = await page.evaluate(() => navigator.clipboard.readText());
    const served = (await api('GET', 'export/agents')).json;
    result.prompt = {
      same: clipboard === served.prompt,
      starts: clipboard.slice(0, 40),
      shown: (await page.textContent('pre[data-prompt="agents"]')) === served.prompt,
    };
    await page.locator('[data-panel="agents"]').screenshot({ path: agentsShot });

    // A new account by name: the ask waits for the tray, which reads it once.
    await fillDrawn(page, '#new-account-name', 'Work Notes');
    await page.click('[data-panel="profiles"] form button[type="submit"]');
    await page.waitForSelector('[data-done="profiles"]');
    result.switch_said = await page.textContent('[data-done="profiles"]');
    const taken = await api('GET', 'profiles/switch');
    result.tray_took = taken.text;
    result.tray_again = (await api('GET', 'profiles/switch')).text;
    await page.locator('[data-panel="profiles"]').screenshot({ path: accountsShot });
  } catch (error) {
    result.error = String(error && error.stack || error);
  } finally {
    await context.close();
  }
  process.stdout.write(JSON.stringify(result) + '\n');
}

main();
