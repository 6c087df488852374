// The Frames page: a catalog's frame installed by its id, and a frame tried
// before it is kept: a preview in a private trial space, opened in a new
// tab with a time limit and ended when the person comes back to the room;
// a preview may run over a copy of a file or folder of a space ("Try a
// frame on a copy" on a level's rows). A frame that asks for more than the
// person allowed is shown with what it asks, to allow and send again.
// Updates of installed frames are listed on the What's new page. The
// library: each frame with where it comes from, its type and where it runs,
// copied when it ships, made a tool, removed; the catalogs' offers to
// install; a folder adopted (typed, or picked in the desktop's chooser when
// Tarnwick runs under the tray); and the catalog sources. Each frame shows
// its icon; a frame of the person's own has its source edited in place
// ("Edit source"), and a frame comes in from a zip file ("Import a zip").

import { el, icon } from './ui.js';
import { button, saidIn, panel, panelWork, empty, when } from './panels.js';
import { confirm } from '/v/dialog.js';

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
  return [libraryPanel(ctx), offersPanel(ctx), adoptPanel(ctx), zipPanel(ctx), installPanel(ctx), tryPanel(ctx), catalogsPanel(ctx),
    el('p', { class: 'muted', data: { news: '' }, text: 'Updates of the frames you installed are listed on the What’s new page.' }),
    el('p', { class: 'muted' }, 'Writing a frame of your own? ',
      el('a', { href: '#/reference', data: { reference: '' }, text: 'The frame API reference' }), ' says what a frame can reach.')];
}

// Where a frame of the library comes from, in words.
export function sourceWords(offer) {
  if (offer.source === 'shipped') return 'Comes with Tarnwick';
  if (offer.source === 'installed') return 'Yours, in your library';
  if (offer.source === 'linked') return `Yours, kept at ${offer.folder || 'its folder'}`;
  return `Offered by ${offer.source}`;
}

// Where a frame runs now: its sessions' spaces and a preview.
export function runsWords(offer, names = () => '') {
  const spaces = [...new Set(Array.isArray(offer.instances) ? offer.instances : [])];
  const parts = [];
  if (spaces.length) parts.push(`Open in ${spaces.map(a => names(a) || `${String(a).slice(0, 8)}…`).join(', ')}`);
  if (offer.trying) parts.push('being tried');
  return parts.length ? parts.join('; ') : 'Not open in any space';
}

// Whether a frame can be one of the person's tools: it says what it opens,
// runs in the home and draws no space of its own.
export function mayBeTool(offer) {
  const opens = (Array.isArray(offer.opens) && offer.opens.length) || (Array.isArray(offer.opens_folders) && offer.opens_folders.length);
  return Boolean(opens) && offer.type !== 'Web' && !offer.presents;
}

// A frame's icon: its own picture, read with the page's sign-in, else its
// glyph, else a frame's.
function frameIcon(ctx, offer) {
  const id = String(offer.id);
  if (offer.icon === 'file') {
    const url = ctx.iconUrl(id);
    if (url) return el('img', { class: 'frame-icon', src: url, alt: '', data: { icon: id } });
  }
  const glyph = typeof offer.icon === 'string' && offer.icon.startsWith('ph:') ? offer.icon.slice(3) : 'app-window';
  return el('span', { class: 'frame-icon', data: { icon: id } }, icon(glyph));
}

