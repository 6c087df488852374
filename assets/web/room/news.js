// The What's new page. Its "This version" section shows the running
// version, the update on offer (from the me view's `update`: its version,
// date and notes, never where it downloads from), "Check now", "Install and
// restart" behind a confirm, why the tray refused to install the offer
// when it did, and the switch for the daily check; "Releases"
// lists what every version brought, the log's Markdown bullets and bold
// drawn as elements of text nodes. Its "Frame updates" section lists the frames
// installed from a catalog whose catalog now offers another version, each
// with its Update button: off for one that needs a newer Tarnwick, which
// says so instead. A frame that asks for more than was allowed is refused
// with what it asks; the person may allow it, and the update is asked
// again with that consent.

import { el, icon } from './ui.js';
import { button, saidIn, panel, empty, panelWork } from './panels.js';
import { confirm } from '/v/dialog.js';

// A line's text with its **bold** stretches as <strong> elements; an
// unclosed pair stays as it was written.
export function inlineParts(line) {
  const out = [];
  let rest = String(line);
  for (;;) {
    const open = rest.indexOf('**');
    const close = open < 0 ? -1 : rest.indexOf('**', open + 2);
    if (close < 0) break;
    if (open > 0) out.push(rest.slice(0, open));
    out.push(el('strong', { text: rest.slice(open + 2, close) }));
    rest = rest.slice(close + 2);
  }
  if (rest) out.push(rest);
  return out;
}

// An entry's notes as blocks: runs of "- " lines as lists, "### " lines as
// small headings, other lines as paragraphs; blank lines only separate.
export function notesBlocks(notes) {
  const blocks = [];
  let list = null;
  for (const raw of String(notes ?? '').split('\n')) {
    const line = raw.trim();
    if (line.startsWith('- ')) {
      if (!list) blocks.push(list = el('ul', { class: 'release-notes' }));
      list.append(el('li', {}, inlineParts(line.slice(2))));
      continue;
    }
    list = null;
    if (!line) continue;
    if (line.startsWith('### ')) blocks.push(el('h4', { text: line.slice(4) }));
    else blocks.push(el('p', {}, inlineParts(line)));
  }
  return blocks;
}

function releaseEntry(entry) {
  const version = typeof entry.version === 'string' ? entry.version : null;
  const title = version === null ? 'Unreleased' : `v${version}`;
  return el('li', { class: 'release', data: { release: version ?? 'unreleased' } },
    el('h3', {}, title, typeof entry.date === 'string' ? el('span', { class: 'muted', text: ` — ${entry.date}` }) : null),
    notesBlocks(entry.notes));
}

function releasesPanel(ctx) {
  const list = ctx.releases;
  const body = !ctx.read.releases ? empty('Reading the release log…')
    : !list.length ? empty('The release log is empty.')
      : el('ol', { class: 'release-list' }, list.map(releaseEntry));
  return panel('releases', 'scroll', 'Releases', null, body, saidIn(ctx, 'releases'));
}

// Why the tray did not install the version on offer, or null.
function refusedOf(state, offer) {
  const r = state && state.refused && typeof state.refused === 'object' ? state.refused : null;
  return r && r.version === offer.version && typeof r.why === 'string' ? r.why : null;
}

