// The Backups page: the keeping settings with the space the snapshots take,
// every snapshot newest first, taking one with a label, looking into one's
// files, putting one back (a space's ticked files and folders or the whole
// of it, a frame, or everything) and deleting one; and the recovery file
// and the key to write down, which bring the account back on a new
// computer. Every refusal is shown in its panel in the daemon's own words.

import { el, icon, bytes, day } from './ui.js';
import { when, button, saidIn, panel, empty, panelWork } from './panels.js';
import { confirm } from '/v/dialog.js';

const enc = encodeURIComponent;
// Files of an opened snapshot drawn at once; a whole profile can hold many.
export const k_files_shown = 200;
// The name the daemon gives the recovery file it answers.
export const k_recovery_file = 'tarnwick-recovery.age';
// How long the link to the recovery file's bytes stays good: long enough
// for the download to start.
const k_blob_keep_ms = 60000;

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

// The folders and files of a snapshot's list as the page shows them: each
// folder once, just before what it holds, then each file. The daemon lists
// items in path order, so what a folder holds comes together.
export function entriesOf(items) {
  const out = [];
  const folders = new Set();
  for (const item of items) {
    const parts = String(item.p ?? '').split('/');
    for (let i = 1; i < parts.length; i++) {
      const folder = parts.slice(0, i).join('/');
      if (folders.has(folder)) continue;
      folders.add(folder);
      out.push({ folder, depth: i - 1 });
    }
    out.push({ item, depth: parts.length - 1 });
  }
  return out;
}

// Whether a ticked folder above `path` already takes it along.
function under(ticked, path) {
  for (let at = path.lastIndexOf('/'); at > 0; at = path.lastIndexOf('/', at - 1)) {
    if (ticked.has(path.slice(0, at))) return true;
  }
  return false;
}

// The paths sent for the ticked ones: none that a ticked folder takes along.
export function chosenPaths(ticked) {
  return [...ticked].filter(p => !under(ticked, p)).sort();
}

function tick(ctx, path) {
  const covered = under(ctx.ticked, path);
  const box = el('input', { type: 'checkbox', data: { tick: path }, 'aria-label': `Put back ${path}` });
  box.checked = covered || ctx.ticked.has(path);
  box.disabled = covered || ctx.restoring !== null;
  box.addEventListener('change', () => ctx.choose(path, box.checked));
  return box;
}

// Set through the style object: the page's policy refuses style attributes.
function indented(row, depth) {
  if (depth) row.style.paddingLeft = `${Math.min(depth, 8) * 18}px`;
  return row;
}

function itemRow(item, depth, ctx, ticks) {
  const p = String(item.p ?? '');
  const link = typeof item.l === 'string';
  return indented(el('li', { class: 'backup-file', data: { file: p } },
    ticks && !link ? tick(ctx, p) : null, icon(link ? 'link-simple' : 'file'),
    el('span', { class: 'backup-path', text: p }),
    el('span', { class: 'muted', text: link ? `→ ${item.l}` : bytes(count(item.n)) })), depth);
}

function folderRow(folder, depth, ctx) {
  return indented(el('li', { class: 'backup-file backup-folder', data: { folder } },
    tick(ctx, folder), icon('folder'), el('span', { class: 'backup-path', text: `${folder}/` })), depth);
}

// A space snapshot's files with their ticks, and the button that puts the
// ticked ones back.
function tickedBar(ctx, s) {
  const chosen = chosenPaths(ctx.ticked);
  return el('div', { class: 'backup-ticked', data: { ticked: String(chosen.length) } },
    el('span', { class: 'muted', text: chosen.length ? `${plural(chosen.length, 'file or folder', 'files and folders')} ticked` : 'Tick what to put back.' }),
    button('Put back the ticked', 'arrow-counter-clockwise', { act: 'restore-ticked' }, () => ctx.restore(s, chosen),
      { disabled: !chosen.length || ctx.restoring !== null }));
}