// The source of a frame being edited: its files, the one shown, and what
// was changed, sent back together.
function editorBlock(ctx, id) {
  const edit = ctx.editing;
  if (!edit || edit.id !== id) return null;
  const paths = Object.keys(edit.files).sort();
  const chosen = paths.includes(edit.path) ? edit.path : paths[0];
  const pick = el('select', { 'aria-label': 'File', data: { editPath: id },
    on: { change: () => { edit.path = pick.value; ctx.draw(); } } },
  paths.map(p => el('option', { value: p, text: edit.changed[p] !== undefined ? `${p} (changed)` : p, selected: p === chosen })));
  const area = el('textarea', { class: 'source', rows: '16', spellcheck: 'false', 'aria-label': 'Source', data: { editText: id },
    on: { input: () => { edit.changed[chosen] = area.value; } } });
  area.value = edit.changed[chosen] ?? edit.files[chosen] ?? '';
  return el('div', { class: 'editor', data: { editor: id } },
    paths.length ? el('div', { class: 'inline-form' }, pick) : empty('This frame has no text files.'),
    paths.length ? area : null,
    el('div', { class: 'acts' },
      button('Save', 'floppy-disk', { save: id }, event => ctx.saveSource(event.currentTarget)),
      button('Close', 'x', { closeEditor: id }, () => { ctx.editing = null; ctx.draw(); })),
    consentBlock(ctx, 'edit'), saidIn(ctx, 'edit'));
}

function frameRow(ctx, offer) {
  const id = String(offer.id);
  const tool = ctx.tools.includes(id);
  const actions = [];
  if (offer.source === 'shipped') actions.push(button('Copy to change it', 'copy', { copy: id }, () => ctx.copy(id)));
  if (mayBeTool(offer) || tool) {
    actions.push(tool ? button('Not a tool', 'wrench', { untool: id }, () => ctx.setTool(id, false))
      : button('Use as a tool', 'wrench', { tool: id }, () => ctx.setTool(id, true)));
  }
  const own = offer.source === 'installed' || offer.source === 'linked';
  if (own) actions.push(button('Edit source', 'code', { edit: id }, event => ctx.editSource(id, event.currentTarget)));
  if (own) actions.push(button('Remove', 'trash', { remove: id }, () => ctx.remove(offer)));
  return el('li', { class: 'person', data: { frame: id, source: String(offer.source) } },
    frameIcon(ctx, offer),
    el('div', { class: 'knock-body' },
      el('div', {}, el('strong', { text: String(offer.name || id) }), el('span', { class: 'muted', text: ` · ${id}` }),
        tool ? el('span', { class: 'tag good', data: { isTool: id }, text: 'Tool' }) : null),
      el('div', { class: 'muted', data: { about: id } },
        `${sourceWords(offer)} · ${offer.type || 'Static'} · ${runsWords(offer, ctx.spaceName)}`),
      offer.description ? el('div', { class: 'muted', text: String(offer.description) }) : null,
      editorBlock(ctx, id)),
    actions.length ? el('div', { class: 'acts' }, actions) : null);
}

function zipPanel(ctx) {
  const file = el('input', { type: 'file', id: 'zip-file', accept: '.zip,application/zip', 'aria-label': 'Zip file' });
  const go = el('button', { type: 'submit', data: { act: 'import-zip' } }, icon('file-zip'), 'Import');
  const form = el('form', { class: 'inline-form', on: { submit: event => { event.preventDefault(); ctx.importZip(file.files[0], go); } } }, file, go);
  return panel('zip', 'file-zip', 'Import a zip', null,
    el('p', { class: 'muted', text: 'A zip of a frame folder, stored without compression, becomes a frame of your library.' }),
    form, consentBlock(ctx, 'zip'), saidIn(ctx, 'zip'));
}

function libraryPanel(ctx) {
  const frames = ctx.library.filter(o => ['shipped', 'installed', 'linked'].includes(o.source));
  return panel('library', 'books', 'Your frames',
    el('span', { class: 'muted', text: `${frames.length} ${frames.length === 1 ? 'frame' : 'frames'}` }),
    saidIn(ctx, 'library'),
    frames.length ? el('ul', { class: 'people-list', data: { library: '' } }, frames.map(o => frameRow(ctx, o)))
      : (ctx.read.library ? empty('No frames on this computer yet.') : null));
}

