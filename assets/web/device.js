// This browser as one of the person's devices: its own Ed25519 key, made
// once and kept in IndexedDB where no script can read the private half,
// the did that names it, what the browser says about itself, and the
// delegation the daemon hands back when the browser is claimed.

const k_db = 'tarnwick.device';
const k_store = 'self';
const k_z32 = 'ybndrfg8ejkmcpqxot1uwisza345h769';

// z-base-32, five bits a symbol from the most significant bit, the last
// symbol filled with zero bits: the daemon's own spelling of a key.
export function zbase32(bytes) {
  let out = '';
  let acc = 0;
  let bits = 0;
  for (const b of bytes) {
    acc = ((acc << 8) | b) & 0xfff;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += k_z32[(acc >> bits) & 31];
    }
  }
  if (bits > 0) out += k_z32[(acc << (5 - bits)) & 31];
  return out;
}

function opened() {
  return new Promise((resolve, reject) => {
    const asked = indexedDB.open(k_db, 1);
    asked.onupgradeneeded = () => asked.result.createObjectStore(k_store);
    asked.onsuccess = () => resolve(asked.result);
    asked.onerror = () => reject(asked.error);
  });
}

function kept(db, name) {
  return new Promise((resolve, reject) => {
    const asked = db.transaction(k_store).objectStore(k_store).get(name);
    asked.onsuccess = () => resolve(asked.result);
    asked.onerror = () => reject(asked.error);
  });
}

// Writes `value` under `name`; with `only_new`, an entry already there
// wins and the answer is false.
function keep(db, name, value, only_new) {
  return new Promise((resolve, reject) => {
    const store = db.transaction(k_store, 'readwrite').objectStore(k_store);
    const asked = only_new ? store.add(value, name) : store.put(value, name);
    asked.onsuccess = () => resolve(true);
    asked.onerror = event => {
      if (only_new && asked.error && asked.error.name === 'ConstraintError') {
        event.preventDefault();
        resolve(false);
      } else {
        reject(asked.error);
      }
    };
  });
}

async function did_of(pair) {
  const raw = new Uint8Array(await crypto.subtle.exportKey('raw', pair.publicKey));
  return 'did:dht:' + zbase32(raw);
}

// The browser's key pair and did. The first call makes the pair; when two
// tabs make one at once, the first kept wins and both answer with it.
export async function identity() {
  const db = await opened();
  try {
    let pair = await kept(db, 'key');
    if (!pair) {
      const made = await crypto.subtle.generateKey({ name: 'Ed25519' }, false, ['sign', 'verify']);
      const mine = { publicKey: made.publicKey, privateKey: made.privateKey };
      pair = (await keep(db, 'key', mine, true)) ? mine : await kept(db, 'key');
    }
    return { did: await did_of(pair), publicKey: pair.publicKey, privateKey: pair.privateKey };
  } finally {
    db.close();
  }
}

function browser_name(agent) {
  if (/Edg\//.test(agent)) return 'Edge';
  if (/OPR\//.test(agent)) return 'Opera';
  if (/Firefox\//.test(agent)) return 'Firefox';
  if (/Chromium\//.test(agent)) return 'Chromium';
  if (/Chrome\//.test(agent)) return 'Chrome';
  if (/Safari\//.test(agent)) return 'Safari';
  return '';
}

function os_name(agent) {
  if (/iPhone|iPad|iPod/.test(agent)) return 'iOS';
  if (/Android/.test(agent)) return 'Android';
  if (/CrOS/.test(agent)) return 'ChromeOS';
  if (/Windows/.test(agent)) return 'Windows';
  if (/Mac OS X|Macintosh/.test(agent)) return 'macOS';
  if (/Linux/.test(agent)) return 'Linux';
  return '';
}

function kind_of(agent) {
  if (/iPad|Tablet/.test(agent) || (/Android/.test(agent) && !/Mobile/.test(agent))) return 'tablet';
  if (/Mobi|iPhone|iPod/.test(agent)) return 'phone';
  return 'desktop';
}

// What this browser says of itself: the texts the daemon keeps for a
// device; the flags are left out, since a browser is no daemon and cannot
// tell a laptop from a desktop.
export function about() {
  const agent = navigator.userAgent || '';
  let timezone = '';
  try {
    timezone = Intl.DateTimeFormat().resolvedOptions().timeZone || '';
  } catch {
    timezone = '';
  }
  return {
    kind: kind_of(agent),
    os: os_name(agent),
    browser: browser_name(agent),
    timezone,
    language: navigator.language || '',
  };
}

// Claims this browser as one of the person's devices under the owner
// `token`. Answers 'claimed' (the delegation is kept), 'declined' (403:
// the browser belongs to another of the person's devices, which joins only
// by pairing; or 501: this build has no roster yet), or throws the
// daemon's answer.
export async function claim(token) {
  const me = await identity();
  const answer = await fetch('/owner/api/roster', {
    method: 'POST',
    headers: { 'content-type': 'application/json', authorization: 'Bearer ' + token },
    body: JSON.stringify({ did: me.did, mine: true, about: about() }),
  });
  if (answer.status === 403 || answer.status === 501) return 'declined';
  if (!answer.ok) throw new Error((await answer.text()) || String(answer.status));
  const body = await answer.json().catch(() => null);
  if (body && body.delegation !== undefined) {
    const db = await opened();
    try {
      await keep(db, 'delegation', body.delegation, false);
    } finally {
      db.close();
    }
  }
  return 'claimed';
}

// The delegation kept at the last claim, or null.
export async function delegation() {
  const db = await opened();
  try {
    const value = await kept(db, 'delegation');
    return value === undefined ? null : value;
  } finally {
    db.close();
  }
}
