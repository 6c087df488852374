// The frames at work in one space: its sessions with their actions
// (rename, remove, logs, pin, reload, run here or on another of the
// person's devices, and the steps by which several devices host one), the
// sessions that run on the person's other devices, adding a session (a
// frame of the library, a copy of it kept in the space, or a folder of the
// space), and opening the space with one of the person's tools. Every
// refusal is shown in the block in the daemon's own words.

import { el, icon } from './ui.js';
import { button, saidIn, panelWork } from './panels.js';
import { toolLink } from './files.js';
import { confirm, prompt } from '/v/dialog.js';

const enc = encodeURIComponent;

// A tool's session runs in the person's home, which lets in only the person:
// `claimBrowser` gives this browser its delegation first when it holds none.
export function sessionActions({ call, queue, draw, report, open = url => window.open(url, '_blank', 'noopener'),
  claimBrowser = async () => {} }) {
  const ctx = {
    address: null, info: null, me: null, devices: [], logs: {}, said: {}, read: {}, fields: {},
    draw: () => draw(), report,
  };
  const { change } = panelWork(ctx, { call, queue, report, name: 'sessions' });
  const ask = (method, path, body) => queue.run(null, () => call(method, path, body));
  const base = () => `spaces/${enc(ctx.address)}/sessions`;

  async function reread() {
    const address = ctx.address;
    if (!address) return;
    try {
      const [info, me, devices] = await Promise.all([
        call('GET', `spaces/${enc(address)}`),
        ctx.me ? Promise.resolve(ctx.me) : call('GET', 'me').catch(() => ({})),
        call('GET', 'devices').catch(() => []),
      ]);
      if (ctx.address !== address) return;
      ctx.info = info;
      ctx.me = me || {};
      ctx.devices = Array.isArray(devices) ? devices : [];
    } catch (error) {
      if (error.status === 401 || error.status === 0) throw error;
      ctx.said.sessions = { failed: error.text };
    }
    ctx.read.sessions = true;
    draw();
  }

  // After a change the view read again; a view answered is taken at once.
  async function acted(work, key = 'sessions') {
    const done = await change(key, async () => {
      const view = await work();
      if (view && typeof view === 'object' && Array.isArray(view.sessions)) ctx.info = view;
    });
    await reread();
    return done;
  }

  Object.assign(ctx, {
    // Called as a space is drawn: a new space is read, the same one kept.
    look(address) {
      if (ctx.address === address) return;
      Object.assign(ctx, { address, info: null, logs: {}, said: {}, read: {} });
      reread().catch(report);
    },
    async notice(topic) {
      if (ctx.address && (topic === '*' || topic === 'spaces' || topic === 'tools')) await reread();
    },
    sessions() { return ctx.info && ctx.address === ctx.info.address && Array.isArray(ctx.info.sessions) ? ctx.info.sessions : []; },
    elsewhere() { return ctx.info && Array.isArray(ctx.info.elsewhere) ? ctx.info.elsewhere : []; },
    tools() { return Array.isArray(ctx.me?.tools) ? ctx.me.tools : []; },
    // The person's devices other than this one, by their key address.
    others() { return ctx.devices.filter(dv => dv && typeof dv.id === 'string' && !dv.primary); },

    // Once added, the form is emptied of what was sent; what was typed
    // while the add was on its way (the next frame to add) stays.
    async add(body) {
      const sent = { ...ctx.fields };
      if (!await acted(() => ask('POST', base(), body), 'add')) return;
      for (const [key, value] of Object.entries(sent)) if (ctx.fields[key] === value) delete ctx.fields[key];
      draw();
    },
    async rename(session) {
      const title = await prompt(`A new title for ${shownName(session)}.`, {
        title: 'Rename the frame', label: 'Title', value: String(session.title || ''), ok: 'Rename',
      });
      if (title === null) return;
      await acted(() => ask('PUT', `${base()}/${enc(session.id)}`, { title }));
    },
    async drop(session) {
      if (!await confirm(`${shownName(session)} stops here and leaves this space.`, { title: 'Remove this frame?', ok: 'Remove', danger: true })) return;
      await acted(() => ask('DELETE', `${base()}/${enc(session.id)}`));
    },
    async showLogs(session) {
      if (ctx.logs[session.id]) {
        delete ctx.logs[session.id];
        draw();
        return;
      }
      await change('sessions', async () => {
        ctx.logs[session.id] = await ask('GET', `${base()}/${enc(session.id)}/logs`) || { lines: [], running: false };
      });
      draw();
    },
    act(id, action, body) {
      return acted(() => ask('POST', `${base()}/${enc(id)}/${action}`, body));
    },
    runOn(id, device) {
      return acted(async () => {
        const ran = await ask('POST', `${base()}/${enc(id)}/run`, { device });
        const named = ctx.devices.find(dv => dv.id === device);
        ctx.said.sessions = { done: `${named?.name || 'That device'} runs it now.` };
        return ran;
      });
    },
    // A device to list is the person's identity and the device's address.
    hostName(device) { return `${ctx.me?.did || ''}#${device}`; },
    async openWith(tool) {
      await change('tool', async () => {
        const seated = await ask('POST', `spaces/${enc(ctx.address)}/tool`, { tool });
        await claimBrowser();
        open(toolLink(seated));
      });
      draw();
    },
  });
  return ctx;
}

