// The What's new page. Its "Frame updates" section lists the frames
// installed from a catalog whose catalog now offers another version, each
// with its Update button: off for one that needs a newer Tarnwick, which
// says so instead. A frame that asks for more than was allowed is refused
// with what it asks; the person may allow it, and the update is asked
// again with that consent.

import { el, icon } from './ui.js';
import { button, saidIn, panel, empty, panelWork } from './panels.js';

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
  return [el('header', { class: 'space-head' }, el('h1', { text: 'What\'s new' })), updatesPanel(ctx)];
}

export function newsActions({ call, queue, draw, report }) {
  const ctx = {
    open: false,
    list: [],
    read: {},
    said: {},
    asks: {},   // id -> { text, asks } of a consent refusal
    busy: null,
    draw,
  };
  const work = panelWork(ctx, { call, queue, report, name: 'news' });
  async function readUpdates() {
    await work.readList('updates', 'updates', got => { ctx.list = Array.isArray(got) ? got : []; });
  }
  Object.assign(ctx, {
    async open() {
      ctx.open = true;
      await readUpdates();
      draw();
    },
    close() { ctx.open = false; },
    async notice(topic) {
      if (!ctx.open || (topic !== 'frames' && topic !== 'catalogs' && topic !== 'updates')) return;
      await readUpdates();
      draw();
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
