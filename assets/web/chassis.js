// What every frame's page is given, and the browser twin of the daemon's
// frame-origin policy. A frame with an origin of its own gets these from
// the daemon (serve_frame); a frame the viewer shows sandboxed, with
// allow-scripts only and no origin, gets them from here: the same chassis
// paths with the same bytes and headers, and the same content security
// and permissions policies. The two must not drift; a browser test holds
// this file's answers against the daemon's, path by path.
//
// The bytes come from the web client that served this file (its /v/
// routes), so a person's own prefs sheets count here as they do there.

// The page's kit: its theme, its runtime, the face and the tile.
export const PAGE_KIT = {
  theme: '/dyn/frame-prefs.css',
  framelib: '/lib/js/framelib.js',
  face: '/v/avatar.js',
  tile: '/v/tile.js',
};

export const FRAME_CSP =
  "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval' 'wasm-unsafe-eval' blob:; " +
  "worker-src 'self' blob:; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; " +
  "media-src 'self' data: blob:; font-src 'self' data: blob:; connect-src 'self' blob: data:; " +
  "form-action 'none'";
const MEDIA_SRC = "media-src 'self' data: blob:";

// Browser features of the permissions policy, in their fixed order.
export const FEATURES = ['camera', 'microphone', 'display-capture', 'fullscreen'];

export const SHARED_MODULES = ['tile.js', 'avatar.js', 'mark.js', 'dialog.js', 'live.js', 'library.js', 'orb.js'];
const SHEETS = ['os-prefs.css', 'frame-prefs.css', 'phosphor-light.css'];
const FONT_NAME = /^[A-Za-z0-9._-]+$/;

// The names the framelib module exports, in order.
export const FRAMELIB_EXPORTS = [
  'h', 'Component', 'Fragment', 'render', 'hydrate', 'cloneElement', 'createContext', 'createElement',
  'createRef', 'toChildArray', 'isValidElement', 'useState', 'useEffect', 'useLayoutEffect', 'useReducer',
  'useRef', 'useMemo', 'useCallback', 'useContext', 'useDebugValue', 'useErrorBoundary', 'useId',
  'useImperativeHandle', 'html', 'frame', 'useFramePush', 'Editable', 'Overlay', 'Modal', 'applyChannel',
];

const JS = 'text/javascript; charset=utf-8';
const CSS = 'text/css; charset=utf-8';
const PLAIN = 'text/plain; charset=utf-8';

// ":digits" after a host text's last colon, else "".
export function portOf(host) {
  const at = String(host).lastIndexOf(':');
  if (at === -1) return '';
  const digits = String(host).slice(at + 1);
  return /^[0-9]+$/.test(digits) ? `:${digits}` : '';
}

export function framing(port) {
  return (
    `frame-ancestors 'self' http://127.0.0.1${port} http://localhost${port} http://*.localhost${port}` +
    `; frame-src 'self' http://*.localhost${port}`
  );
}

// The content security policy without its framing; a manifest's media
// origins widen media-src only.
export function frameCsp(manifest) {
  const media = (manifest && manifest.permissions_media) || [];
  if (media.length === 0) return FRAME_CSP;
  return FRAME_CSP.replace(MEDIA_SRC, `${MEDIA_SRC} ${media.join(' ')}`);
}

export function permissionsPolicy(manifest, handed = []) {
  const declared = (manifest && manifest.permissions_frontend) || [];
  return FEATURES.map((f) => `${f}=${declared.includes(f) || handed.includes(f) ? '*' : '()'}`).join(', ');
}

// A policy: {manifest, handed, port}; the manifest as the door's session
// view gives it (permissions_frontend, permissions_media), absent for a
// frame with the default manifest.
export function policyHeaders(policy) {
  const p = policy || {};
  return [
    ['content-security-policy', `${frameCsp(p.manifest)}; ${framing(p.port ?? '')}`],
    ['permissions-policy', permissionsPolicy(p.manifest, p.handed || [])],
  ];
}

const encoder = new TextEncoder();

function joined(parts) {
  const chunks = parts.map((p) => (typeof p === 'string' ? encoder.encode(p) : p));
  const out = new Uint8Array(chunks.reduce((n, c) => n + c.length, 0));
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}