function openedBlock(ctx, s) {
  const id = String(s.id ?? '');
  const shown = ctx.shown;
  if (!shown || shown.id !== id) return null;
  if (!shown.items) return el('div', { class: 'backup-files' }, empty('Reading its files…'));
  const items = shown.items;
  const more = items.length - k_files_shown;
  const ticks = s.kind === 'space';
  const rows = ticks
    ? entriesOf(items.slice(0, k_files_shown)).map(e => (e.folder !== undefined ? folderRow(e.folder, e.depth, ctx) : itemRow(e.item, e.depth, ctx, true)))
    : items.slice(0, k_files_shown).map(item => itemRow(item, 0, ctx, false));
  return el('div', { class: 'backup-files', data: { files: id } },
    items.length ? el('ul', { class: 'people-list' }, rows) : empty('This snapshot holds no files.'),
    more > 0 ? el('p', { class: 'muted', text: `and ${plural(more, 'more file', 'more files')}` }) : null,
    ticks && items.length ? tickedBar(ctx, s) : null);
}

// What a restore's counts come to, in words.
export function restoredWords(r, kind) {
  const restored = count(r?.restored);
  const removed = count(r?.removed);
  const rows = kind === 'profile' ? 0 : count(r?.rows);
  const after = kind === 'profile' ? ' Every space opened again.' : '';
  if (!restored && !removed && !rows) return `Nothing differed from this snapshot, so nothing was put back.${after}`;
  const back = [restored ? plural(restored, 'file', 'files') : '', rows ? plural(rows, 'row', 'rows') : ''].filter(Boolean).join(' and ');
  const gone = removed ? `removed ${plural(removed, 'file', 'files')}` : '';
  const joint = back.includes(' and ') ? ', and ' : ' and ';
  const said = back ? `Put back ${back}${gone ? `${joint}${gone}` : ''}.` : `${gone[0].toUpperCase()}${gone.slice(1)}.`;
  return said + after;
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
        button(ctx.restoring === id ? 'Putting back…' : 'Put back', 'arrow-counter-clockwise', { act: 'restore' }, () => ctx.restore(s, null),
          { disabled: ctx.restoring !== null }),
        button('Delete', 'trash', { act: 'delete' }, () => ctx.drop(s), { class: 'quiet-danger' }))),
    openedBlock(ctx, s),
    ctx.restoredOf === id ? (ctx.broken?.of === id ? brokenBlock(ctx) : saidIn(ctx, 'restore')) : null);
}

// After a restore of everything stopped past its first steps: the spaces
// stay closed until Tarnwick starts again, and what was there before is in
// the snapshot named here. Drawn in the row put back, else atop the page.
function brokenBlock(ctx) {
  const broken = ctx.broken;
  if (!broken) return null;
  const safety = broken.safety;
  const taken = when(safety.at);
  return el('div', { class: 'said-block bad', role: 'alert', data: { restart: String(safety.id ?? '') } }, icon('warning'),
    el('div', {},
      el('strong', { text: 'Putting everything back stopped halfway' }),
      el('span', { text: broken.said }),
      el('span', { text: 'Restart Tarnwick to open your spaces again.' }),
      el('span', { data: { safety: String(safety.id ?? '') },
        text: `What was here before is kept as the snapshot “${snapshotName(safety)}”${taken ? `, taken ${taken}` : ''}: once Tarnwick runs again you can put it back from this page.` })));
}

function snapshotsPanel(ctx) {
  const list = ctx.info ? ctx.info.snapshots : [];
  const label = kept(ctx, 'backup-label', { name: 'label', placeholder: 'What this snapshot is for', 'aria-label': 'Label', class: 'wide' });
  const go = el('button', { type: 'submit', class: 'primary' }, icon('camera'), 'Take a snapshot');
  // Of everything, or of one space alone.
  const of = el('select', { id: 'backup-of', name: 'of', 'aria-label': 'Of what' },
    el('option', { value: '', text: 'Everything' }),
    (ctx.spaces || []).map(s => el('option', { value: s.address, text: s.name })));
  of.value = ctx.fields['backup-of'] ?? '';
  of.addEventListener('change', () => { ctx.fields['backup-of'] = of.value; });
  const form = el('form', { class: 'people-form', id: 'backup-take', autocomplete: 'off' }, of, label, go);
  form.addEventListener('submit', event => {
    event.preventDefault();
    ctx.take(label.value, go, [label], of.value);
  });
  return panel('snapshots', 'clock-counter-clockwise', 'Snapshots',
    el('span', { class: 'muted', data: { counts: '' }, text: ctx.info ? plural(list.length, 'snapshot', 'snapshots') : '' }),
    el('p', { class: 'muted', text: 'Newest first. A snapshot of everything holds your spaces, frames and settings as they were.' }),
    form, saidIn(ctx, 'take'),
    ctx.info ? (list.length ? el('ul', { class: 'people-list backups-list' }, list.map(s => snapshotRow(s, ctx))) : empty('No snapshots yet.'))
      : (ctx.read.info ? null : empty('Reading your snapshots…')),
    saidIn(ctx, 'snapshot'));
}