function thisVersionPanel(ctx) {
  const state = ctx.update;
  const offer = state && state.available && typeof state.available === 'object' ? state.available : null;
  const running = ctx.version ? `You run Tarnwick ${ctx.version}.` : 'Reading this version…';
  const offered = offer ? el('div', { class: 'update-offer', data: { offer: String(offer.version ?? '') } },
    el('strong', { text: `Tarnwick ${String(offer.version ?? '')} is available` }),
    typeof offer.pub_date === 'string' && offer.pub_date ? el('span', { class: 'muted', text: ` — ${offer.pub_date}` }) : null,
    offer.notes ? notesBlocks(offer.notes) : null,
    refusedOf(state, offer) ? el('p', { class: 'said', role: 'alert', data: { refused: String(offer.version ?? '') },
      text: `Tarnwick ${String(offer.version ?? '')} was not installed: ${refusedOf(state, offer)}` }) : null,
    button(ctx.busy === 'install' ? 'Installing…' : 'Install and restart', 'arrow-circle-up', { install: '' },
      () => ctx.install(), { disabled: ctx.busy !== null }))
    : el('p', { class: 'muted', data: { noOffer: '' }, text: state ? 'No update is on offer.' : 'This profile keeps no update state.' });
  const checks = state ? el('label', { class: 'setting-switch', for: 'update-checks', data: { setting: 'update-checks' } },
    el('input', { id: 'update-checks', type: 'checkbox', role: 'switch', checked: state.check !== false, disabled: ctx.busy !== null,
      on: { change: event => ctx.switchChecks(event.target.checked) } }),
    el('span', { text: 'Check for updates every day' })) : null;
  return panel('release', 'info', 'This version',
    button(ctx.busy === 'check' ? 'Checking…' : 'Check now', 'arrows-clockwise', { checkNow: '' }, () => ctx.checkNow(), { disabled: ctx.busy !== null }),
    el('p', { data: { running: ctx.version ?? '' }, text: running }), offered, checks, saidIn(ctx, 'release'));
}

// What a refused frame asks for, in words: one line per kind of access.
export function asksWords(asks) {
  const a = asks && typeof asks === 'object' ? asks : {};
  const list = v => (Array.isArray(v) ? v.filter(x => typeof x === 'string') : []);
  const lines = [];
  if (a.data === 'read') lines.push('to read the space\'s files');
  if (a.data === 'write') lines.push('to read and change the space\'s files');
  const net = list(a.net);
  if (net.includes('*')) lines.push('to reach anything on the network');
  else if (net.length) lines.push(`to reach ${net.join(', ')}`);
  const keys = list(a.keys);
  if (keys.length) lines.push(`to use your keys ${keys.join(', ')}`);
  const frontend = list(a.frontend);
  if (frontend.length) lines.push(`to use ${frontend.join(', ')}`);
  const media = list(a.media);
  if (media.length) lines.push(`to show media from ${media.join(', ')}`);
  return lines;
}

function offerRow(ctx, offer) {
  const id = String(offer.id ?? '');
  const have = typeof offer.have === 'string' && offer.have ? offer.have : 'no version';
  const busy = ctx.busy === id;
  const asked = ctx.asks[id];
  return el('li', { class: 'update-row', data: { update: id } },
    el('div', { class: 'update-what' },
      el('strong', { text: String(offer.name ?? id) }),
      el('span', { class: 'muted', data: { versions: id }, text: `${have} → ${String(offer.offered ?? '')}` }),
      offer.blocked
        ? el('span', { class: 'said', data: { blocked: id }, text: `Needs Tarnwick ${String(offer.needs_app ?? '')} or later` })
        : null),
    button(busy ? 'Updating…' : 'Update', 'arrow-circle-up', { apply: id }, () => ctx.apply(id), { disabled: Boolean(offer.blocked) || busy }),
    asked ? el('div', { class: 'said-block', role: 'alert', data: { consent: id } }, icon('shield-warning'),
      el('div', {}, el('strong', { text: asked.text }),
        el('ul', {}, asksWords(asked.asks).map(line => el('li', { text: line }))),
        button('Allow and update', 'check', { allow: id }, () => ctx.apply(id, asked.asks)))) : null);
}

function updatesPanel(ctx) {
  const list = ctx.list;
  const body = !ctx.read.updates ? empty('Looking for frame updates…')
    : !list.length ? empty('Every frame from your catalogs is up to date.')
      : el('ul', { class: 'update-list' }, list.map(offer => offerRow(ctx, offer)));
  return panel('updates', 'arrow-circle-up', 'Frame updates', null, body, saidIn(ctx, 'updates'));
}

export function newsPage(ctx) {
  return [el('header', { class: 'space-head' }, el('h1', { text: 'What\'s new' })), thisVersionPanel(ctx),
    updatesPanel(ctx), releasesPanel(ctx)];
}