// The framelib module from its three sources' bytes.
export function framelibModule(avatar, tile, runtime) {
  const endsInLine = runtime.length === 0 || runtime[runtime.length - 1] === 0x0a;
  const tail = ['const __f = window.framelib;', ...FRAMELIB_EXPORTS.map((n) => `export const ${n} = __f.${n};`)];
  return joined([avatar, '\n', tile, '\n', runtime, endsInLine ? '' : '\n', `${tail.join('\n')}\n`]);
}

function utf8(bytes) {
  try {
    new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    return true;
  } catch {
    return false;
  }
}

// Whether a GET of this path and query is the chassis's, not the door's.
export function isChassisPath(method, path) {
  if (method !== 'GET') return false;
  return (
    path === PAGE_KIT.framelib ||
    path === '/v/h/unzip.js' ||
    (path.startsWith('/v/') && SHARED_MODULES.includes(path.slice(3))) ||
    path === PAGE_KIT.theme ||
    path.startsWith('/v/prefs/') ||
    path.startsWith('/v/fonts/')
  );
}

// The chassis's answer to a GET of `path` (path and query) under
// `policy`, as {status, headers: [[name, value]…], body: Uint8Array}, or
// null when the path is the door's. `root` is the web client's /v/ URL.
export async function chassisAnswer(path, policy, root = new URL('./', import.meta.url).href) {
  if (!isChassisPath('GET', path)) return null;
  const get = async (name) => {
    const r = await fetch(new URL(name, root), { cache: 'no-cache', credentials: 'omit' });
    return { status: r.status, headers: r.headers, bytes: new Uint8Array(await r.arrayBuffer()) };
  };
  const answer = (status, type, cache, body) => {
    const headers = [];
    if (type) headers.push(['content-type', type]);
    if (cache) headers.push(['cache-control', cache]);
    return { status, headers, body: typeof body === 'string' ? encoder.encode(body) : body };
  };
  const notYet = (name) => answer(501, PLAIN, '', `${name} is not in this build yet`);
  let made;
  if (path === PAGE_KIT.framelib) {
    const parts = await Promise.all(['avatar.js', 'tile.js', 'framelib.js'].map(get));
    made = parts.every((p) => p.status === 200)
      ? answer(200, JS, 'no-cache', framelibModule(parts[0].bytes, parts[1].bytes, parts[2].bytes))
      : notYet('framelib.js');
  } else if (path === '/v/h/unzip.js') {
    const unzip = await get('h/unzip.js');
    made = unzip.status === 200
      ? answer(200, JS, 'no-cache', utf8(unzip.bytes) ? unzip.bytes : new Uint8Array())
      : notYet('unzip.js');
  } else if (path.startsWith('/v/') && SHARED_MODULES.includes(path.slice(3))) {
    const name = path.slice(3);
    const module = await get(name);
    made = module.status === 200 ? answer(200, JS, 'no-cache', module.bytes) : notYet(name);
  } else if (path === PAGE_KIT.theme) {
    const [theme, glyphs] = await Promise.all([get('prefs/frame-prefs.css'), get('prefs/phosphor-light.css')]);
    const text = (p) => (p.status === 200 ? p.bytes : new Uint8Array());
    made = answer(200, CSS, '', joined([text(theme), '\n', text(glyphs)]));
  } else if (path.startsWith('/v/prefs/')) {
    const sheet = path.slice(9);
    if (!SHEETS.includes(sheet)) return answer(404, PLAIN, '', 'no such sheet');
    const got = await get(`prefs/${sheet}`);
    made = answer(got.status, CSS, 'no-cache', got.bytes);
  } else {
    const font = path.slice(9);
    const got = FONT_NAME.test(font) ? await get(`fonts/${font}`) : null;
    if (!got || got.status !== 200) {
      made = answer(404, '', '', new Uint8Array());
    } else {
      made = answer(200, got.headers.get('content-type'), got.headers.get('cache-control'), got.bytes);
      made.headers.push(['access-control-allow-origin', got.headers.get('access-control-allow-origin') || '*']);
    }
  }
  made.headers.push(...policyHeaders(policy));
  return made;
}
