// What a load draws while it waits, how it gives way to what it opened, and
// how it says it failed. A sign follows one load of loading.js: it reads the
// load's clock and phases and nothing else, so it draws the same whether the
// clock is the browser's or a test's.
//
// Everything a door or a record says (names, hours, refusals) is put in as
// text nodes; nothing here parses markup.

import { PHASES } from './loading.js';

// A load that gives way within this many milliseconds draws nothing, so a
// quick open does not flash a sign.
export const QUIET_MS = 300;
// A phase that takes this long gets a calm note that it is slow.
export const SLOW_MS = 10_000;
// How long the sign takes to fade when it gives way.
export const GIVE_WAY_MS = 200;
// A record published longer ago than this (its time to live) is not trusted
// to say the door is open.
export const STALE_S = 7_200;

// The words the signs show.
export const WORDS = Object.freeze({
  opening: { space: 'Opening a space', frame: 'Opening a frame' },
  phases: {
    resolving: 'Finding its record',
    connecting: 'Reaching its door',
    'signing-in': 'Signing in',
    fetching: { space: 'Fetching the space', frame: 'Fetching the frame' },
  },
  slow: 'This is taking longer than usual. It is still trying.',
  closedBadge: 'Closed',
  closedUnnamed: { space: 'This space', frame: 'This frame' },
  closedDefault: 'Closed right now. Try again later.',
  stale: 'Its door has not been heard from for over two hours, so nothing was tried.',
  failedTitle: 'It did not open',
  doorSaid: 'The door said',
  retry: 'Try again',
});

// Why a record keeps its door shut: 'closed' when it says the door is not
// open, 'stale' when it was published over STALE_S seconds before `nowS`,
// else null (go ahead and connect). `record` has `open` and `published_at`.
export function shutBy(record, nowS) {
  if (!record || record.open !== true) return 'closed';
  const at = Number(record.published_at);
  if (!Number.isFinite(at) || nowS - at > STALE_S) return 'stale';
  return null;
}

// What the closed sign says for a record: its hours, or the standing words.
export function closedSentence(record) {
  const hours = typeof record?.hours === 'string' ? record.hours.trim() : '';
  return hours || WORDS.closedDefault;
}

// Draws the signs of `load` into `host` (an element the sign fills).
// `kind` is 'space' or 'frame'; `name`, when known, is drawn as text.
// Returns the sign: { giveWay(frame), closed({ hours, stale }), failed(sentence, { retry, fromDoor }), name(text), remove() }.
export function showSigns(host, load, { kind = 'space', name = '' } = {}) {
  adoptStyles(host.ownerDocument);
  return new Sign(host, load, kind === 'frame' ? 'frame' : 'space', String(name ?? ''));
}

class Sign {
  #load;
  #kind;
  #name;
  #root;
  #stopWatching;
  #stopSlow = () => {};
  #drawnPhase = undefined;
  #stale = false;
  #retry = null;
  #fromDoor = false;
  #frame = null;