function shownName(session) { return String(session.title || session.name || session.frame || session.id); }

function sessionRow(s, ctx) {
  const pinned = s.pinned === true;
  const logs = ctx.logs[s.id];
  const others = ctx.others();
  const runOn = el('select', { 'aria-label': 'A device of yours', data: { runOn: s.id } },
    el('option', { value: '', text: others.length ? 'Run on…' : 'No other device' }),
    others.map(dv => el('option', { value: dv.id, text: dv.name || dv.id })));
  runOn.addEventListener('change', () => { if (runOn.value) ctx.runOn(s.id, runOn.value).catch(ctx.report); });
  const listing = el('select', { 'aria-label': 'A device to host it', data: { hostDevice: s.id } },
    others.map(dv => el('option', { value: ctx.hostName(dv.id), text: dv.name || dv.id })));
  const hosting = others.length ? el('div', { class: 'session-hosting', data: { hosting: s.id } },
    el('span', { class: 'muted', text: 'Hosted by several devices:' }),
    button('Offer this device', 'hand-pointing', { act: 'host' }, () => ctx.act(s.id, 'host').catch(ctx.report)),
    button('Withdraw', 'hand', { act: 'unhost' }, () => ctx.act(s.id, 'unhost').catch(ctx.report)),
    listing,
    button('List', 'check', { act: 'list' }, () => ctx.act(s.id, 'list', { device: listing.value })),
    button('Unlist', 'x', { act: 'unlist' }, () => ctx.act(s.id, 'unlist', { device: listing.value }))) : null;
  return el('li', { class: 'session', data: { session: s.id } },
    el('div', { class: 'session-head' },
      icon(s.running ? 'play-circle' : 'pause-circle'),
      el('strong', { text: shownName(s) }),
      el('span', { class: 'muted', text: [s.path ? `${s.path} · ${s.runtime === 'frame' ? 'frame' : 'site'}` : s.frame, s.running ? 'running' : 'not running', pinned ? 'pinned' : ''].filter(Boolean).join(' · ') }),
      s.origin && s.running ? el('a', { href: s.origin, target: '_blank', rel: 'noopener', text: 'Open' }) : null),
    el('div', { class: 'acts' },
      button('Rename', 'pencil-simple', { act: 'rename' }, () => ctx.rename(s).catch(ctx.report)),
      button(logs ? 'Hide logs' : 'Logs', 'scroll', { act: 'logs' }, () => ctx.showLogs(s).catch(ctx.report)),
      button(pinned ? 'Unpin' : 'Pin', 'push-pin', { act: pinned ? 'unpin' : 'pin' }, () => ctx.act(s.id, pinned ? 'unpin' : 'pin'), { 'aria-pressed': String(pinned) }),
      button('Reload', 'arrow-clockwise', { act: 'reload' }, () => ctx.act(s.id, 'reload').catch(ctx.report)),
      runOn,
      button('Remove', 'trash', { act: 'drop' }, () => ctx.drop(s).catch(ctx.report))),
    hosting,
    logs ? el('pre', { class: 'session-logs', data: { logs: s.id }, text: logs.lines.length ? logs.lines.join('\n') : `No log lines${logs.running ? '' : ' — its code is not running'}.` }) : null);
}