// The recovery file, made under a passphrase typed twice, and the key to
// write down. The key is drawn only while the person asked to see it.
function recoveryPanel(ctx) {
  const first = kept(ctx, 'recovery-pass', { type: 'password', name: 'passphrase', autocomplete: 'new-password', 'aria-label': 'Passphrase', placeholder: 'Passphrase', class: 'wide' });
  const again = kept(ctx, 'recovery-again', { type: 'password', name: 'again', autocomplete: 'new-password', 'aria-label': 'The passphrase again', placeholder: 'The passphrase again', class: 'wide' });
  const go = el('button', { type: 'submit', class: 'primary' }, icon('download-simple'), 'Make a recovery file');
  const form = el('form', { class: 'people-form', id: 'recovery-make', autocomplete: 'off' }, first, again, go);
  form.addEventListener('submit', event => {
    event.preventDefault();
    ctx.seal(first.value, again.value, go, [first, again]);
  });
  const key = ctx.handwritten;
  const cardButton = key
    ? button('Hide the key', 'eye-slash', { act: 'hide-key' }, () => ctx.showKey(false))
    : button('Show the key to write down', 'pencil-simple-line', { act: 'show-key' }, () => ctx.showKey(true));
  return panel('recovery', 'lifebuoy', 'Recovery', null,
    el('p', { class: 'muted', text: 'A recovery file brings your account back on a new computer: who you are, your keys and your lists. Keep it away from this computer, and its passphrase in your head.' }),
    form, saidIn(ctx, 'seal'),
    el('div', { class: 'people-form recovery-card' },
      el('p', { class: 'muted', text: 'Or write your key down on paper. With it alone a new computer is you again, without your keys and lists.' }),
      cardButton),
    key ? el('p', { class: 'recovery-key', data: { key: '' }, text: key }) : null,
    saidIn(ctx, 'key'),
    // The other end: on a new computer the account comes back here.
    el('p', { class: 'muted' }, 'A new computer? ',
      el('a', { href: '/owner/recovery', id: 'recovery-open', text: 'Bring your account back from a recovery file or your key' }), '.'));
}

// The page, drawn with the actions of `backupActions`.
export function backupsPage(ctx) {
  return [
    el('header', { class: 'space-head' }, el('h1', { text: 'Backups' }),
      el('p', { class: 'muted', text: 'Snapshots of what this computer keeps, to look back at.' })),
    ctx.broken && ctx.broken.of !== ctx.restoredOf ? brokenBlock(ctx) : null,
    settingsPanel(ctx), snapshotsPanel(ctx), recoveryPanel(ctx),
  ];
}

// Hands the recovery file's bytes to the browser to save.
function saveFile(blob, name) {
  const url = URL.createObjectURL(blob);
  const link = el('a', { href: url, download: name, rel: 'noopener' });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), k_blob_keep_ms);
}

