// The Backups page: the keeping settings with the space the snapshots take,
// every snapshot newest first, taking one with a label, looking into one's
// files and deleting one. Every refusal is shown in its panel in the
// daemon's own words.

import { el, icon, bytes, day } from './ui.js';
import { when, button, saidIn, panel, empty, panelWork } from './panels.js';
import { confirm } from '/v/dialog.js';

const enc = encodeURIComponent;
// Files of an opened snapshot drawn at once; a whole profile can hold many.
export const k_files_shown = 200;

function plural(n, one, many) { return `${n} ${n === 1 ? one : many}`; }
function count(v) { const n = Number(v); return Number.isFinite(n) && n >= 0 ? n : 0; }

// A field whose text outlives the page's next draw (a notice redraws it).
function kept(ctx, id, props, first = '') {
  const input = el('input', { id, autocomplete: 'off', spellcheck: 'false', ...props });
  if (props.type === 'checkbox') {
    input.checked = ctx.fields[id] ?? first;
    input.addEventListener('change', () => { ctx.fields[id] = input.checked; });
  } else {
    input.value = ctx.fields[id] ?? first;
    input.addEventListener('input', () => { ctx.fields[id] = input.value; });
  }
  return input;
}

// What a snapshot is called on the page: its label, else what it is of.
export function snapshotName(s, now = {}) {
  if (typeof s.label === 'string' && s.label) return s.label;
  if (s.kind === 'space') return 'A snapshot of a space';
  if (s.kind === 'frame') return typeof now[s.of] === 'string' && now[s.of] ? now[s.of] : 'A snapshot of a frame';
  return 'A snapshot of everything';
}

const kindWords = { profile: 'Everything', space: 'One space', frame: 'One frame' };

// ---- the panels ----

function settingsPanel(ctx) {
  const info = ctx.info;
  if (!info) {
    return panel('settings', 'gear-six', 'Keeping', null,
      ctx.read.info ? null : empty('Reading your backup settings…'), saidIn(ctx, 'info'));
  }
  const used = info.used && typeof info.used === 'object' ? info.used : {};
  const total = count(used.profile) + count(used.frame) + count(used.space);
  const cap = info.cap === null || info.cap === undefined ? null : count(info.cap);
  const figures = el('dl', { class: 'backup-figures', data: { used: '' } },
    [['Everything', used.profile, 'profile'], ['Frames', used.frame, 'frame'], ['Spaces', used.space, 'space']].map(([name, n, key]) =>
      el('div', {}, el('dt', { text: name }), el('dd', { data: { usedOf: key }, text: bytes(count(n)) }))),
    el('div', { class: 'backup-total' }, el('dt', { text: 'In all' }),
      el('dd', { data: { usedOf: 'all' }, text: cap === null ? bytes(total) : `${bytes(total)} of ${bytes(cap)}` })));
  const swept = when(used.at);
  const on = kept(ctx, 'backup-on', { type: 'checkbox', name: 'on' }, info.on === true);
  const days = kept(ctx, 'backup-days', { type: 'number', name: 'days', min: 1, max: 3650, step: 1, inputmode: 'numeric' }, String(info.days ?? ''));
  const share = kept(ctx, 'backup-cap', { type: 'number', name: 'cap_pct', min: 1, max: 50, step: 1, inputmode: 'numeric' }, String(info.cap_pct ?? ''));
  const go = el('button', { type: 'submit', class: 'primary' }, icon('floppy-disk'), 'Save');
  // The daemon says what it refuses, in its own words.
  const form = el('form', { class: 'people-form backup-settings', id: 'backup-settings', autocomplete: 'off', novalidate: true },
    el('label', { class: 'backup-on' }, on, 'A snapshot of everything each day'),
    el('label', { class: 'backup-number' }, 'Keep them for', days, 'days'),
    el('label', { class: 'backup-number' }, 'Let them take up to', share, '% of the disk'),
    go);
  form.addEventListener('submit', event => {
    event.preventDefault();
    ctx.save({ on: on.checked, days: days.value, cap_pct: share.value }, go);
  });
  return panel('settings', 'gear-six', 'Keeping', null,
    el('p', { class: 'muted', text: 'Snapshots stay on this computer. The oldest go first once they are older than you keep them, or take more than their share of the disk.' }),
    figures,
    el('p', { class: 'muted', data: { swept: '' }, text: swept ? `Counted ${swept}.` : 'Not counted yet.' }),
    info.over === true ? el('p', { class: 'said', role: 'alert', data: { over: '' }, text: 'The snapshots kept take more than their share of the disk.' }) : null,
    saidIn(ctx, 'info'), form, saidIn(ctx, 'settings'));
}