function elsewhereRow(e, ctx) {
  return el('li', { class: 'session away', data: { elsewhere: e.id } },
    el('div', { class: 'session-head' }, icon('devices'),
      el('strong', { text: String(e.name || e.frame || e.id) }),
      el('span', { class: 'muted', text: `on ${e.device_name || 'another device'}${e.on === false ? ' (off)' : ''}` })),
    e.mine ? el('div', { class: 'acts' }, button('Run here', 'download-simple', { act: 'run-here' }, () => ctx.act(e.id, 'run').catch(ctx.report))) : null);
}

function addForm(ctx) {
  const f = ctx.fields;
  const source = el('select', { id: 'session-source', 'aria-label': 'What to add' },
    el('option', { value: 'library', text: 'A frame of yours' }),
    el('option', { value: 'keep', text: 'A copy kept in this space' }),
    el('option', { value: 'folder', text: 'A folder of this space' }));
  source.value = f.source || 'library';
  const frame = el('input', { id: 'session-frame', placeholder: 'Frame', 'aria-label': 'Frame', list: 'session-frames', autocomplete: 'off' });
  frame.value = f.frame || '';
  const frames = el('datalist', { id: 'session-frames' }, ctx.tools().map(t => el('option', { value: t.id, text: t.name || t.id })));
  const path = el('input', { id: 'session-path', placeholder: 'Folder, such as site', 'aria-label': 'Folder', autocomplete: 'off' });
  path.value = f.path || '';
  const runtime = el('select', { id: 'session-runtime', 'aria-label': 'How it runs' },
    el('option', { value: 'static', text: 'As a site' }), el('option', { value: 'frame', text: 'As a frame' }));
  runtime.value = f.runtime || 'static';
  const title = el('input', { id: 'session-title', placeholder: 'Title (optional)', 'aria-label': 'Title', autocomplete: 'off' });
  title.value = f.title || '';
  const folder = source.value === 'folder';
  frame.hidden = folder;
  title.hidden = folder;
  path.hidden = !folder;
  runtime.hidden = !folder;
  for (const [input, key] of [[frame, 'frame'], [path, 'path'], [title, 'title']]) input.addEventListener('input', () => { f[key] = input.value; });
  runtime.addEventListener('change', () => { f.runtime = runtime.value; });
  source.addEventListener('change', () => { f.source = source.value; ctx.draw(); });
  const go = el('button', { type: 'submit', class: 'primary', data: { act: 'add' } }, icon('plus'), 'Add');
  const form = el('form', { class: 'session-add', autocomplete: 'off' }, source, frame, frames, path, runtime, title, go);
  form.addEventListener('submit', event => {
    event.preventDefault();
    const body = folder ? { path: path.value.trim(), runtime: runtime.value }
      : { frame: frame.value, title: title.value, keep: source.value === 'keep' };
    ctx.add(body).catch(ctx.report);
  });
  return form;
}

function toolForm(ctx) {
  const tools = ctx.tools();
  if (!tools.length || ctx.info?.home) return null;
  const pick = el('select', { id: 'session-tool', 'aria-label': 'One of your tools' }, tools.map(t => el('option', { value: t.id, text: t.name || t.id })));
  return el('div', { class: 'session-tool' }, pick,
    button('Open with a tool', 'app-window', { act: 'open-tool' }, () => ctx.openWith(pick.value).catch(ctx.report)), saidIn(ctx, 'tool'));
}

// The block of a space's view.
export function sessionsBlock(space, ctx) {
  ctx.look(space.address);
  const sessions = ctx.sessions();
  const away = ctx.elsewhere();
  return el('section', { class: 'panel sessions', 'aria-label': 'Frames in this space', data: { sessions: space.address } },
    el('header', { class: 'panel-head' }, el('h2', {}, icon('app-window'), 'Frames in this space')),
    sessions.length ? el('ul', { class: 'session-list' }, sessions.map(s => sessionRow(s, ctx)))
      : el('p', { class: 'muted empty-list', text: ctx.read.sessions ? 'No frame runs in this space yet.' : 'Reading its frames…' }),
    saidIn(ctx, 'sessions'),
    away.length ? el('div', { class: 'session-away' }, el('h3', { text: 'On your other devices' }),
      el('ul', { class: 'session-list' }, away.map(e => elsewhereRow(e, ctx)))) : null,
    addForm(ctx), saidIn(ctx, 'add'),
    toolForm(ctx));
}
