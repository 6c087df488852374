// The Frames page: a catalog's frame installed by its id, and a frame tried
// before it is kept: a preview in a private trial space, opened in a new
// tab with a time limit and ended when the person comes back to the room;
// a preview may run over a copy of a file or folder of a space ("Try a
// frame on a copy" on a level's rows). A frame that asks for more than the
// person allowed is shown with what it asks, to allow and send again.
// Updates of installed frames are listed on the What's new page.

import { el, icon } from './ui.js';
import { button, saidIn, panel, panelWork } from './panels.js';

const enc = encodeURIComponent;
// The time limits offered, in minutes; 0 is none.
export const k_limits = [0, 5, 15, 30, 60];

export function limitWords(minutes) { return minutes ? `${minutes} minutes` : 'No time limit'; }

// What a frame asks for, in a few words from its needs-consent answer.
export function asksWords(asks) {
  const parts = [];
  if (asks && typeof asks === 'object') {
    if (asks.data && asks.data !== 'none') parts.push(`your data (${asks.data})`);
    if (Array.isArray(asks.net) && asks.net.length) parts.push(`the network: ${asks.net.join(', ')}`);
    if (Array.isArray(asks.keys) && asks.keys.length) parts.push(`keys: ${asks.keys.join(', ')}`);
    if (Array.isArray(asks.frontend) && asks.frontend.length) parts.push(asks.frontend.join(', '));
    if (Array.isArray(asks.media) && asks.media.length) parts.push(`media from ${asks.media.join(', ')}`);
  }
  return parts.length ? parts.join('; ') : 'nothing in particular';
}

// Where a preview opens: the viewer at the trial space's link.
export function previewLink(answer) { return `/v/${answer.link}`; }

function field(ctx, id, props) {
  const input = el('input', { id, autocomplete: 'off', spellcheck: 'false', ...props });
  input.value = ctx.fields[id] ?? '';
  input.addEventListener('input', () => { ctx.fields[id] = input.value; });
  return input;
}

// A refusal that carries the frame's needs: shown with a button that sends
// the same request again allowing them.
function consentBlock(ctx, key) {
  const asked = ctx.asks[key];
  if (!asked) return null;
  return el('div', { class: 'said-block', role: 'alert', data: { consent: key } }, icon('shield-warning'),
    el('div', {}, el('strong', { text: `${asked.name || 'This frame'} asks for ${asksWords(asked.needs)}.` }),
      el('span', { class: 'muted', text: asked.error || '' }),
      button('Allow it', 'check', { allow: key }, () => asked.again())));
}

function installPanel(ctx) {
  const id = field(ctx, 'install-id', { placeholder: 'A frame’s id in your catalogs', 'aria-label': 'Frame id' });
  const go = el('button', { type: 'submit', data: { act: 'install' } }, icon('download-simple'), 'Install');
  const form = el('form', { class: 'inline-form', on: { submit: event => { event.preventDefault(); ctx.install(id.value, go); } } }, id, go);
  return panel('install', 'package', 'Install from a catalog', null, form, consentBlock(ctx, 'install'), saidIn(ctx, 'install'));
}