// What the confirm asks before a snapshot goes back: { title, message, ok }.
export function restoreAsk(s, paths, name) {
  if (s.kind === 'profile') {
    return { title: 'Put everything back?', ok: 'Put everything back',
      message: `Everything on this computer goes back to how it was in “${name}”. Every space closes and opens again, and what was added since goes. Your keys stay as they are, and what is here now is kept first as a snapshot.` };
  }
  if (s.kind === 'frame') {
    return { title: 'Put this frame back?', ok: 'Put it back',
      message: `The frame goes back to how it was in “${name}”, and where it is open it starts again. What is here now is kept first as a snapshot.` };
  }
  if (paths && paths.length) {
    const shown = paths.slice(0, 3).join(', ') + (paths.length > 3 ? ` and ${plural(paths.length - 3, 'more', 'more')}` : '');
    return { title: paths.length === 1 ? 'Put this back?' : 'Put these back?', ok: 'Put back',
      message: `${shown} ${paths.length === 1 ? 'goes' : 'go'} back to how ${paths.length === 1 ? 'it was' : 'they were'} in “${name}”. Files added to a ticked folder since go. What is here now is kept first as a snapshot.` };
  }
  return { title: 'Put the whole space back?', ok: 'Put it back',
    message: `The space goes back to how it was in “${name}”: its files and rows as they were, and files added since go. What is here now is kept first as a snapshot.` };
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
    ticked: new Set(),
    restoring: null,
    restoredOf: null,
    broken: null,
    handwritten: null,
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
      // The spaces a snapshot may be of alone, by name.
      await readList('spaces', 'spaces', v => {
        ctx.spaces = (Array.isArray(v) ? v : []).filter(s => s && typeof s.address === 'string' && typeof s.name === 'string' && !s.home)
          .map(s => ({ address: s.address, name: s.name }));
      });
      ctx.draw();
    },
    close() {
      ctx.opened = false;
      // The key and the passphrases are not kept past the page.
      ctx.handwritten = null;
      delete ctx.fields['recovery-pass'];
      delete ctx.fields['recovery-again'];
    },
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
    async take(label, go, inputs, of = '') {
      await change('take', async () => {
        const made = await ask('POST', 'backups/take', of ? { kind: 'space', of, label } : { kind: 'profile', label });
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
      ctx.ticked = new Set();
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
    // A path of the opened snapshot ticked or not.
    choose(path, on) {
      if (on) ctx.ticked.add(path);
      else ctx.ticked.delete(path);
      ctx.draw();
    },
    // Puts a snapshot back after the confirm: the ticked `paths` of a space
    // snapshot, or with none the whole of it, a frame, or everything.
    async restore(s, paths) {
      const id = String(s.id ?? '');
      const name = snapshotName(s, ctx.info?.now || {});
      const question = restoreAsk(s, paths, name);
      if (!await confirm(question.message, { title: question.title, ok: question.ok, cancel: 'Not now', danger: s.kind === 'profile' })) return;
      const before = new Set((ctx.info?.snapshots || []).map(x => x.id));
      ctx.restoring = id;
      ctx.restoredOf = id;
      delete ctx.said.restore;
      ctx.draw();
      try {
        const path = `backups/${enc(id)}/${s.kind === 'profile' ? 'restore_profile' : 'restore'}`;
        const done = await ask('POST', path, paths && paths.length ? { paths } : undefined);
        ctx.said.restore = { done: restoredWords(done, s.kind) };
        if (s.kind === 'profile') ctx.broken = null;
        ctx.ticked = new Set();
      } catch (error) {
        refused('restore', error);
        if (s.kind === 'profile' && ctx.said.restore?.failed !== undefined) {
          // Past its safety snapshot the restore leaves the spaces closed.
          await reread();
          const label = `before putting back ${id}`;
          const safety = (ctx.info?.snapshots || []).find(x => x.label === label && !before.has(x.id));
          if (safety) ctx.broken = { of: id, said: ctx.said.restore.failed, safety };
        }
      } finally {
        ctx.restoring = null;
      }
      await reread();
    },
    // Makes the recovery file and hands it to the browser to save.
    async seal(passphrase, again, go, inputs) {
      if (passphrase !== again) {
        ctx.said.seal = { failed: 'The two passphrases differ: type the same one twice.' };
        ctx.draw();
        return;
      }
      await change('seal', async () => {
        const blob = await queue.run(null, () => call('POST', 'seal', { passphrase }, { blob: true }));
        saveFile(blob instanceof Blob ? blob : new Blob([String(blob)]), k_recovery_file);
        ctx.said.seal = { done: `Your recovery file is saved as ${k_recovery_file}. Keep it somewhere other than this computer.` };
      }, go, inputs);
    },
    async showKey(on) {
      delete ctx.said.key;
      if (!on) {
        ctx.handwritten = null;
        ctx.draw();
        return;
      }
      await change('key', async () => {
        const answer = await ask('GET', 'seal/handwritten');
        ctx.handwritten = typeof answer?.key === 'string' ? answer.key : null;
      });
    },
  });
  return ctx;
}
