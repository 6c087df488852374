// The storage share: how much of this computer's disk the person's spaces,
// chats and frames take, the share of the disk they may fill (which the
// person changes here), and the kept copies whose files wait for room.
// One section, drawn by whichever page shows it.

import { el, icon, bytes } from './ui.js';
import { saidIn, panelWork } from './panels.js';

function count(v) { const n = Number(v); return Number.isFinite(n) && n >= 0 ? n : 0; }
function plural(n, one, many) { return `${n} ${n === 1 ? one : many}`; }

// `deps`: { call, queue, draw, report }.
export function storageActions(deps) {
  const ctx = { view: null, said: {}, read: {}, fields: {}, draw: deps.draw };
  const work = panelWork(ctx, { ...deps, name: 'storage' });
  ctx.open = () => work.readList('storage', 'storage', view => { ctx.view = view; }).then(() => deps.draw());
  ctx.notice = async topic => { if (topic === 'storage' || topic === 'waiting' || topic === '*') await ctx.open(); };
  ctx.setShare = (pct, go) => work.change('storage', async () => {
    ctx.view = await deps.call('PUT', 'storage', { pct });
  }, go);
  return ctx;
}

function copyItem(copy) {
  const paths = Array.isArray(copy.paths) ? copy.paths : [];
  const more = count(copy.files) - paths.length;
  return el('li', { data: { waitingCopy: String(copy.address ?? '') } },
    el('strong', { text: String(copy.space || copy.address || '') }),
    el('span', { class: 'muted', text: ` ${plural(count(copy.files), 'file', 'files')}, ${bytes(count(copy.bytes))}` }),
    el('ul', { class: 'paths' }, paths.map(p => el('li', { text: String(p) })),
      more > 0 ? el('li', { class: 'muted', text: `and ${plural(more, 'more', 'more')}` }) : null));
}

export function storageSection(ctx) {
  const view = ctx.view;
  if (!view) {
    return el('section', { class: 'panel storage', 'aria-label': 'Storage', data: { panel: 'storage' } },
      el('header', { class: 'panel-head' }, el('h2', {}, icon('hard-drives'), 'Storage')),
      el('p', { class: 'muted', text: ctx.read.storage ? '' : 'Measuring what your spaces take…' }), saidIn(ctx, 'storage'));
  }
  const used = count(view.used);
  const limit = count(view.limit);
  const share = limit > 0 ? Math.min(100, Math.round((used / limit) * 100)) : 100;
  const input = el('input', { id: 'storage-pct', type: 'number', min: 1, max: 90, step: 1, inputmode: 'numeric',
    value: String(ctx.fields['storage-pct'] ?? count(view.pct)), 'aria-label': 'Share of the disk, in percent' });
  input.addEventListener('input', () => { ctx.fields['storage-pct'] = input.value; });
  const go = el('button', { type: 'submit', class: 'primary' }, icon('floppy-disk'), 'Save');
  // The daemon says what it refuses, in its words.
  const form = el('form', { class: 'storage-share', novalidate: true }, el('label', { for: 'storage-pct', text: 'Share of this disk (%)' }), input, go,
    count(view.pct) !== count(view.default_pct) ? el('span', { class: 'muted', text: `The usual share is ${count(view.default_pct)} %.` }) : null);
  form.addEventListener('submit', event => {
    event.preventDefault();
    delete ctx.fields['storage-pct'];
    ctx.setShare(Number(input.value), go);
  });
  const copies = Array.isArray(view.unsynced) ? view.unsynced : [];
  return el('section', { class: 'panel storage', 'aria-label': 'Storage', data: { panel: 'storage' } },
    el('header', { class: 'panel-head' }, el('h2', {}, icon('hard-drives'), 'Storage')),
    el('p', { data: { storageUsed: '' }, text: `Your spaces, chats and frames take ${bytes(used)} of the ${bytes(limit)} they may use.` }),
    el('meter', { class: 'storage-meter', min: 0, max: 100, high: 90, value: share, 'aria-label': 'Share of the budget used' }),
    el('p', { class: 'muted', text: view.free === null || view.free === undefined ? '' : `${bytes(count(view.free))} free on this disk of ${bytes(count(view.disk))}.` }),
    form, saidIn(ctx, 'storage'),
    copies.length ? el('div', { class: 'waiting-copies' },
      el('h3', { text: 'Copies waiting for room' }),
      el('p', { class: 'muted', text: 'These files of spaces kept for others are not taken in until there is room.' }),
      el('ul', {}, copies.map(copyItem))) : null);
}