function offersPanel(ctx) {
  const offers = ctx.library.filter(o => !['shipped', 'installed', 'linked'].includes(o.source));
  const rows = offers.map(o => el('li', { class: 'person', data: { offer: String(o.id), catalog: String(o.source) } },
    el('div', { class: 'knock-body' },
      el('div', {}, el('strong', { text: String(o.name || o.id) }), el('span', { class: 'muted', text: ` · ${o.id}` })),
      el('div', { class: 'muted', text: `${sourceWords(o)}${o.type ? ` · ${o.type}` : ''}${o.description ? ` · ${o.description}` : ''}` })),
    el('div', { class: 'acts' }, button('Install', 'download-simple', { installOffer: String(o.id) }, event => ctx.install(String(o.id), event.currentTarget)))));
  return panel('offers', 'storefront', 'From your catalogs', null, saidIn(ctx, 'offers'),
    rows.length ? el('ul', { class: 'people-list', data: { offers: '' } }, rows)
      : (ctx.read.library ? empty('Your catalogs offer nothing you do not have.') : null));
}

function adoptPanel(ctx) {
  const path = field(ctx, 'adopt-path', { placeholder: '/the/whole/path/of/a/frame/folder', 'aria-label': 'Frame folder' });
  const go = el('button', { type: 'submit', data: { act: 'adopt' } }, icon('folder-plus'), 'Add');
  const pick = button('Choose…', 'folder-open', { act: 'pick-folder' }, event => ctx.pickFolder(event.currentTarget));
  const form = el('form', { class: 'inline-form', on: { submit: event => { event.preventDefault(); ctx.adopt(path.value, go); } } }, path, pick, go);
  return panel('adopt', 'folder-plus', 'Add a frame folder of this computer', null,
    el('p', { class: 'muted', text: 'The folder stays where it is; your library links it. Removing it later leaves the folder.' }),
    form, ctx.picking ? el('p', { class: 'muted', role: 'status', data: { picking: '' }, text: 'Choose the folder in the window Tarnwick opened…' }) : null,
    consentBlock(ctx, 'adopt'), saidIn(ctx, 'adopt'));
}

function catalogsPanel(ctx) {
  const rows = ctx.catalogs.map(row => el('li', { class: 'person', data: { catalogRow: String(row.url) } },
    el('div', { class: 'knock-body' },
      el('div', {}, el('strong', { text: String(row.name || row.url) }),
        row.included ? el('span', { class: 'tag', text: 'Built in' }) : null),
      el('div', { class: 'muted', text: `${row.kind === 'folder' ? 'A folder' : 'A web catalog'} · ${row.items} ${row.items === 1 ? 'frame' : 'frames'}${row.fetched_at ? ` · read ${when(row.fetched_at)}` : ''}` }),
      row.name ? el('div', { class: 'muted', text: String(row.url) }) : null,
      row.error ? el('p', { class: 'said', data: { catalogError: String(row.url) }, text: String(row.error) }) : null),
    el('div', { class: 'acts' }, button('Remove', 'trash', { dropCatalog: String(row.url) }, event => ctx.dropCatalog(String(row.url), event.currentTarget)))));
  const url = field(ctx, 'catalog-url', { placeholder: 'https://… or /the/path/of/a/folder', 'aria-label': 'Catalog' });
  const go = el('button', { type: 'submit', data: { act: 'add-catalog' } }, icon('plus'), 'Add');
  const form = el('form', { class: 'inline-form', on: { submit: event => { event.preventDefault(); ctx.addCatalog(url.value, go); } } }, url, go);
  return panel('catalogs', 'list-bullets', 'Catalogs',
    button('Read them again', 'arrow-clockwise', { act: 'refresh-catalogs' }, event => ctx.refreshCatalogs(event.currentTarget)),
    saidIn(ctx, 'catalogs'),
    rows.length ? el('ul', { class: 'people-list', data: { catalogs: '' } }, rows)
      : (ctx.read.catalogs ? empty('No catalogs: only the frames you add yourself.') : null),
    form);
}

// How long the page waits between looks at a pick the tray has open.
export const k_pick_poll_ms = 500;