export function newsActions({ call, queue, draw, report }) {
  const ctx = {
    open: false,
    list: [],
    read: {},
    said: {},
    asks: {},   // id -> { text, asks } of a consent refusal
    busy: null,
    releases: [],
    version: null,
    update: null,   // the me view's `update`: { available, check, checked } or null
    draw,
  };
  const work = panelWork(ctx, { call, queue, report, name: 'news' });
  async function readUpdates() {
    await work.readList('updates', 'updates', got => { ctx.list = Array.isArray(got) ? got : []; });
  }
  async function readReleases() {
    await work.readList('releases', 'releases', got => {
      ctx.releases = Array.isArray(got?.releases) ? got.releases.filter(r => r && typeof r === 'object') : [];
      ctx.version = typeof got?.version === 'string' ? got.version : null;
    });
  }
  async function readOffer() {
    await work.readList('release', 'me', got => {
      ctx.update = got && typeof got.update === 'object' && got.update !== null ? got.update : null;
      // An install handed to the tray that the tray refused is not in place.
      const offer = ctx.update?.available;
      if (offer && refusedOf(ctx.update, offer) && ctx.said.release?.done?.includes('is in place')) delete ctx.said.release;
    });
  }
  async function readAll() {
    await Promise.all([readReleases(), readOffer(), readUpdates()]);
  }
  // One change of this version's panel, its buttons held while it runs.
  async function releaseChange(busy, work_, done) {
    ctx.busy = busy;
    delete ctx.said.release;
    draw();
    try {
      const got = await queue.run(null, work_);
      if (done) ctx.said.release = { done: done(got) };
    } catch (error) {
      work.refused('release', error);
    } finally {
      ctx.busy = null;
    }
    if (!ctx.restarting) await readOffer();
    draw();
  }
  Object.assign(ctx, {
    async open() {
      ctx.open = true;
      await readAll();
      draw();
    },
    close() { ctx.open = false; },
    async notice(topic) {
      if (topic === 'restarting') {
        ctx.restarting = true;
        ctx.said.release = { done: 'Tarnwick is restarting onto the new version…' };
        if (ctx.open) draw();
        return;
      }
      if (!ctx.open) return;
      // Signed in again (after a restart too): everything may have changed.
      if (topic === '*') {
        if (ctx.restarting) delete ctx.said.release;
        ctx.restarting = false;
        await readAll();
        draw();
        return;
      }
      if (topic === 'update_check' || topic === 'me') await readOffer();
      else if (topic === 'frames' || topic === 'catalogs' || topic === 'updates') await readUpdates();
      else return;
      draw();
    },
    checkNow() {
      return releaseChange('check', () => call('POST', 'update/check'), () => 'Checked for updates.');
    },
    async install() {
      const version = String(ctx.update?.available?.version ?? '');
      if (!(await confirm('Tarnwick stops, and starts again on the new version. Your pages reconnect by themselves.',
        { title: `Install Tarnwick ${version} and restart?`, ok: 'Install and restart' }))) return;
      await releaseChange('install', () => call('POST', 'update'),
        got => `Tarnwick ${String(got?.version ?? version)} is in place; restarting onto it…`);
    },
    switchChecks(on) {
      return releaseChange('checks', () => call('PUT', 'update_check', { on }),
        got => (got?.on === false ? 'Tarnwick no longer checks for updates by itself.' : 'Tarnwick checks for updates every day.'));
    },
    async apply(id, consent) {
      ctx.busy = id;
      delete ctx.asks[id];
      delete ctx.said.updates;
      draw();
      const name = String(ctx.list.find(offer => offer.id === id)?.name ?? id);
      try {
        await queue.run(null, () => call('POST', 'frames/update', consent ? { id, consent } : { id }));
        ctx.said.updates = { done: `${name} is up to date.` };
      } catch (error) {
        if (error && error.needsConsent) ctx.asks[id] = { text: error.text, asks: error.needsConsent };
        else work.refused('updates', error);
      } finally {
        ctx.busy = null;
      }
      await readUpdates();
      draw();
    },
  });
  return ctx;
}
