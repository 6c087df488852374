// The pieces the person's own pages (People, Mail) draw their panels with:
// a time in words, a person shown by name, a button, a panel and the
// refusal or word it last said in its own place.

import { el, icon, ago } from './ui.js';
import { shortDid } from './members.js';

// When a time in Unix seconds was, in a few words; '' for none.
export function when(secs) {
  const n = Number(secs);
  return Number.isFinite(n) && n > 0 ? ago(n * 1000) : '';
}

// What a page calls a person: the name the person gave them, else a short
// form of their identity (the whole of it in the title).
export function whoIs(did, ctx) {
  const named = typeof did === 'string' ? ctx.names().get(did) : '';
  const shown = typeof did === 'string' && did.startsWith('did:dht:') ? shortDid(did) : String(did ?? 'someone');
  return el('span', { class: 'person-name', title: String(did ?? ''), data: { who: String(did ?? '') } },
    named ? el('strong', { text: named }) : null,
    el('span', { class: named ? 'muted did' : 'did', text: shown }));
}

export function button(text, glyph, data, click, extra = {}) {
  return el('button', { type: 'button', data, on: { click }, ...extra }, glyph ? icon(glyph) : null, text);
}

// A panel's last refusal or word, in its own place.
export function saidIn(ctx, key) {
  const said = ctx.said[key];
  if (!said) return null;
  if (said.notYet !== undefined) {
    return el('div', { class: 'not-yet', data: { notYet: key } }, icon('hourglass'),
      el('div', {}, el('strong', { text: 'Not in this version yet' }), said.notYet ? el('span', { class: 'muted', text: said.notYet }) : null));
  }
  if (said.done) return el('p', { class: 'muted', role: 'status', data: { done: key }, text: said.done });
  return el('p', { class: 'said', role: 'alert', data: { said: key }, text: said.failed });
}

export function panel(key, glyph, title, aside, ...body) {
  return el('section', { class: 'panel people', 'aria-label': title, data: { panel: key } },
    el('header', { class: 'panel-head' }, el('h2', {}, icon(glyph), title), aside || null),
    body);
}

export function empty(text) { return el('p', { class: 'muted empty-list', text }); }