  constructor(host, load, kind, name) {
    this.#load = load;
    this.#kind = kind;
    this.#name = name;
    this.#root = el('section', { class: 'tw-sign', role: 'status', 'aria-live': 'polite' });
    this.#root.dataset.kind = kind;
    if (load.now() < QUIET_MS) {
      this.#root.dataset.quiet = '';
      load.later(QUIET_MS - load.now(), () => delete this.#root.dataset.quiet);
    }
    host.append(this.#root);
    this.#stopWatching = load.watch(() => this.#draw());
  }

  // The sign's element (the viewer places it; tests read it).
  get element() {
    return this.#root;
  }

  // Sets the name the sign shows once the record or the door told it.
  name(text) {
    this.#name = String(text ?? '');
    this.#drawnPhase = undefined;
    this.#draw();
  }

  // What was opened is ready: `frame` (an element the viewer kept hidden)
  // is shown and the sign fades away.
  giveWay(frame = null) {
    this.#frame = frame;
    this.#load.shown();
  }

  // The record says the door is closed, or is stale: the closed sign, with
  // the record's hours or the standing words.
  closed({ hours = '', stale = false } = {}) {
    this.#stale = Boolean(stale);
    this.#load.closed(stale ? WORDS.closedDefault : closedSentence({ hours }));
  }

  // The load failed with `sentence`, drawn exactly as given. `retry`, when
  // given, is offered as a button; `fromDoor` says the words are the door's.
  failed(sentence, { retry = null, fromDoor = false } = {}) {
    this.#retry = typeof retry === 'function' ? retry : null;
    this.#fromDoor = Boolean(fromDoor);
    this.#load.failed(sentence);
  }

  // Takes the sign away at once.
  remove() {
    this.#stopWatching();
    this.#stopSlow();
    this.#root.remove();
  }

  #draw() {
    const load = this.#load;
    if (load.ending === 'shown') return this.#goAway();
    if (load.ending === 'closed') return this.#drawClosed(load.sentence);
    if (load.ending === 'failed') return this.#drawFailed(load.sentence);
    if (load.phase === this.#drawnPhase) return;
    this.#drawnPhase = load.phase;
    this.#drawWaiting();
  }

  #drawWaiting() {
    const load = this.#load;
    const root = this.#root;
    root.dataset.sign = 'waiting';
    root.dataset.phase = load.phase ?? '';
    root.setAttribute('aria-busy', 'true');
    const current = PHASES.indexOf(load.phase);
    const spent = new Map(load.spent().map((step) => [step.phase, step.ms]));
    const steps = el('ol', { class: 'tw-sign-steps' });
    PHASES.forEach((phase, at) => {
      const state = at < current ? 'done' : at === current ? 'now' : 'later';
      const row = el('li', { class: 'tw-sign-step' }, el('span', { class: 'tw-sign-dot', 'aria-hidden': 'true' }),
        el('span', { class: 'tw-sign-what' }, phaseWords(phase, this.#kind)));
      row.dataset.state = state;
      row.dataset.phase = phase;
      if (state === 'done') row.append(el('span', { class: 'tw-sign-took' }, seconds(spent.get(phase))));
      steps.append(row);
    });
    const title = this.#name || WORDS.opening[this.#kind];
    const line = load.phase ? phaseWords(load.phase, this.#kind) : '';
    const note = el('p', { class: 'tw-sign-note', hidden: true }, WORDS.slow);
    card(root, 'tw-sign-mark-wait', el('h1', { class: 'tw-sign-name' }, title),
      el('p', { class: 'tw-sign-line' }, line), steps, note);
    this.#stopSlow();
    this.#stopSlow = load.after(SLOW_MS, () => {
      note.hidden = false;
      root.dataset.slow = '';
    });
    delete root.dataset.slow;
  }

  #drawClosed(sentence) {
    this.#stopSlow();
    const root = this.#root;
    root.dataset.sign = 'closed';
    delete root.dataset.phase;
    delete root.dataset.quiet;
    delete root.dataset.slow;
    root.removeAttribute('aria-busy');
    card(root, 'tw-sign-mark-closed',
      el('span', { class: 'tw-sign-badge' }, WORDS.closedBadge),
      el('h1', { class: 'tw-sign-name' }, this.#name || WORDS.closedUnnamed[this.#kind]),
      el('p', { class: 'tw-sign-said' }, sentence),
      this.#stale ? el('p', { class: 'tw-sign-note' }, WORDS.stale) : null);
  }

  #drawFailed(sentence) {
    this.#stopSlow();
    const root = this.#root;
    root.dataset.sign = 'failed';
    delete root.dataset.phase;
    delete root.dataset.quiet;
    delete root.dataset.slow;
    root.removeAttribute('aria-busy');
    root.setAttribute('role', 'alert');
    const retry = this.#retry;
    card(root, 'tw-sign-mark-failed',
      el('h1', { class: 'tw-sign-title' }, WORDS.failedTitle),
      this.#name ? el('p', { class: 'tw-sign-of' }, this.#name) : null,
      this.#fromDoor ? el('p', { class: 'tw-sign-from' }, WORDS.doorSaid) : null,
      el('p', { class: 'tw-sign-said' }, sentence),
      retry ? el('button', { class: 'tw-sign-retry', type: 'button', on: { click: () => retry() } }, WORDS.retry)
        : null);
  }

  #goAway() {
    this.#stopSlow();
    const root = this.#root;
    root.dataset.sign = 'going';
    root.removeAttribute('aria-busy');
    if (this.#frame) {
      this.#frame.hidden = false;
      this.#frame.removeAttribute('inert');
    }
    this.#load.later(GIVE_WAY_MS, () => this.remove());
  }
}

function phaseWords(phase, kind) {
  const words = WORDS.phases[phase];
  return typeof words === 'string' ? words : words[kind];
}

// "0.4 s" for 400 ms; whole seconds from ten on.
function seconds(ms) {
  const s = Math.max(0, Number(ms) || 0) / 1000;
  return `${s < 10 ? s.toFixed(1) : Math.round(s)} s`;
}

// Fills `root` with one card: a mark of the given kind, then `children`.
function card(root, mark, ...children) {
  root.replaceChildren(el('div', { class: 'tw-sign-card' },
    el('div', { class: `tw-sign-mark ${mark}`, 'aria-hidden': 'true' }, markDrawing(mark)), ...children));
}

const SVG = 'http://www.w3.org/2000/svg';

// The small pictures at the top of a card, drawn as SVG elements.
function markDrawing(mark) {
  if (mark === 'tw-sign-mark-wait') return null;
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 32 32');
  const path = (d) => {
    const p = document.createElementNS(SVG, 'path');
    p.setAttribute('d', d);
    svg.append(p);
  };
  if (mark === 'tw-sign-mark-closed') {
    path('M9 27V6.5A1.5 1.5 0 0 1 10.5 5h11A1.5 1.5 0 0 1 23 6.5V27');
    path('M5 27h22');
    path('M19 16.5v0.01');
  } else {
    path('M16 9v9');
    path('M16 22.5v0.01');
  }
  return svg;
}

// el('p', { class: 'x', on: { click: f } }, 'text', child): text goes in as text.
function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'on') for (const [k, f] of Object.entries(value)) node.addEventListener(k, f);
    else node.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of children) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

