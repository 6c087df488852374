// The pieces the person's own pages (People, Mail, Invitations, Bookmarks)
// draw their panels with: a time in words, a person shown by name, a
// button, a panel and the refusal or word it last said in its own place;
// and the work each page's actions do alike.

import { el, icon, ago, refusalShown } from './ui.js';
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

// What a page's actions do alike, over its `ctx` (`said`, `read`, and
// `fields` where it keeps typed text): a refusal shown in its panel's place
// (a list's refused read marked so, for its next read to clear; what is not
// a refusal goes on to `report`), a list read through the queue under
// `name`, and one change with its button held while it runs and its fields
// emptied once it went through.
export function panelWork(ctx, { call, queue, report, name }) {
  function refused(key, error, read = false) {
    try { ctx.said[key] = { ...refusalShown(error), read }; } catch (other) { report(other); }
  }
  async function readList(key, path, take) {
    try {
      take(await queue.run(`${name} ${key}`, () => call('GET', path)));
      if (ctx.said[key]?.read) delete ctx.said[key];
    } catch (error) {
      refused(key, error, true);
    }
    ctx.read[key] = true;
  }
  async function change(key, work, go, inputs) {
    if (go) go.disabled = true;
    delete ctx.said[key];
    try {
      await work();
      for (const input of inputs || []) {
        input.value = '';
        if (ctx.fields) delete ctx.fields[input.id];
      }
      return true;
    } catch (error) {
      refused(key, error);
      return false;
    } finally {
      if (go) go.disabled = false;
      ctx.draw();
    }
  }
  return { refused, readList, change };
}
