// A space's files, one folder at a time: the crumbs back up, each row with
// what may be done to it (open, download, rename, move, delete behind a
// confirmation), and uploads that show how far they are. What a role may
// not do is not offered: a viewer sees no upload and no changes.

import { el, icon, bytes, day, removedFrom } from './ui.js';
import { confirm, prompt } from '/v/dialog.js';

// The most one upload takes: the body limit the daemon sets on its file
// route (PUT /owner/api/spaces/{address}/files/…), 64 MiB.
export const k_upload_most = 64 * 1024 * 1024;
const k_upload_most_words = '64 MiB';

// How long a link to fetched bytes stays good: long enough for a download
// to start or a new tab to read it.
const k_blob_keep_ms = 60000;

const k_writers = new Set(['owner', 'admin', 'collaborator']);

// Whether files may be added to the space from here. A copy whose doors
// refuse its person adds nothing either; that fact joins the role here.
export function canAdd(space) {
  return k_writers.has(space.role) && !removedFrom(space);
}

// Whether the files of the space may be renamed, moved or deleted from here.
export function canChange(space) {
  return k_writers.has(space.role) && !removedFrom(space);
}

// What a new tab may show of a file: kinds the browser draws as they are
// and that run nothing. A page or a drawing (HTML, SVG) would run on the
// room's own origin, next to its token, so such a file is only downloaded.
const k_shown = {
  png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp', avif: 'image/avif',
  bmp: 'image/bmp', txt: 'text/plain', md: 'text/plain', csv: 'text/plain', log: 'text/plain',
  pdf: 'application/pdf', mp3: 'audio/mpeg', ogg: 'audio/ogg', wav: 'audio/wav', m4a: 'audio/mp4', flac: 'audio/flac',
  mp4: 'video/mp4', webm: 'video/webm',
};

export function shownType(name) {
  const dot = name.lastIndexOf('.');
  const type = dot > 0 ? k_shown[name.slice(dot + 1).toLowerCase()] : undefined;
  return type === 'text/plain' ? 'text/plain; charset=utf-8' : type || null;
}

// The person's tools that open an entry of a level: for a file, those
// whose `opens` names its ending (with or without the dot, in any case);
// for a folder, those whose `opens_folders` names a word of its name.
export function toolsFor(tools, entry) {
  const name = String(entry?.name ?? '').toLowerCase();
  if (!Array.isArray(tools) || !name) return [];
  const ending = word => String(word).toLowerCase().replace(/^\./, '');
  if (entry.dir) {
    const words = new Set(name.split(/[^\p{L}\p{N}]+/u).filter(Boolean));
    return tools.filter(t => Array.isArray(t.opens_folders) && t.opens_folders.some(w => words.has(String(w).toLowerCase())));
  }
  const dot = name.lastIndexOf('.');
  if (dot <= 0) return [];
  const suffix = name.slice(dot + 1);
  return tools.filter(t => Array.isArray(t.opens) && t.opens.some(w => ending(w) === suffix));
}

// Where a tool's session in the home opens: the viewer at the home's link.
export function toolLink(answer) {
  return `/v/#${answer.home}:${answer.fragment}/frames/${encodeURIComponent(answer.id)}`;
}

function joined(folder, name) { return folder ? `${folder}/${name}` : name; }

function lastName(path) { return path.slice(path.lastIndexOf('/') + 1); }

function withoutSlashes(text) { return text.trim().replace(/^\/+|\/+$/g, ''); }