function itemRow(item) {
  const p = String(item.p ?? '');
  const link = typeof item.l === 'string';
  return el('li', { class: 'backup-file', data: { file: p } }, icon(link ? 'link-simple' : 'file'),
    el('span', { class: 'backup-path', text: p }),
    el('span', { class: 'muted', text: link ? `→ ${item.l}` : bytes(count(item.n)) }));
}

function openedBlock(ctx, id) {
  const shown = ctx.shown;
  if (!shown || shown.id !== id) return null;
  if (!shown.items) return el('div', { class: 'backup-files' }, empty('Reading its files…'));
  const items = shown.items;
  const more = items.length - k_files_shown;
  return el('div', { class: 'backup-files', data: { files: id } },
    items.length ? el('ul', { class: 'people-list' }, items.slice(0, k_files_shown).map(itemRow)) : empty('This snapshot holds no files.'),
    more > 0 ? el('p', { class: 'muted', text: `and ${plural(more, 'more file', 'more files')}` }) : null);
}

function snapshotRow(s, ctx) {
  const id = String(s.id ?? '');
  const open = ctx.shown && ctx.shown.id === id;
  const facts = [kindWords[s.kind] || String(s.kind ?? ''), `${plural(count(s.files), 'file', 'files')}, ${bytes(count(s.bytes))}`];
  return el('li', { class: 'backup', data: { snapshot: id, kind: String(s.kind ?? '') } },
    el('div', { class: 'person' }, icon(s.kind === 'space' ? 'squares-four' : s.kind === 'frame' ? 'app-window' : 'archive'),
      el('span', { class: 'open-words' },
        el('strong', { data: { label: '' }, text: snapshotName(s, ctx.info?.now || {}) }),
        el('span', { class: 'muted', title: day(count(s.at)), text: [when(s.at) ? `taken ${when(s.at)}` : '', ...facts].filter(Boolean).join(' · ') })),
      s.auto === true ? el('span', { class: 'tag', text: 'Taken before a change' }) : null,
      el('span', { class: 'acts' },
        button(open ? 'Close' : 'Open', open ? 'caret-up' : 'folder-open', { act: 'open' }, () => ctx.look(open ? null : id), { 'aria-expanded': open ? 'true' : 'false' }),
        button('Delete', 'trash', { act: 'delete' }, () => ctx.drop(s), { class: 'quiet-danger' }))),
    openedBlock(ctx, id));
}

function snapshotsPanel(ctx) {
  const list = ctx.info ? ctx.info.snapshots : [];
  const label = kept(ctx, 'backup-label', { name: 'label', placeholder: 'What this snapshot is for', 'aria-label': 'Label', class: 'wide' });
  const go = el('button', { type: 'submit', class: 'primary' }, icon('camera'), 'Take a snapshot');
  const form = el('form', { class: 'people-form', id: 'backup-take', autocomplete: 'off' }, label, go);
  form.addEventListener('submit', event => {
    event.preventDefault();
    ctx.take(label.value, go, [label]);
  });
  return panel('snapshots', 'clock-counter-clockwise', 'Snapshots',
    el('span', { class: 'muted', data: { counts: '' }, text: ctx.info ? plural(list.length, 'snapshot', 'snapshots') : '' }),
    el('p', { class: 'muted', text: 'Newest first. A snapshot of everything holds your spaces, frames and settings as they were.' }),
    form, saidIn(ctx, 'take'),
    ctx.info ? (list.length ? el('ul', { class: 'people-list backups-list' }, list.map(s => snapshotRow(s, ctx))) : empty('No snapshots yet.'))
      : (ctx.read.info ? null : empty('Reading your snapshots…')),
    saidIn(ctx, 'snapshot'));
}