function tryPanel(ctx) {
  const id = field(ctx, 'try-id', { placeholder: 'A frame of your library or a catalog', 'aria-label': 'Frame to try' });
  const limit = el('select', { id: 'try-minutes', 'aria-label': 'Time limit', on: { change: () => { ctx.minutes = Number(limit.value); } } },
    k_limits.map(m => el('option', { value: String(m), text: limitWords(m), selected: m === ctx.minutes })));
  const go = el('button', { type: 'submit', data: { act: 'try' } }, icon('flask'), 'Try');
  const form = el('form', { class: 'inline-form', on: { submit: event => { event.preventDefault(); ctx.tryFrame(id.value, go); } } }, id, limit, go);
  const copy = ctx.look
    ? el('p', { class: 'muted', data: { look: ctx.look.path } }, `On a copy of ${ctx.look.name}, so the frame never changes the original. `,
      button('Not on a copy', 'x', { unlook: '' }, () => { ctx.look = null; ctx.draw(); }))
    : null;
  const running = ctx.trying.map(one => el('li', { data: { preview: one.session } },
    el('a', { href: previewLink(one), target: '_blank', rel: 'noopener', text: one.frame }),
    el('span', { class: 'muted', text: ` · ${limitWords(one.minutes)}${one.look ? ` · on a copy of ${one.look}` : ''}` }),
    button('End', 'stop', { end: one.session }, () => ctx.end(one.session))));
  return panel('try', 'flask', 'Try a frame', null, copy, form,
    el('p', { class: 'muted', text: 'It opens in a new tab, in a private space of this computer; it ends when you come back here.' }),
    consentBlock(ctx, 'try'), saidIn(ctx, 'try'),
    running.length ? el('ul', { class: 'previews' }, running) : null);
}

export function framesPage(ctx) {
  return [installPanel(ctx), tryPanel(ctx),
    el('p', { class: 'muted', data: { news: '' }, text: 'Updates of the frames you installed are listed on the What’s new page.' })];
}

// `claimBrowser` gives this browser its delegation when it holds none, so
// that the preview's tab can sign in.
export function framesActions({ call, queue, draw, report, open = url => window.open(url, '_blank', 'noopener'),
                                claimBrowser = async () => {} }) {
  const ask = (method, path, body) => queue.run(null, () => call(method, path, body));
  const ctx = {
    opened: false,
    read: {},
    said: {},
    fields: {},
    asks: {},
    minutes: 15,
    look: null,
    trying: [],
    // Set when a preview's tab was opened: the next return ends them.
    away: false,
    draw: () => { if (ctx.opened) draw(); },
  };
  const { change } = panelWork(ctx, { call, queue, report, name: 'frames' });

  // One request that may be refused for consent: kept to send again with
  // what the frame asks allowed.
  async function asking(key, body, send, go) {
    delete ctx.asks[key];
    return change(key, async () => {
      try {
        await send(body);
      } catch (error) {
        const needs = error?.detail?.needs_consent;
        if (error?.status === 409 && needs) {
          ctx.asks[key] = { name: error.detail.name, needs, error: error.detail.error,
            again: () => asking(key, { ...body, consent: needs }, send) };
          return;
        }
        throw error;
      }
    }, go);
  }

  ctx.open = (look = null) => {
    ctx.opened = true;
    if (look) ctx.look = look;
    ctx.draw();
  };
  ctx.close = () => { ctx.opened = false; };
  ctx.install = (id, go) => asking('install', { id: id.trim() }, async body => {
    const entry = await ask('POST', 'frames/install', body);
    ctx.said.install = { done: `${entry?.name || entry?.id || body.id} is in your frames now.` };
    delete ctx.fields['install-id'];
  }, go);
  ctx.tryFrame = (id, go) => {
    const body = { id: id.trim(), minutes: ctx.minutes || null };
    if (ctx.look) body.with = { space: ctx.look.space, path: ctx.look.path };
    const look = ctx.look ? ctx.look.name : '';
    return asking('try', body, async sent => {
      await claimBrowser();
      const answer = await ask('POST', 'frames/preview', sent);
      ctx.trying.push({ ...answer, frame: sent.id, look });
      ctx.look = null;
      ctx.away = true;
      open(previewLink(answer));
    }, go);
  };
  ctx.end = session => change('try', async () => {
    try {
      await ask('DELETE', `frames/preview/${enc(session)}`);
    } finally {
      ctx.trying = ctx.trying.filter(one => one.session !== session);
    }
  });
  // The person came back from the preview's tab: every preview started
  // from here ends.
  ctx.back = async () => {
    if (!ctx.away) return;
    ctx.away = false;
    for (const one of [...ctx.trying]) await ctx.end(one.session);
  };
  return ctx;
}
