// The in-frame runtime: what a frame's page has instead of a network. It
// sets `window.framelib` (Preact, its hooks, `html`, and the few pieces
// below) and `window.tarnwick`, the frame API object. Every call of that
// object is a message to the page's viewer (the window that shows it),
// which answers it from the door; the page itself reaches nothing.
//
// The build bundles this file with Preact and htm from the web client's
// vendor lockfile into one plain script (esbuild, cmake/assets.cmake), so
// the same bytes run as a classic script in a sandboxed frame and as the
// middle of the framelib module at a frame origin. Loaded twice, the second
// copy changes nothing: the first one's objects stay.
//
// Messages, all plain objects carrying `framelib: 1`:
//   page → viewer  {framelib: 1, id, op, args}
//   viewer → page  {framelib: 1, re: id, ok: true, value}
//                  {framelib: 1, re: id, ok: false, error: sentence}
//                  {framelib: 1, watch: n, value}     (a watch's news)
// Any other object the viewer posts is a push (a backend's `changed` note,
// for instance) and goes to `onPush` listeners and `useFramePush`.
// Only messages whose source is the parent window count, and from the
// parent's origin when the browser names it.

import {
  h,
  Component,
  Fragment,
  render,
  hydrate,
  cloneElement,
  createContext,
  createElement,
  createRef,
  toChildArray,
  isValidElement,
} from 'preact';
import {
  useState,
  useEffect,
  useLayoutEffect,
  useReducer,
  useRef,
  useMemo,
  useCallback,
  useContext,
  useDebugValue,
  useErrorBoundary,
  useId,
  useImperativeHandle,
} from 'preact/hooks';
import htm from 'htm';

const html = htm.bind(h);

const NO_VIEWER = 'no viewer shows this page';

// The origin the page may talk to: its embedder's, as the browser reports
// it; '*' only where the browser does not say (frame-ancestors already
// limits who may embed a frame page to this computer's origins).
function viewerOrigin() {
  const ancestors = location.ancestorOrigins;
  if (ancestors && ancestors.length > 0 && ancestors[0] !== 'null') return ancestors[0];
  try {
    if (document.referrer) return new URL(document.referrer).origin;
  } catch {
    // an unreadable referrer names no one
  }
  return '*';
}

// A response the viewer handed back for `tarnwick.fetch`, shaped like the
// parts of a fetch Response a page uses.
class FrameResponse {
  constructor(answer) {
    const a = answer || {};
    this.status = Number(a.status) || 0;
    this.ok = this.status >= 200 && this.status < 300;
    this.headers = new Headers(a.headers || {});
    this._body = a.body ?? '';
  }
  async text() {
    if (typeof this._body === 'string') return this._body;
    return new TextDecoder().decode(this._body);
  }
  async json() {
    return JSON.parse(await this.text());
  }
  async arrayBuffer() {
    if (typeof this._body === 'string') return new TextEncoder().encode(this._body).buffer;
    return this._body instanceof ArrayBuffer ? this._body : new Uint8Array(this._body).buffer;
  }
}

// Rows of a table under a change from its channel: the whole list, a row
// put (matched by `id`) or a row deleted. Returns a new array, or the same
// one when the change says nothing it knows.
function applyChannel(rows, change) {
  const list = Array.isArray(rows) ? rows : [];
  if (!change || typeof change !== 'object') return list;
  if (Array.isArray(change.rows)) return change.rows.slice();
  if (change.put && typeof change.put === 'object') {
    const row = change.put;
    const at = list.findIndex((r) => r && r.id === row.id);
    if (at === -1) return [...list, row];
    const next = list.slice();
    next[at] = row;
    return next;
  }
  if (change.del !== undefined) return list.filter((r) => !r || r.id !== change.del);
  return list;
}