// `claimBrowser` gives this browser its delegation when it holds none, so
// that the preview's tab can sign in.
export function framesActions({ call, queue, draw, report, open = url => window.open(url, '_blank', 'noopener'),
  claimBrowser = async () => {}, spaceName = () => '', later = (work, ms) => setTimeout(work, ms) }) {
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
    library: [],
    catalogs: [],
    tools: [],
    picking: null,
    editing: null,
    icons: {},
    spaceName,
    draw: () => { if (ctx.opened) draw(); },
  };
  const { change, readList } = panelWork(ctx, { call, queue, report, name: 'frames' });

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
    ctx.reread().catch(report);
  };
  Object.assign(ctx, libraryWork(ctx, { ask, call, change, readList, later }).actions(asking));
  ctx.close = () => { ctx.opened = false; };
  // Icons are read once each with the page's sign-in and shown from memory.
  ctx.iconUrl = id => {
    if (id in ctx.icons) return ctx.icons[id];
    ctx.icons[id] = null;
    call('GET', `frames/${enc(id)}/icon`, undefined, { blob: true })
      // As a data: address, the one kind of picture the room's policy
      // takes besides its own files; in an <img> an SVG runs no script.
      .then(blob => new Promise((resolve, reject) => {
        const reader = new FileReader();
        reader.onload = () => resolve(reader.result);
        reader.onerror = () => reject(reader.error);
        reader.readAsDataURL(blob);
      }))
      .then(url => { ctx.icons[id] = url; ctx.draw(); })
      .catch(() => {});
    return null;
  };
  ctx.editSource = (id, go) => change('library', async () => {
    const got = await ask('GET', `frames/${enc(id)}/files`);
    ctx.editing = { id, files: got?.files && typeof got.files === 'object' ? got.files : {}, changed: {}, path: null };
    delete ctx.said.edit;
  }, go);
  ctx.saveSource = go => {
    const edit = ctx.editing;
    if (!edit) return null;
    return asking('edit', { files: { ...edit.changed } }, async body => {
      await ask('PUT', `frames/${enc(edit.id)}/files`, body);
      Object.assign(edit.files, edit.changed);
      const count = Object.keys(edit.changed).length;
      edit.changed = {};
      ctx.said.edit = { done: count ? `Saved ${count} ${count === 1 ? 'file' : 'files'}; its open sessions were reloaded.` : 'Nothing changed, nothing saved.' };
    }, go);
  };
  ctx.importZip = (file, go) => {
    if (!file) {
      ctx.said.zip = { failed: 'Choose a zip file first.' };
      ctx.draw();
      return null;
    }
    return asking('zip', {}, async body => {
      const query = body.consent ? `?consent=${enc(JSON.stringify(body.consent))}` : '';
      const entry = await ask('POST', `frames/adopt_zip${query}`, file);
      ctx.said.zip = { done: `${entry?.name || entry?.id} is in your frames now.` };
      await ctx.reread();
    }, go);
  };
  ctx.install = (id, go) => asking('install', { id: id.trim() }, async body => {
    const entry = await ask('POST', 'frames/install', body);
    ctx.said.install = { done: `${entry?.name || entry?.id || body.id} is in your frames now.` };
    delete ctx.fields['install-id'];
    await ctx.reread();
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
      // As after an install: the next redraw shows an empty field, not the
      // id tried, which a person typing a new one would write after.
      delete ctx.fields['try-id'];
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

// The library's reads and changes: the listing with the catalogs' offers,
// the catalog rows and the tools, read again on their topics.
function libraryWork(ctx, { ask, call, change, readList, later }) {
  const reread = async () => {
    await readList('library', 'frames?catalogs', got => { ctx.library = Array.isArray(got) ? got : []; });
    await readList('catalogs', 'catalogs', got => { ctx.catalogs = Array.isArray(got) ? got : []; });
    await readList('tools', 'me', got => {
      ctx.tools = (Array.isArray(got?.tools) ? got.tools : []).map(t => t && t.id).filter(id => typeof id === 'string');
    });
    ctx.draw();
  };
  // A folder as the chooser or a measure found it: a folder, or the words
  // why not.
  const folderOf = entry => (entry && entry.dir ? null : `${entry?.path || 'that'} is a file: choose the folder that holds frame.json`);

  function actions(asking) {
    return {
      reread,
      async notice(topic) {
        if (!ctx.opened) return;
        if (['*', 'frames', 'catalogs', 'tools', 'updates'].includes(topic)) await reread();
      },
      copy: id => change('library', async () => {
        const copy = await ask('POST', 'frames/copy', { id });
        ctx.said.library = { done: `${copy?.name || id} is copied as ${copy?.id}: the copy is yours to change.` };
        await reread();
      }),
      setTool: (id, on) => change('library', async () => {
        const ids = on ? [...ctx.tools, id] : ctx.tools.filter(t => t !== id);
        const answer = await ask('PUT', 'tools', { frames: ids });
        const names = (Array.isArray(answer?.tools) ? answer.tools : []).map(t => t?.name || t?.id);
        ctx.said.library = { done: names.length ? `Your tools: ${names.join(', ')}.` : 'You have no tools now.' };
        await reread();
      }),
      async remove(offer) {
        const id = String(offer.id);
        const name = String(offer.name || id);
        const words = offer.source === 'linked' ? `${name} leaves your library; its folder stays where it is.`
          : `${name} and its folder are taken off this computer.`;
        if (!await confirm(words, { title: `Remove ${name}?`, ok: 'Remove it', cancel: 'Keep it', danger: true })) return;
        await change('library', async () => {
          await ask('DELETE', `frames/${enc(id)}`);
          ctx.said.library = { done: `${name} was removed.` };
          await reread();
        });
      },
      adopt: (typed, go) => {
        const path = String(typed ?? '').trim();
        if (!path) return null;
        return asking('adopt', { path }, async body => {
          // A typed path is looked at first: the page says what is there.
          const [entry] = await ask('POST', 'pick/measure', { path: body.path });
          const notFolder = folderOf(entry);
          if (notFolder) {
            ctx.said.adopt = { failed: notFolder };
            return;
          }
          const adopted = await ask('POST', 'frames/adopt', body);
          ctx.said.adopt = { done: `${adopted?.name || adopted?.id} is in your frames now, kept at ${adopted?.folder || body.path}.` };
          delete ctx.fields['adopt-path'];
          await reread();
        }, go);
      },
      // The desktop's folder chooser, through the tray: the ask, then its
      // state followed until the tray answers or the ask is gone.
      pickFolder: go => change('adopt', async () => {
        const { id } = await call('POST', 'pick/ask', { title: 'Choose a frame folder', mode: 'dirs' });
        ctx.picking = id;
        ctx.draw();
        const entries = await new Promise((resolve, reject) => {
          const look = async () => {
            try {
              const state = await call('GET', `pick/${enc(id)}`);
              if (state?.state === 'done') return resolve(state.entries || []);
              if (state?.state === 'gone') return resolve(null);
              later(look, k_pick_poll_ms);
            } catch (error) { reject(error); }
          };
          look();
        }).finally(() => { ctx.picking = null; });
        if (entries === null) {
          ctx.said.adopt = { failed: 'No chooser opened: type the whole path of the folder instead.' };
        } else if (entries.length) {
          ctx.fields['adopt-path'] = String(entries[0].path);
          ctx.said.adopt = { done: `Chosen: ${entries[0].path}. Add it when you are ready.` };
        }
        ctx.draw();
      }, go),
      addCatalog: (typed, go) => change('catalogs', async () => {
        const list = await ask('POST', 'catalogs', { url: String(typed ?? '').trim(), add: true });
        ctx.said.catalogs = { done: `You have ${list.length} ${list.length === 1 ? 'catalog' : 'catalogs'} now.` };
        delete ctx.fields['catalog-url'];
        await reread();
      }, go),
      dropCatalog: (url, go) => change('catalogs', async () => {
        await ask('POST', 'catalogs', { url, add: false });
        ctx.said.catalogs = { done: `${url} is no longer one of your catalogs.` };
        await reread();
      }, go),
      refreshCatalogs: go => change('catalogs', async () => {
        await ask('POST', 'catalogs/refresh');
        ctx.said.catalogs = { done: 'Your catalogs were read again.' };
        await reread();
      }, go),
    };
  }
  return { reread, actions };
}