// The daemon's refusals of these actions in a person's words; a sentence
// not listed here is shown as the daemon said it.
const k_refusals = [
  [/^there is already something called (.+)$/, m => `There is already something called ${m[1]} there.`],
  [/^you only read /, () => 'You can look at this space, not change it.'],
  [/^nothing (at|called) /, () => 'It is not there any more: it may have been moved or deleted on another computer.'],
  [/^a name is 1\.\.128 characters$/, () => 'A name needs 1 to 128 characters.'],
  [/^a name is one plain segment/, () => 'A name cannot hold a slash or start with a dot.'],
  [/^bad (path|name)$/, () => 'That name cannot be used here.'],
  [/^that is where it already is$/, () => 'It is already in that folder.'],
  [/^a folder cannot move into itself$/, () => 'A folder cannot go inside itself.'],
  [/^no folder to move it into$/, () => 'There is no such folder in this space.'],
  [/^a destination has a name$/, () => 'Name the folder it goes to.'],
  [/^a linked folder is its owner's/, () => 'Nothing moves into or out of a connected folder.'],
  [/^only the person who linked this in changes it$/, () => 'Only the person who connected this folder changes what is in it.'],
  [/^the frame data folder stays where it is/, () => 'This folder holds the apps’ data and stays where it is.'],
  [/^_library is a name home keeps/, () => '_library is a name kept for your home’s library: choose another.'],
  [/ is a folder, not a file$/, () => 'It is a folder, not a file.'],
];

export function refusalWords(error) {
  if (error.status === 413) return `It is larger than ${k_upload_most_words}, the most one upload takes.`;
  const text = String(error.text || '');
  for (const [pattern, words] of k_refusals) {
    const m = text.match(pattern);
    if (m) return words(m);
  }
  return text;
}

// Follows `url` as a link clicked: in a new tab, or saved under `name`.
function follow(url, name) {
  const link = el('a', { href: url, rel: 'noopener' });
  if (name === null) link.target = '_blank';
  else link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
}

// Hands fetched bytes to the browser: saved under the file's name, or
// shown in a new tab as the kind its name says.
function handOver(blob, name, type) {
  const url = URL.createObjectURL(type ? new Blob([blob], { type }) : blob);
  follow(url, type ? null : name);
  setTimeout(() => URL.revokeObjectURL(url), k_blob_keep_ms);
}

// What the files block does, and the upload under way. `deps`: { model,
// draw(), report(error), say(text), spaceName(space) }.
export function fileActions({ model, draw, report, say, spaceName, tryOn, claimBrowser = async () => {} }) {
  // Refused by the daemon: said with the file's name; anything else (the
  // daemon away, a sign-in gone, a fault of the page) goes to `report`.
  function refused(error, what) {
    if (typeof error?.status === 'number' && error.status !== 0 && error.status !== 401) say(`${what}: ${refusalWords(error)}`);
    else report(error);
  }

  const ctx = {
    spaceName,
    report,
    tryOn,
    // Files being sent from this page: { names, done, sent, total }, or null.
    uploading: null,
    // The progress line drawn for the upload, updated in place as bytes go.
    progressNode: null,

    async upload(space, folder, files) {
      if (!files.length || ctx.uploading) return;
      // Checked before anything is sent: a file over the limit is named and
      // stays here; the others go.
      const big = files.filter(f => f.size > k_upload_most);
      if (big.length) {
        say(big.map(f => `${f.name} is larger than ${k_upload_most_words}, the most one upload takes.`).join(' '));
      }
      const going = files.filter(f => f.size <= k_upload_most);
      if (!going.length) return;
      ctx.uploading = { names: going.map(f => f.name), done: 0, sent: 0, total: going[0].size };
      draw();
      let file = null;
      try {
        for (file of going) {
          Object.assign(ctx.uploading, { sent: 0, total: file.size });
          if (ctx.uploading.done) draw();
          await model.putFile(space.address, joined(folder, file.name), file, (sent, total) => ctx.progress(sent, total));
          ctx.uploading.done++;
        }
      } catch (error) {
        // Which file it was; the ones after it wait.
        refused(error, `${file.name} was not uploaded`);
      } finally {
        ctx.uploading = null;
        draw();
      }
    },

    progress(sent, total) {
      const up = ctx.uploading;
      if (!up) return;
      up.sent = sent;
      up.total = total;
      if (ctx.progressNode?.isConnected) ctx.progressNode.replaceWith(uploadingLine(ctx));
    },

    async open(space, path, type) {
      try {
        handOver(await model.readFile(space.address, path), lastName(path), type);
      } catch (error) {
        refused(error, `${lastName(path)} could not be opened`);
      }
    },

    // The tool's session in the home, seated for this space, opens in a new
    // tab, once this browser may enter the home.
    async openWith(space, entry, tool) {
      try {
        const seated = await model.toolFor(space.address, tool.id);
        await claimBrowser();
        follow(toolLink(seated), null);
      } catch (error) {
        refused(error, `${entry.name} could not be opened with ${tool.name || tool.id}`);
      }
    },

    async download(space, path) {
      try {
        handOver(await model.readFile(space.address, path), lastName(path), null);
      } catch (error) {
        refused(error, `${lastName(path)} could not be downloaded`);
      }
    },

    async rename(space, folder, entry) {
      const name = await prompt(`A new name for ${entry.name}.`, {
        title: `Rename ${entry.name}`, label: 'Name', value: entry.name, ok: 'Rename',
        check: text => (text.trim() ? '' : 'A name needs 1 to 128 characters.'),
      });
      if (name === null || name.trim() === entry.name) return;
      await ctx.move(space, joined(folder, entry.name), joined(folder, name.trim()), `${entry.name} was not renamed`);
    },

    async moveTo(space, folder, entry) {
      const to = await prompt(`The folder ${entry.name} goes into, as a path from the top of ${spaceName(space)}. Leave it empty for the top.`, {
        title: `Move ${entry.name}`, label: 'Folder', value: folder, placeholder: 'The top of the space', ok: 'Move',
      });
      if (to === null) return;
      await ctx.move(space, joined(folder, entry.name), joined(withoutSlashes(to), entry.name), `${entry.name} was not moved`);
    },

    async move(space, from, to, what) {
      try {
        await model.movePath(space.address, from, to);
      } catch (error) {
        refused(error, what);
      }
    },

    async remove(space, folder, entry) {
      const line = entry.dir
        ? `${entry.name} and everything in it are deleted from ${spaceName(space)}, here and on the computers that keep it.`
        : `${entry.name} is deleted from ${spaceName(space)}, here and on the computers that keep it.`;
      if (!await confirm(line, { title: `Delete ${entry.name}?`, ok: 'Delete', danger: true })) return;
      try {
        await model.dropFile(space.address, joined(folder, entry.name));
      } catch (error) {
        refused(error, `${entry.name} was not deleted`);
      }
    },
  };
  return ctx;
}

function crumbs(space, path, ctx, model) {
  const parts = path ? path.split('/') : [];
  const nav = el('nav', { class: 'crumbs', 'aria-label': 'Folder' });
  const go = at => () => model.openLevel(space.address, at).catch(error => ctx.report(error));
  nav.append(el('button', { type: 'button', class: 'crumb', on: { click: go('') } }, icon('folder-open'), ctx.spaceName(space)));
  parts.forEach((part, i) => {
    nav.append(icon('caret-right'));
    const at = parts.slice(0, i + 1).join('/');
    nav.append(i === parts.length - 1 ? el('span', { class: 'crumb here', text: part })
      : el('button', { type: 'button', class: 'crumb', text: part, on: { click: go(at) } }));
  });
  return nav;
}

function action(act, glyph, label, run) {
  return el('button', { type: 'button', class: 'entry-act', title: label, 'aria-label': label, data: { act }, on: { click: run } },
    icon(glyph));
}

function entryActions(space, open, entry, ctx, tools) {
  const path = joined(open.path, entry.name);
  const acts = [];
  // A tool opens the files of spaces other than the home.
  if (!space.home) {
    for (const tool of toolsFor(tools, entry)) {
      const name = String(tool.name || tool.id);
      acts.push(el('button', { type: 'button', class: 'entry-with', title: `Open with ${name}`, data: { act: 'open-with', tool: tool.id },
        on: { click: () => ctx.openWith(space, entry, tool) } }, icon('app-window'), el('span', { text: `Open with ${name}` })));
    }
  }
  // A file kept on another computer only, or a link whose target is gone,
  // has no bytes here to read.
  const here = !entry.dir && !entry.missing && !entry.away;
  if (here) {
    const type = shownType(entry.name);
    if (type) acts.push(action('open', 'arrow-square-out', `Open ${entry.name}`, () => ctx.open(space, path, type)));
    acts.push(action('download', 'download-simple', `Download ${entry.name}`, () => ctx.download(space, path)));
  }
  // A frame tried on a copy never changes the original; links stay out.
  if (ctx.tryOn && entry.kind !== 'link' && !entry.missing && !entry.away)
    acts.push(action('try', 'flask', `Try a frame on a copy of ${entry.name}`, () => ctx.tryOn(space, path)));
  if (canChange(space)) {
    acts.push(action('rename', 'pencil-simple', `Rename ${entry.name}`, () => ctx.rename(space, open.path, entry)));
    acts.push(action('move', 'folder-simple-dashed', `Move ${entry.name}`, () => ctx.moveTo(space, open.path, entry)));
    acts.push(action('delete', 'trash', `Delete ${entry.name}`, () => ctx.remove(space, open.path, entry)));
  }
  return el('td', { class: 'acts' }, acts);
}

function entryRow(space, open, entry, ctx, model) {
  const path = joined(open.path, entry.name);
  const glyph = entry.kind === 'link' ? 'link' : entry.dir ? 'folder' : 'file';
  const name = entry.dir
    ? el('button', { type: 'button', class: 'entry-name', on: { click: () => model.openLevel(space.address, path).catch(error => ctx.report(error)) } },
      icon(glyph), el('span', { text: entry.name }))
    : el('span', { class: 'entry-name' }, icon(glyph), el('span', { text: entry.name }));
  const notes = [];
  if (entry.missing) notes.push(el('span', { class: 'tag bad', text: 'missing' }));
  if (entry.away) notes.push(el('span', { class: 'tag', text: 'on another device' }));
  if (entry.published) notes.push(el('span', { class: 'tag good', text: entry.reach ? `published · ${entry.reach}` : 'published' }));
  return el('tr', { data: { entry: entry.name } },
    el('td', {}, name, notes),
    el('td', { class: 'num', text: entry.dir ? '' : bytes(Number(entry.bytes)) }),
    el('td', { class: 'when', text: day(Number(entry.modified)) }),
    entryActions(space, open, entry, ctx, model.graph.tools));
}

function uploadingLine(ctx) {
  const up = ctx.uploading;
  const left = up.names.length - up.done;
  const line = el('p', { class: 'uploading muted', role: 'status', data: { uploading: String(left), sent: String(up.sent), total: String(up.total) } },
    icon('upload-simple'),
    el('span', { text: `Uploading ${up.names[up.done]}${left > 1 ? ` and ${left - 1} more` : ''}: ${bytes(up.sent)} of ${bytes(up.total)}` }),
    el('progress', { max: String(up.total || 1), value: String(up.sent) }));
  ctx.progressNode = line;
  return line;
}

function uploadControl(space, open, ctx) {
  if (ctx.uploading) return uploadingLine(ctx);
  if (!canAdd(space)) {
    return el('p', { class: 'read-only muted', data: { readOnly: '1' } }, icon('eye'), 'You can open and download files here, not add or change them.');
  }
  const input = el('input', { type: 'file', id: 'upload-files', multiple: true });
  input.addEventListener('change', () => ctx.upload(space, open.path, [...input.files]));
  return el('div', { class: 'upload-box' },
    el('label', { class: 'upload' }, icon('upload-simple'), el('span', { text: 'Upload files' }), input),
    el('span', { class: 'muted limit', text: `Up to ${k_upload_most_words} each` }));
}

// The open level of `space`, from `model.graph.open`.
export function levelBlock(space, model, ctx) {
  const open = model.graph.open;
  const body = el('section', { class: 'level', 'aria-label': 'Files' },
    el('div', { class: 'level-head' }, crumbs(space, open.path, ctx, model), uploadControl(space, open, ctx)));
  if (!open.read) {
    body.append(el('p', { class: 'muted', text: 'Reading the folder…' }));
  } else if (!open.entries.length) {
    body.append(el('p', { class: 'muted empty', text: open.path ? 'This folder is empty.' : 'No files in this space yet.' }));
  } else {
    body.append(el('table', {},
      el('thead', {}, el('tr', {}, el('th', { text: 'Name' }), el('th', { class: 'num', text: 'Size' }), el('th', { class: 'when', text: 'Changed' }),
        el('th', { class: 'acts', 'aria-label': 'Actions' }))),
      el('tbody', {}, open.entries.map(entry => entryRow(space, open, entry, ctx, model)))));
  }
  return body;
}