function makeFrame() {
  const parent = window.parent;
  const alone = parent === window;
  const origin = viewerOrigin();
  const pending = new Map();
  const watchers = new Map();
  const pushes = new Set();
  let nextId = 1;
  let nextWatch = 1;

  window.addEventListener('message', (event) => {
    if (alone || event.source !== parent) return;
    if (origin !== '*' && event.origin !== origin) return;
    const data = event.data;
    if (!data || typeof data !== 'object') return;
    if (data.framelib !== 1) {
      for (const listener of pushes) listener(data);
      return;
    }
    if (typeof data.re === 'number') {
      const waiting = pending.get(data.re);
      if (!waiting) return;
      pending.delete(data.re);
      if (data.ok) waiting.resolve(data.value);
      else waiting.reject(new Error(String(data.error ?? 'the viewer refused')));
    } else if (typeof data.watch === 'number') {
      const listener = watchers.get(data.watch);
      if (listener) listener(data.value);
    }
  });

  function call(op, args) {
    if (alone) return Promise.reject(new Error(NO_VIEWER));
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      try {
        parent.postMessage({ framelib: 1, id, op, args: args ?? {} }, origin);
      } catch (error) {
        pending.delete(id);
        reject(error);
      }
    });
  }

  // Starts a watch: the viewer posts news under the number we chose, so
  // none can arrive before the listener stands.
  function watch(op, args, listener) {
    const n = nextWatch++;
    watchers.set(n, listener);
    const started = call(op, { ...args, watch: n });
    started.catch(() => watchers.delete(n));
    return () => {
      if (!watchers.delete(n)) return;
      call('unwatch', { watch: n }).catch(() => {});
    };
  }

  function tableName(name) {
    const text = String(name);
    return text.startsWith('_fdata/') ? text : `_fdata/${text}`;
  }

  const frame = {
    id: '',
    me: { did: '', name: '', mark: '', role: '' },
    space: { address: '', name: '' },
    ready: null,
    call,
    async fetch(path, init = {}) {
      const answer = await call('fetch', {
        path: String(path),
        method: String(init.method || 'GET').toUpperCase(),
        headers: init.headers ? Object.fromEntries(new Headers(init.headers)) : {},
        body: init.body ?? null,
      });
      return new FrameResponse(answer);
    },
    kv: {
      get: (key) => call('kv.get', { key: String(key) }),
      put: (key, value) => call('kv.put', { key: String(key), value }),
      del: (key) => call('kv.del', { key: String(key) }),
      list: (prefix = '') => call('kv.list', { prefix: String(prefix) }),
      watch: (prefix, listener) => watch('kv.watch', { prefix: String(prefix) }, listener),
    },
    table(name) {
      const table = tableName(name);
      return {
        all: () => call('table.all', { table }),
        get: (id) => call('table.get', { table, id }),
        upsert: (row) => call('table.upsert', { table, row }),
        delete: (id) => call('table.delete', { table, id }),
        watch: (listener) => watch('table.watch', { table }, listener),
      };
    },
    files: {
      tree: (path = '') => call('files.tree', { path: String(path) }),
      read: async (path) => new FrameResponse(await call('files.read', { path: String(path) })),
    },
    // The owner tier: one OWNER line, for a frame the person let hold it.
    owner: (line, body) => call('owner', { line: String(line), body: body ?? null }),
    onPush(listener) {
      pushes.add(listener);
      return () => pushes.delete(listener);
    },
  };

  frame.ready = alone
    ? Promise.resolve(frame)
    : call('hello', { href: location.href }).then((facts) => {
        const f = facts || {};
        if (typeof f.id === 'string') frame.id = f.id;
        Object.assign(frame.me, f.me || {});
        Object.assign(frame.space, f.space || {});
        return frame;
      });
  return frame;
}

// A push listener for the life of a component; the latest callback is
// the one called.
function useFramePush(listener) {
  const latest = useRef(listener);
  latest.current = listener;
  useEffect(() => window.framelib.frame.onPush((data) => latest.current(data)), []);
}