const adopted = new WeakSet();

// The signs' styles, adopted once per document (a constructed sheet needs no
// inline style under the page's policy). The page's prefs sheet gives the
// tokens; the fallbacks keep a page without it readable.
function adoptStyles(doc) {
  if (adopted.has(doc)) return;
  adopted.add(doc);
  const sheet = new doc.defaultView.CSSStyleSheet();
  sheet.replaceSync(STYLES);
  doc.adoptedStyleSheets = [...doc.adoptedStyleSheets, sheet];
}

const STYLES = `
.tw-sign {
  position: absolute; inset: 0; display: grid; place-items: center; padding: var(--space-5, 24px);
  background: var(--paper, #f7faf9); color: var(--ink, #0b0f10); font-family: var(--font-ui, system-ui, sans-serif);
  opacity: 1; transition: opacity var(--speed, 160ms) ease; z-index: 1;
}
.tw-sign[data-quiet] { opacity: 0; }
.tw-sign[data-sign="going"] { opacity: 0; transition-duration: ${GIVE_WAY_MS}ms; pointer-events: none; }
.tw-sign-card {
  box-sizing: border-box; width: min(100%, 400px); padding: var(--space-6, 32px) var(--space-6, 32px) var(--space-5, 24px);
  background: var(--paper-raised, #fff); border: 1px solid var(--line, #d5dfdd); border-radius: var(--radius-l, 16px);
  box-shadow: var(--shadow-2, 0 6px 20px rgb(11 15 16 / 12%)); text-align: center;
}
.tw-sign-mark {
  width: 44px; height: 44px; margin: 0 auto var(--space-4, 16px); border-radius: 50%; display: grid; place-items: center;
  background: var(--paper-sunk, #eaf0ef); color: var(--ink-soft, #3d4a4c);
}
.tw-sign-mark svg { width: 26px; height: 26px; fill: none; stroke: currentColor; stroke-width: 2; stroke-linecap: round; stroke-linejoin: round; }
.tw-sign-mark-wait { background: none; border: 2px solid var(--accent-soft, #d9f0ed); border-top-color: var(--accent, #0f766e); box-sizing: border-box; animation: tw-sign-turn 900ms linear infinite; }
.tw-sign-mark-failed { color: var(--bad, #b91c1c); }
@keyframes tw-sign-turn { to { transform: rotate(1turn); } }
@media (prefers-reduced-motion: reduce) { .tw-sign-mark-wait { animation: none; } }
.tw-sign-name, .tw-sign-title {
  margin: 0; font-size: 20px; line-height: 1.3; font-weight: 600; overflow-wrap: anywhere;
  display: -webkit-box; -webkit-box-orient: vertical; -webkit-line-clamp: 3; overflow: hidden;
}
.tw-sign-line { margin: var(--space-1, 4px) 0 0; color: var(--ink-soft, #3d4a4c); font-size: 15px; }
.tw-sign-steps { list-style: none; margin: var(--space-5, 24px) 0 0; padding: var(--space-3, 12px) 0 0; border-top: 1px solid var(--line, #d5dfdd); text-align: left; font-size: 14px; }
.tw-sign-step { display: flex; align-items: center; gap: var(--space-3, 12px); padding: 5px 0; color: var(--ink-faint, #6b7a7c); }
.tw-sign-step[data-state="now"] { color: var(--ink, #0b0f10); font-weight: 500; }
.tw-sign-step[data-state="done"] { color: var(--ink-soft, #3d4a4c); }
.tw-sign-what { flex: 1; }
.tw-sign-dot { width: 8px; height: 8px; border-radius: 50%; border: 1.5px solid currentColor; box-sizing: border-box; flex: none; }
.tw-sign-step[data-state="done"] .tw-sign-dot { background: var(--accent, #0f766e); border-color: var(--accent, #0f766e); }
.tw-sign-step[data-state="now"] .tw-sign-dot { border-color: var(--accent, #0f766e); box-shadow: 0 0 0 3px var(--accent-soft, #d9f0ed); }
.tw-sign-took { font-size: 13px; font-variant-numeric: tabular-nums; color: var(--ink-faint, #6b7a7c); }
.tw-sign-note { margin: var(--space-4, 16px) 0 0; font-size: 14px; color: var(--ink-soft, #3d4a4c); }
.tw-sign-badge {
  display: inline-block; margin-bottom: var(--space-2, 8px); padding: 2px 10px; border-radius: 999px; font-size: 12px;
  font-weight: 600; letter-spacing: 0.04em; text-transform: uppercase; background: var(--paper-sunk, #eaf0ef); color: var(--ink-soft, #3d4a4c);
}
.tw-sign-of { margin: var(--space-1, 4px) 0 0; color: var(--ink-soft, #3d4a4c); overflow-wrap: anywhere; }
.tw-sign-from { margin: var(--space-4, 16px) 0 0; font-size: 12px; color: var(--ink-faint, #6b7a7c); text-transform: uppercase; letter-spacing: 0.04em; }
.tw-sign-said { margin: var(--space-3, 12px) 0 0; font-family: var(--font-text, Georgia, serif); font-size: 17px; line-height: 1.45; overflow-wrap: anywhere; white-space: pre-line; }
.tw-sign-from + .tw-sign-said { margin-top: var(--space-1, 4px); }
.tw-sign-retry {
  margin-top: var(--space-5, 24px); min-height: 36px; padding: 0 var(--space-4, 16px); border-radius: var(--radius-s, 6px);
  border: 1px solid var(--accent, #0f766e); background: var(--accent, #0f766e); color: var(--accent-ink, #fff); font: inherit; font-weight: 500;
}
`;