// The page, drawn with the actions of `backupActions`.
export function backupsPage(ctx) {
  return [
    el('header', { class: 'space-head' }, el('h1', { text: 'Backups' }),
      el('p', { class: 'muted', text: 'Snapshots of what this computer keeps, to look back at.' })),
    settingsPanel(ctx), snapshotsPanel(ctx),
  ];
}

// A typed number as sent: what the reader refuses is the daemon's to say.
function typedNumber(text) {
  const t = String(text ?? '').trim();
  return t === '' ? undefined : Number(t);
}

// What the page does and holds between draws: the daemon's backups page,
// the snapshot opened (`shown`: { id, items }) and the typed fields (the
// label among them). `deps`: { call(method, path, body), queue, draw(),
// report(error) }.
export function backupActions({ call, queue, draw, report }) {
  const ask = (method, path, body) => queue.run(null, () => call(method, path, body));
  const ctx = {
    opened: false,
    read: {},
    said: {},
    fields: {},
    info: null,
    shown: null,
    draw: () => { if (ctx.opened) draw(); },
  };
  const { refused, readList, change } = panelWork(ctx, { call, queue, report, name: 'backups' });

  async function reread() {
    await readList('info', 'backups', v => {
      const info = v && typeof v === 'object' ? v : {};
      ctx.info = { ...info, snapshots: Array.isArray(info.snapshots) ? info.snapshots.filter(s => s && typeof s === 'object') : [] };
      // A snapshot deleted elsewhere closes here.
      if (ctx.shown && !ctx.info.snapshots.some(s => s.id === ctx.shown.id)) ctx.shown = null;
    });
    ctx.draw();
  }

  Object.assign(ctx, {
    async open() {
      ctx.opened = true;
      ctx.draw();
      await reread();
    },
    close() { ctx.opened = false; },
    async notice(topic) {
      if (ctx.opened && (topic === '*' || topic === 'backups')) await reread();
    },
    async save(values, go) {
      const patch = { on: values.on };
      for (const key of ['days', 'cap_pct']) {
        const n = typedNumber(values[key]);
        if (n !== undefined) patch[key] = n;
      }
      const done = await change('settings', () => ask('PUT', 'backups', patch), go);
      // Saved: the fields show the daemon's figures again.
      if (done) for (const id of ['backup-on', 'backup-days', 'backup-cap']) delete ctx.fields[id];
      await reread();
    },
    async take(label, go, inputs) {
      await change('take', async () => {
        const made = await ask('POST', 'backups/take', { kind: 'profile', label });
        ctx.said.take = { done: `Took ${made && made.label ? `“${made.label}”` : 'a snapshot'}.` };
      }, go, inputs);
      await reread();
    },
    // Opens one snapshot's files, or with null closes the one open.
    async look(id) {
      delete ctx.said.snapshot;
      if (!id) {
        ctx.shown = null;
        ctx.draw();
        return;
      }
      const shown = { id, items: null };
      ctx.shown = shown;
      ctx.draw();
      try {
        const answer = await ask('GET', `backups/${enc(id)}`);
        if (ctx.shown === shown) shown.items = Array.isArray(answer?.items) ? answer.items.filter(i => i && typeof i === 'object') : [];
      } catch (error) {
        if (ctx.shown === shown) ctx.shown = null;
        refused('snapshot', error);
      }
      ctx.draw();
    },
    async drop(s) {
      const name = snapshotName(s, ctx.info?.now || {});
      if (!await confirm(`“${name}” and what only it holds go from this computer.`,
        { title: 'Delete this snapshot?', ok: 'Delete it', cancel: 'Keep it', danger: true })) return;
      const done = await change('snapshot', () => ask('DELETE', `backups/${enc(String(s.id))}`));
      if (done && ctx.shown && ctx.shown.id === s.id) ctx.shown = null;
      await reread();
    },
  });
  return ctx;
}