// Text that becomes an input on a click when `editable`; Enter or leaving
// the field saves a changed value through `onSave`, Escape puts it back.
function Editable({ value = '', onSave, editable = true, multiline = false, placeholder = '', label = '' }) {
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState(String(value));
  const field = useRef(null);
  // Set once an edit ends: taking the field away blurs it, and that blur
  // must not save what Escape put back (or save an Enter twice).
  const ended = useRef(false);
  useEffect(() => {
    if (!editing) setDraft(String(value));
  }, [value, editing]);
  useLayoutEffect(() => {
    if (editing && field.current) field.current.focus();
  }, [editing]);
  const begin = () => {
    ended.current = false;
    setEditing(true);
  };
  const finish = (save) => {
    if (ended.current) return;
    ended.current = true;
    setEditing(false);
    if (save && draft !== String(value) && onSave) onSave(draft);
    else setDraft(String(value));
  };
  if (!editing) {
    const shown = String(value) || placeholder;
    if (!editable) return html`<span class="tarnwick-editable">${shown}</span>`;
    return html`<span class="tarnwick-editable" role="button" tabindex="0" aria-label=${label || null}
      onClick=${begin}
      onKeyDown=${(e) => e.key === 'Enter' && begin()}>${shown}</span>`;
  }
  const keys = (e) => {
    if (e.key === 'Escape') finish(false);
    else if (e.key === 'Enter' && !(multiline && e.shiftKey)) {
      e.preventDefault();
      finish(true);
    }
  };
  const common = {
    ref: field,
    class: 'tarnwick-editable-field',
    value: draft,
    placeholder,
    'aria-label': label || null,
    onInput: (e) => setDraft(e.currentTarget.value),
    onKeyDown: keys,
    onBlur: () => finish(true),
  };
  return multiline ? h('textarea', common) : h('input', { ...common, type: 'text' });
}

// Whatever it holds, drawn over the page on a dimmed backdrop; Escape or a
// click on the backdrop calls `onClose`.
function Overlay({ open = true, onClose, children }) {
  useEffect(() => {
    if (!open || !onClose) return undefined;
    const keys = (e) => e.key === 'Escape' && onClose();
    window.addEventListener('keydown', keys);
    return () => window.removeEventListener('keydown', keys);
  }, [open, onClose]);
  if (!open) return null;
  const backdrop = (e) => e.target === e.currentTarget && onClose && onClose();
  return html`<div class="tarnwick-overlay" onClick=${backdrop}
    style="position:fixed;inset:0;z-index:1000;display:flex;align-items:center;justify-content:center;background:rgba(11,15,16,.45)">
    ${children}
  </div>`;
}

// A dialog box over the page: a title, what it holds, its actions and a
// close button.
function Modal({ open = true, title = '', onClose, actions = null, children }) {
  const titleId = useId();
  return html`<${Overlay} open=${open} onClose=${onClose}>
    <div class="tarnwick-modal" role="dialog" aria-modal="true" aria-labelledby=${titleId}
      style="min-width:280px;max-width:min(560px,92vw);max-height:86vh;overflow:auto;padding:20px;border-radius:14px;background:var(--paper-raised,#fff);color:var(--ink,#0b0f10);box-shadow:0 12px 40px rgba(0,0,0,.25);font:14px/1.45 var(--font-ui,system-ui,sans-serif)">
      <h2 id=${titleId} style="margin:0 0 12px;font-size:17px">${title}</h2>
      <div class="tarnwick-modal-body">${children}</div>
      <div style="display:flex;gap:8px;justify-content:flex-end;margin-top:16px">
        ${actions}
        ${onClose ? html`<button type="button" onClick=${onClose}>Close</button>` : null}
      </div>
    </div>
  <//>`;
}

if (!window.framelib) {
  const frame = makeFrame();
  window.framelib = {
    h,
    Component,
    Fragment,
    render,
    hydrate,
    cloneElement,
    createContext,
    createElement,
    createRef,
    toChildArray,
    isValidElement,
    useState,
    useEffect,
    useLayoutEffect,
    useReducer,
    useRef,
    useMemo,
    useCallback,
    useContext,
    useDebugValue,
    useErrorBoundary,
    useId,
    useImperativeHandle,
    html,
    frame,
    useFramePush,
    Editable,
    Overlay,
    Modal,
    applyChannel,
  };
  window.tarnwick = frame;
}
