// The record substrate in browser script, on WebCrypto alone: addresses and
// text encodings, capability keys and their fragments, signed packets and
// the DNS messages inside them, space records plain and sealed, executor
// lines, the HELLO link proof, the sealed envelope, and a door dialled over
// WebTransport pinned to its certificate hash. Every value is computed as
// the daemon's own substrate computes it, so a page and the daemon agree
// byte for byte.
//
// Nothing here throws past the module's edge on outside input: an export
// that can fail gives (or resolves to) a Refusal, whose `error` holds the
// daemon's own words; `refused(x)` tells one apart. Keys are Uint8Arrays of
// 32 bytes. Works in pages and workers alike; keeps no state.
//
// WebCrypto has SHA-256, HKDF-SHA512, AES-256-GCM and Ed25519, but no way
// to ask whether 32 bytes are a point of the Ed25519 curve (a key import
// takes any bytes), so that one test is written here with BigInt.

const k_z32 = 'ybndrfg8ejkmcpqxot1uwisza345h769';
const k_b64url = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
const k_header = 72; // signature and seq before a packet's value
const k_max_value = 1000;
const k_nonce = 12;
const k_sealed_min = 28; // nonce and tag around an empty plaintext
const k_max_pointers = 65;
const k_u64_max = (1n << 64n) - 1n;
// A record lives this long on the relays; older is stale.
export const RECORD_TTL = 7200;
// A link this long is refused before it is read.
export const MAX_LINK = 8192;
// A door's answer held whole is bounded, as the daemon's peer transport
// bounds it: 64 MiB and room for its head line.
export const MAX_REPLY = 64 * 1024 * 1024 + 1024;
// The record relays a page asks after its own daemon's /r/: the daemon's
// built-in list (daemon/data_root.cpp), which a test holds this one to.
export const RECORD_RELAYS = [
  'https://relay1.tarnwick.net', 'https://relay2.tarnwick.net', 'https://relay3.tarnwick.net',
  'https://relay4.tarnwick.net',
];
// The hosts that the reflector tokens m1 to m4 name.
export const REFLECTOR_HOSTS = [
  'm1.reflector.tarnwick.net', 'm2.reflector.tarnwick.net', 'm3.reflector.tarnwick.net', 'm4.reflector.tarnwick.net',
];

// The daemon's words for each refusal.
export const WORDS = {
  badAddress: 'address is not a valid z-base-32 Ed25519 public key',
  sealed: 'record is sealed; a capability is required to open it',
  notSealed: 'record is not sealed but a capability was supplied',
  noHail: 'no _hail record under this address',
  badVersion: (v) => `unsupported record format version ${v}`,
  badField: (key) => `malformed field: ${key}`,
  dnsTruncated: 'message truncated',
  dnsBadName: 'label too long (>63) or name too long (>253)',
  dnsBadPointer: 'compression pointer loop or forward reference',
  packetTooLarge: (n) => `v exceeds the BEP-44 1000-byte limit (${n} bytes)`,
  packetTruncated: 'packet shorter than sig+seq header',
  badSignature: 'signature verification failed',
  badFragment: 'fragment is not valid base64url or not 32 bytes',
  sealTruncated: 'sealed payload is too short',
  openFailed: 'decryption failed (wrong key or tampered payload)',
  sealFailed: 'encryption failed',
  notFound: 'no record at this address',
  relayStatus: (status, said) => `relay returned HTTP ${status}${said}`,
  transport: (why) => `transport error: ${why}`,
  tooLong: (limit) => `the door's answer is longer than ${limit} bytes`,
  linkTooLong: `a link is at most ${MAX_LINK} bytes`,
  noWebTransport: 'this browser has no WebTransport',
  badPin: "the door's certificate hash is not a SHA-256 hash in base64url",
  badDoorUrl: 'a door is reached at an https address',
  noDoor: (why) => `the door did not answer: ${why}`,
};

// A refusal: `error` is the words.
export class Refusal {
  constructor(error) {
    this.error = error;
  }
}

// (value) -> whether it is a Refusal.
export function refused(value) {
  return value instanceof Refusal;
}

const no = (words) => new Refusal(words);
const subtle = () => globalThis.crypto.subtle;
const utf8 = new TextEncoder();
// Bad sequences become U+FFFD, one per maximal ill-formed part, and a
// leading byte-order mark stays text, as the daemon reads wire text.
const lenient = new TextDecoder('utf-8', { ignoreBOM: true });

// (text) -> its UTF-8 bytes.
export function utf8Bytes(text) {
  return utf8.encode(text);
}

// (bytes) -> text, each ill-formed part replaced by U+FFFD.
export function utf8Text(bytes) {
  return lenient.decode(bytes);
}

function utf8Valid(bytes) {
  try {
    new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bytes);
    return true;
  } catch {
    return false;
  }
}

function concat(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

function bytesOf(value) {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (typeof value === 'string') return utf8.encode(value);
  return null;
}

function compareBytes(a, b) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) if (a[i] !== b[i]) return a[i] - b[i];
  return a.length - b.length;
}

// ---- text encodings ----

// (bytes) -> z-base-32 text.
export function z32Encode(bytes) {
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

// (text) -> bytes, or null for any text that is not exactly one encoding.
export function z32Decode(text) {
  if (typeof text !== 'string') return null;
  const out = [];
  let acc = 0;
  let bits = 0;
  for (const c of text) {
    const v = k_z32.indexOf(c);
    if (v < 0 || c.length !== 1) return null;
    acc = ((acc << 5) | v) & 0xffff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push((acc >> bits) & 0xff);
    }
  }
  if (bits >= 5) return null;
  if ((acc & ((1 << bits) - 1)) !== 0) return null;
  return new Uint8Array(out);
}

// (bytes) -> unpadded base64url text.
export function b64urlEncode(bytes) {
  let out = '';
  let acc = 0;
  let bits = 0;
  for (const b of bytes) {
    acc = ((acc << 8) | b) & 0xffff;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += k_b64url[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += k_b64url[(acc << (6 - bits)) & 63];
  return out;
}

// (text) -> bytes, or null: padding, other characters and leftover bits
// that are not zero are refused.
export function b64urlDecode(text) {
  if (typeof text !== 'string' || text.length % 4 === 1) return null;
  const out = [];
  let acc = 0;
  let bits = 0;
  for (let i = 0; i < text.length; i++) {
    const v = k_b64url.indexOf(text[i]);
    if (v < 0) return null;
    acc = ((acc << 6) | v) & 0xffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push((acc >> bits) & 0xff);
    }
  }
  if (bits > 0 && (acc & ((1 << bits) - 1)) !== 0) return null;
  return new Uint8Array(out);
}

// (bytes) -> lower-case hexadecimal text.
export function hexEncode(bytes) {
  let out = '';
  for (const b of bytes) out += b.toString(16).padStart(2, '0');
  return out;
}

// (text) -> bytes, or null; either letter case is read.
export function hexDecode(text) {
  if (typeof text !== 'string' || text.length % 2 !== 0 || /[^0-9a-fA-F]/.test(text)) return null;
  const out = new Uint8Array(text.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(text.slice(2 * i, 2 * i + 2), 16);
  return out;
}

// ---- addresses ----

const k_p = (1n << 255n) - 19n;
function modPow(base, exp, m) {
  let result = 1n;
  base %= m;
  while (exp > 0n) {
    if (exp & 1n) result = (result * base) % m;
    base = (base * base) % m;
    exp >>= 1n;
  }
  return result;
}
const k_d = ((k_p - 121665n) * modPow(121666n, k_p - 2n, k_p)) % k_p;

// Whether 32 bytes decode to a point as RFC 8032 decodes one: y below p,
// (y^2 - 1) / (d y^2 + 1) a square (or zero, then without the sign bit).
function decodesToPoint(bytes) {
  const sign = (bytes[31] & 0x80) !== 0;
  let y = 0n;
  for (let i = 31; i >= 0; i--) y = (y << 8n) | BigInt(i === 31 ? bytes[i] & 0x7f : bytes[i]);
  if (y >= k_p) return false;
  const y2 = (y * y) % k_p;
  const u = (y2 - 1n + k_p) % k_p;
  const v = (k_d * y2 + 1n) % k_p;
  const uv = (u * v) % k_p;
  if (uv === 0n) return !sign;
  return modPow(uv, (k_p - 1n) / 2n, k_p) === 1n;
}

// (public key bytes) -> its address.
export function addressOf(key) {
  return z32Encode(key);
}

// (address) -> the 32 bytes of its Ed25519 public key, or a Refusal.
export function addressKey(address) {
  const bytes = z32Decode(address);
  if (!bytes || bytes.length !== 32 || !decodesToPoint(bytes)) return no(WORDS.badAddress);
  return bytes;
}

// (text) -> whether it is an address.
export function isAddress(text) {
  return !refused(addressKey(text));
}

// ---- capability keys ----

// (fragment text) -> a 32-byte key, or a Refusal.
export function keyFromFragment(text) {
  const bytes = typeof text === 'string' ? b64urlDecode(text) : null;
  if (!bytes || bytes.length !== 32) return no(WORDS.badFragment);
  return bytes;
}

// (key) -> its 43-character fragment.
export function keyToFragment(key) {
  return b64urlEncode(key);
}

// (fragment text, alone or "record.door") -> {recordKey, doorKey}, or a Refusal.
export function pairFromFragment(text) {
  if (typeof text !== 'string') return no(WORDS.badFragment);
  const dot = text.indexOf('.');
  if (dot < 0) {
    const key = keyFromFragment(text);
    return refused(key) ? key : { recordKey: key, doorKey: key };
  }
  const recordKey = keyFromFragment(text.slice(0, dot));
  const doorKey = keyFromFragment(text.slice(dot + 1));
  if (refused(recordKey) || refused(doorKey)) return no(WORDS.badFragment);
  return { recordKey, doorKey };
}

// (record key, door key) -> the pair fragment, one fragment when they are equal.
export function pairFragment(recordKey, doorKey) {
  if (compareBytes(recordKey, doorKey) === 0) return keyToFragment(recordKey);
  return keyToFragment(recordKey) + '.' + keyToFragment(doorKey);
}

// (address) -> Promise of the key of a published address, the same for
// anyone; the text is taken as it is, never normalised.
export async function publishedKey(address) {
  if (typeof address !== 'string') return no(WORDS.badAddress);
  const input = concat(utf8.encode('hail/v0/published'), new Uint8Array([0]), utf8.encode(address));
  return new Uint8Array(await subtle().digest('SHA-256', input));
}

// (key, label) -> Promise of its one-way child key for that label, or a Refusal.
export async function derivedKey(key, label) {
  const k = asKey(key);
  if (!k || typeof label !== 'string') return no(WORDS.badFragment);
  const base = await subtle().importKey('raw', k, 'HKDF', false, ['deriveBits']);
  const bits = await subtle().deriveBits(
    { name: 'HKDF', hash: 'SHA-512', salt: utf8.encode('qorn/k2/bex'), info: utf8.encode(label) }, base, 256);
  return new Uint8Array(bits);
}

function asKey(key) {
  const bytes = typeof key === 'string' ? keyFromFragment(key) : bytesOf(key);
  if (!bytes || refused(bytes) || bytes.length !== 32) return null;
  return bytes;
}

// (key, plaintext bytes or text, associated bytes or text) -> Promise of
// nonce || ciphertext || tag, or a Refusal.
export async function seal(key, plaintext, associated) {
  const k = asKey(key);
  const plain = bytesOf(plaintext);
  const ad = bytesOf(associated);
  if (!k || !plain || !ad) return no(WORDS.sealFailed);
  try {
    const nonce = globalThis.crypto.getRandomValues(new Uint8Array(k_nonce));
    const aes = await subtle().importKey('raw', k, 'AES-GCM', false, ['encrypt']);
    const sealed = await subtle().encrypt({ name: 'AES-GCM', iv: nonce, additionalData: ad }, aes, plain);
    return concat(nonce, new Uint8Array(sealed));
  } catch {
    return no(WORDS.sealFailed);
  }
}

// (key, sealed bytes, associated bytes or text) -> Promise of the plaintext, or a Refusal.
export async function open(key, sealed, associated) {
  const k = asKey(key);
  const bytes = bytesOf(sealed);
  const ad = bytesOf(associated);
  if (!k || !bytes || !ad) return no(WORDS.openFailed);
  if (bytes.length < k_sealed_min) return no(WORDS.sealTruncated);
  try {
    const aes = await subtle().importKey('raw', k, 'AES-GCM', false, ['decrypt']);
    const plain = await subtle().decrypt(
      { name: 'AES-GCM', iv: bytes.subarray(0, k_nonce), additionalData: ad }, aes, bytes.subarray(k_nonce));
    return new Uint8Array(plain);
  } catch {
    return no(WORDS.openFailed);
  }
}

// ---- signed packets ----

function signedString(seq, v) {
  return concat(utf8.encode(`3:seqi${seq}e1:v${v.length}:`), v);
}

// (public key bytes, body bytes) -> Promise of {seq (BigInt), v}, or a Refusal.
export async function verifyPacket(key, body) {
  if (body.length < k_header) return no(WORDS.packetTruncated);
  if (body.length > k_header + k_max_value) return no(WORDS.packetTooLarge(body.length - k_header));
  let seq = 0n;
  for (let i = 64; i < k_header; i++) seq = (seq << 8n) | BigInt(body[i]);
  const v = body.subarray(k_header);
  try {
    const pk = await subtle().importKey('raw', key, { name: 'Ed25519' }, false, ['verify']);
    const good = await subtle().verify({ name: 'Ed25519' }, pk, body.subarray(0, 64), signedString(seq, v));
    if (!good) return no(WORDS.badSignature);
  } catch {
    return no(WORDS.badSignature);
  }
  return { seq, v };
}

// ---- DNS messages ----

const get16 = (m, at) => (m[at] << 8) | m[at + 1];
const get32 = (m, at) => ((m[at] << 24) >>> 0) + ((m[at + 1] << 16) | (m[at + 2] << 8) | m[at + 3]);

// (message bytes, position) -> {name, after}, or a Refusal.
export function readName(m, pos) {
  const labels = [];
  let after = 0;
  let pointers = 0;
  for (;;) {
    if (pos >= m.length) return no(WORDS.dnsTruncated);
    const b = m[pos];
    if (b === 0) {
      if (pointers === 0) after = pos + 1;
      return { name: labels.join('.'), after };
    }
    if (b >= 0xc0) {
      if (pos + 1 >= m.length) return no(WORDS.dnsTruncated);
      const target = ((b & 0x3f) << 8) | m[pos + 1];
      if (target >= pos || ++pointers > k_max_pointers) return no(WORDS.dnsBadPointer);
      if (pointers === 1) after = pos + 2;
      pos = target;
      continue;
    }
    if (b >= 0x40) return no(WORDS.dnsBadName);
    if (pos + 1 + b > m.length) return no(WORDS.dnsTruncated);
    labels.push(utf8Text(m.subarray(pos + 1, pos + 1 + b)).replace(/[A-Z]/g, (c) => c.toLowerCase()));
    pos += 1 + b;
    if (pos >= m.length) return no(WORDS.dnsTruncated);
  }
}

// (message bytes) -> [{name, ttl, value}] of its TXT answers in order, or a Refusal.
export function decodeDns(m) {
  if (m.length < 12) return no(WORDS.dnsTruncated);
  const questions = get16(m, 4);
  const answers = get16(m, 6);
  let pos = 12;
  for (let i = 0; i < questions; i++) {
    const q = readName(m, pos);
    if (refused(q)) return q;
    if (q.after + 4 > m.length) return no(WORDS.dnsTruncated);
    pos = q.after + 4;
  }
  const out = [];
  for (let i = 0; i < answers; i++) {
    const a = readName(m, pos);
    if (refused(a)) return a;
    if (a.after + 10 > m.length) return no(WORDS.dnsTruncated);
    const type = get16(m, a.after);
    const ttl = get32(m, a.after + 4);
    const start = a.after + 10;
    const end = start + get16(m, a.after + 8);
    if (end > m.length) return no(WORDS.dnsTruncated);
    pos = end;
    if (type !== 16) continue;
    const pieces = [];
    for (let p = start; p < end;) {
      const n = m[p++];
      if (p + n > end) return no(WORDS.dnsTruncated);
      pieces.push(m.subarray(p, p + n));
      p += n;
    }
    out.push({ name: a.name, ttl, value: concat(...pieces) });
  }
  return out;
}

// ---- record lines ----

function unesc(value) {
  return value.split('%3B').join(';').split('%25').join('%');
}

// (line) -> [[key, value]] with the values unescaped; empty fields skipped.
export function parseFields(line) {
  const out = [];
  for (const piece of line.split(';')) {
    if (!piece) continue;
    const eq = piece.indexOf('=');
    out.push(eq < 0 ? [piece, ''] : [piece.slice(0, eq), unesc(piece.slice(eq + 1))]);
  }
  return out;
}

// (fields, key) -> the first value under the key, or null.
export function field(fields, key) {
  for (const [k, v] of fields) if (k === key) return v;
  return null;
}

// Digits with an optional "+", at most `max` (BigInt), as a BigInt; else null.
function readUnsigned(text, max) {
  if (text.startsWith('+')) text = text.slice(1);
  if (!/^[0-9]+$/.test(text)) return null;
  const value = BigInt(text);
  return value > max ? null : value;
}

const allDigits = (text) => /^[0-9]+$/.test(text);

function hostPort(text) {
  const colon = text.lastIndexOf(':');
  if (colon < 0) return null;
  const host = text.slice(0, colon);
  const port = text.slice(colon + 1);
  if (!host || !allDigits(port)) return null;
  return { host, port };
}

function expandEnvelope(value, direct) {
  if (!value || (value[0] !== 'h' && value[0] !== 's')) return value;
  const rest = value.slice(1);
  const dot = rest.indexOf('.');
  const port = dot < 0 ? rest : rest.slice(0, dot);
  const index = dot < 0 ? '0' : rest.slice(dot + 1);
  if (!allDigits(port) || !allDigits(index)) return value;
  const i = BigInt(index);
  if (i >= BigInt(direct.length)) return null;
  const hp = hostPort(direct[Number(i)]);
  if (!hp) return null;
  return (value[0] === 'h' ? 'http://' : 'https://') + hp.host + ':' + port;
}

function webScheme(url) {
  const sep = url.indexOf('://');
  if (sep < 0) return false;
  const scheme = url.slice(0, sep).replace(/[A-Z]/g, (c) => c.toLowerCase());
  return scheme === 'https' || scheme === 'http';
}

// (executor) -> its reflector URL, or null.
export function relayEndpoint(executor) {
  const r = executor.relay_url;
  if (!r) return null;
  if (r.includes('://')) return webScheme(r) ? r : null;
  const colon = r.lastIndexOf(':');
  if (colon < 0) return null;
  const n = ['m1', 'm2', 'm3', 'm4'].indexOf(r.slice(0, colon));
  return n < 0 ? null : `https://${REFLECTOR_HOSTS[n]}:${r.slice(colon + 1)}/`;
}

// (executor, address) -> the URL of its sealed envelope for that address, or null.
export function envelopeEndpoint(executor, address) {
  const base = executor.envelope_base;
  if (!base || !webScheme(base)) return null;
  return base.replace(/\/+$/, '') + '/t/' + address;
}

// (line) -> an executor {device_pk, relay_url, direct_addrs, cert_hash,
// priority, envelope_base}, absent ones null, or a Refusal.
export function executorFromLine(line) {
  const fields = parseFields(line);
  const e = { device_pk: '', relay_url: null, direct_addrs: [], cert_hash: null, priority: 0, envelope_base: null };
  const d = field(fields, 'd');
  if (d) {
    if (!isAddress(d)) return no(WORDS.badField('d'));
    e.device_pk = d;
  }
  const p = field(fields, 'p');
  if (p !== null) {
    const value = readUnsigned(p, 255n);
    if (value === null) return no(WORDS.badField('p'));
    e.priority = Number(value);
  }
  const a = field(fields, 'a');
  if (a !== null) e.direct_addrs = a.split(',');
  e.relay_url = field(fields, 'r');
  e.cert_hash = field(fields, 'h');
  const u = field(fields, 'u');
  if (u !== null) e.envelope_base = expandEnvelope(u, e.direct_addrs);
  return e;
}

// (address, seq, lines) -> the record read from its lines, or a Refusal.
function fromHailLines(address, seq, lines) {
  if (lines.length === 0) return no(WORDS.noHail);
  const head = parseFields(lines[0]);
  const v = field(head, 'v');
  if (v === null) return no(WORDS.badField('v'));
  if (v !== '2') {
    const read = readUnsigned(v, 255n);
    return no(WORDS.badVersion(read === null ? 0 : Number(read)));
  }
  let publishedAt = 0n;
  const t = field(head, 't');
  if (t !== null) {
    publishedAt = readUnsigned(t, k_u64_max);
    if (publishedAt === null) return no(WORDS.badField('t'));
  }
  let isOpen = false;
  const o = field(head, 'o');
  if (o !== null) {
    if (o !== '0' && o !== '1') return no(WORDS.badField('o'));
    isOpen = o === '1';
  }
  const executors = [];
  for (const line of lines.slice(1)) {
    const e = executorFromLine(line);
    if (refused(e)) return e;
    e.relay_endpoint = relayEndpoint(e);
    e.envelope_endpoint = envelopeEndpoint(e, address);
    executors.push(e);
  }
  return {
    address,
    seq: Number(seq),
    published_at: Number(publishedAt),
    open: isOpen,
    status: isOpen ? 'open' : 'closed',
    manifest_hash: field(head, 'm'),
    hours: field(head, 'h') ?? '',
    executors,
    cert_hashes: executors.map((x) => x.cert_hash).filter((h) => h),
  };
}

// (bytes, address, capability: a key, a fragment or pair fragment (its
// record key), or null for a plain record) -> Promise of the record
// {address, seq, published_at, open, status "open" or "closed",
// manifest_hash, hours, executors (each with relay_endpoint and
// envelope_endpoint), cert_hashes, sealed}, or a Refusal in the daemon's words.
export async function openRecord(bytes, address, capability = null) {
  try {
    const body = bytesOf(bytes);
    const pk = addressKey(address);
    if (refused(pk)) return pk;
    if (!body) return no(WORDS.packetTruncated);
    const verified = await verifyPacket(pk, body);
    if (refused(verified)) return verified;
    let key = null;
    if (capability !== null && capability !== undefined) {
      if (typeof capability === 'string') {
        const pair = pairFromFragment(capability);
        if (refused(pair)) return pair;
        key = pair.recordKey;
      } else {
        key = bytesOf(capability);
        if (!key || key.length !== 32) return no(WORDS.badFragment);
      }
    }
    const records = decodeDns(verified.v);
    if (refused(records)) return records;
    const hail = records.find((r) => r.name === '_hail.' + address);
    if (!hail) return no(WORDS.noHail);
    const headText = utf8Text(hail.value);
    const head = parseFields(headText);
    const e = field(head, 'e');
    let record;
    if (e !== null) {
      if (!key) return no(WORDS.sealed);
      const sealed = b64urlDecode(e);
      if (!sealed) return no(WORDS.badField('e'));
      const plain = await open(key, sealed, address);
      if (refused(plain)) return plain;
      if (!utf8Valid(plain)) return no(WORDS.badField('e'));
      record = fromHailLines(address, verified.seq, utf8Text(plain).split('\n'));
    } else {
      if (key) return no(WORDS.notSealed);
      const tail = '._hail.' + address;
      const lines = [];
      for (const r of records) {
        if (r.name.length < 2 + tail.length || !r.name.startsWith('_x') || !r.name.endsWith(tail)) continue;
        const index = readUnsigned(r.name.slice(2, r.name.length - tail.length), k_u64_max);
        if (index === null) continue;
        lines.push({ index, text: utf8Text(r.value) });
      }
      lines.sort((a, b) =>
        a.index !== b.index ? (a.index < b.index ? -1 : 1) : compareBytes(utf8.encode(a.text), utf8.encode(b.text)));
      record = fromHailLines(address, verified.seq, [headText, ...lines.map((l) => l.text)]);
    }
    if (!refused(record)) record.sealed = e !== null;
    return record;
  } catch (e) {
    return no(WORDS.transport(String(e && e.message ? e.message : e)));
  }
}

// (record, now in seconds) -> whether it was published more than the records' TTL ago.
export function isStale(record, nowSeconds) {
  return nowSeconds - record.published_at > RECORD_TTL;
}

// ---- resolving ----

// The relay's own words: a short body, trimmed, cut to 120 characters.
async function relaySaid(response) {
  try {
    const body = new Uint8Array(await response.arrayBuffer());
    if (body.length > 1024 || !utf8Valid(body)) return '';
    const text = utf8Text(body).trim();
    return text ? ': ' + Array.from(text).slice(0, 120).join('') : '';
  } catch {
    return '';
  }
}

// The first bytes of a response body, one past `cap` at most: enough to
// tell that a body is too long without holding all of it.
async function bodyUpTo(response, cap) {
  if (!response.body) return new Uint8Array(await response.arrayBuffer()).subarray(0, cap + 1);
  const reader = response.body.getReader();
  const parts = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    parts.push(value);
    size += value.length;
    if (size > cap) {
      reader.cancel().catch(() => {});
      break;
    }
  }
  return concat(...parts).subarray(0, cap + 1);
}

// (relay base, address, capability, fetch) -> Promise of {record, body, from} or a Refusal.
async function fromRelay(base, address, capability, fetcher) {
  const url = String(base).replace(/\/+$/, '') + '/' + address;
  let response;
  try {
    response = await fetcher(url, { cache: 'no-store', credentials: 'omit' });
  } catch (e) {
    return no(WORDS.transport(String(e && e.message ? e.message : e)));
  }
  if (response.status === 404) return no(WORDS.notFound);
  if (response.status < 200 || response.status > 299)
    return no(WORDS.relayStatus(response.status, await relaySaid(response)));
  let body;
  try {
    body = await bodyUpTo(response, k_header + k_max_value);
  } catch (e) {
    return no(WORDS.transport(String(e && e.message ? e.message : e)));
  }
  const record = await openRecord(body, address, capability);
  return refused(record) ? record : { record, body, from: url };
}

// (address, capability, {relays: relay bases, fetch, here: this daemon's
// relay, "/r" unless given}) -> Promise of {record, body, from: the URL
// that answered} from the first source whose packet verifies and opens,
// this daemon first; else a Refusal with the first record fault met, or
// the last source's words.
export async function fetchRecord(address, capability = null, { relays = [], fetch: fetcher, here = '/r' } = {}) {
  const pk = addressKey(address);
  if (refused(pk)) return pk;
  const call = fetcher || ((url, init) => globalThis.fetch(url, init));
  let fault = null;
  let last = no(WORDS.notFound);
  for (const base of [here, ...(Array.isArray(relays) ? relays : [])]) {
    if (base === null || base === undefined || base === '') continue;
    const got = await fromRelay(base, address, capability, call);
    if (!refused(got)) return got;
    last = got;
    const words = got.error;
    const fromRecord = words !== WORDS.notFound && !words.startsWith('relay returned HTTP ') &&
      !words.startsWith('transport error: ');
    if (fromRecord && !fault) fault = got;
  }
  return fault || last;
}

// ---- the door's link proof and the sealed envelope ----

// (door key, address) -> Promise of the proof text that HELLO sends after "o:", or a Refusal.
export async function linkProof(capability, address) {
  const sealed = await seal(capability, 'open', address);
  return refused(sealed) ? sealed : b64urlEncode(sealed);
}

// (key, address, request line, body bytes or text) -> Promise of the
// sealed request that POST /t/{address} takes, or a Refusal.
export async function sealEnvelope(key, address, line, body = new Uint8Array(0)) {
  const b = bytesOf(body);
  if (typeof line !== 'string' || !b) return no(WORDS.sealFailed);
  return seal(key, concat(utf8.encode(line + '\n'), b), address);
}

// (key, address, sealed request) -> Promise of {line, body}, as the door opens one, or a Refusal.
export async function openRequest(key, address, sealed) {
  const plain = await open(key, sealed, address);
  if (refused(plain)) return plain;
  const nl = plain.indexOf(0x0a);
  if (nl < 0) return { line: utf8Text(plain), body: new Uint8Array(0) };
  return { line: utf8Text(plain.subarray(0, nl)), body: plain.subarray(nl + 1) };
}

// The status of a head line: its first word as a number up to 65,535, else 0.
function statusOf(head) {
  const space = head.indexOf(' ');
  let word = space < 0 ? head : head.slice(0, space);
  if (word.startsWith('+')) word = word.slice(1);
  if (!allDigits(word)) return 0;
  const digits = word.replace(/^0+/, '');
  if (!digits || digits.length > 5) return 0;
  const n = Number(digits);
  return n > 65535 ? 0 : n;
}

// The reply held in a plaintext: its head line read, the body after it.
function replyOf(plain) {
  const nl = plain.indexOf(0x0a);
  const head = utf8Text(nl < 0 ? plain : plain.subarray(0, nl));
  const words = head.split(' ');
  return {
    status: statusOf(head),
    head,
    length: allDigits(words[1] || '') ? Number(words[1]) : null,
    type: words.length > 2 ? words.slice(2).join(' ') : '',
    body: nl < 0 ? new Uint8Array(0) : plain.subarray(nl + 1),
  };
}

// (key, address, sealed reply bytes, the bound, MAX_REPLY unless given) ->
// Promise of {status, head, length, type, body}, or a Refusal.
export async function openEnvelope(key, address, sealed, limit = MAX_REPLY) {
  const bytes = bytesOf(sealed);
  if (bytes && bytes.length > limit + k_sealed_min) return no(WORDS.tooLong(limit));
  const plain = await open(key, bytes, address);
  return refused(plain) ? plain : replyOf(plain);
}

// (key, address, bytes of a sealed stream so far) -> Promise of {lines:
// the JSON line texts of its whole frames (final newline dropped), used:
// the bytes they took}, or a Refusal. Frames of length 0 (a line the door
// could not seal) are passed over.
export async function openStream(key, address, bytes, limit = MAX_REPLY) {
  const b = bytesOf(bytes);
  if (!b) return no(WORDS.openFailed);
  const lines = [];
  let at = 0;
  while (b.length - at >= 4) {
    const n = get32(b, at);
    if (n > limit + k_sealed_min) return no(WORDS.tooLong(limit));
    if (b.length - at - 4 < n) break;
    const item = b.subarray(at + 4, at + 4 + n);
    at += 4 + n;
    if (n === 0) continue;
    const plain = await open(key, item, address);
    if (refused(plain)) return plain;
    const text = utf8Text(plain);
    lines.push(text.endsWith('\n') ? text.slice(0, -1) : text);
  }
  return { lines, used: at };
}

// ---- links ----

// (link text: a fragment, with or without "#", or a whole URL holding one)
// -> {address, capability: its text or null, recordKey, doorKey (null
// without a capability), path (the text after the first "/", or null)},
// or a Refusal.
export function parseLink(text) {
  if (typeof text !== 'string') return no(WORDS.badAddress);
  if (text.length > MAX_LINK || utf8.encode(text).length > MAX_LINK) return no(WORDS.linkTooLong);
  const hash = text.indexOf('#');
  let rest = hash >= 0 ? text.slice(hash + 1) : text;
  let path = null;
  const slash = rest.indexOf('/');
  if (slash >= 0) {
    path = rest.slice(slash + 1);
    rest = rest.slice(0, slash);
  }
  const colon = rest.indexOf(':');
  const address = colon < 0 ? rest : rest.slice(0, colon);
  if (!isAddress(address)) return no(WORDS.badAddress);
  if (colon < 0) return { address, capability: null, recordKey: null, doorKey: null, path };
  const capability = rest.slice(colon + 1);
  const pair = pairFromFragment(capability);
  if (refused(pair)) return pair;
  return { address, capability, recordKey: pair.recordKey, doorKey: pair.doorKey, path };
}

// ---- the door ----

// (door URL, certificate hash: unpadded base64url SHA-256) -> Promise of a
// ready WebTransport session pinned to that hash, or a Refusal; never
// dials without the pin.
export async function dialDoor(url, certHash) {
  const Transport = globalThis.WebTransport;
  if (typeof Transport !== 'function') return no(WORDS.noWebTransport);
  const hash = typeof certHash === 'string' ? b64urlDecode(certHash) : null;
  if (!hash || hash.length !== 32) return no(WORDS.badPin);
  if (typeof url !== 'string' || !url.startsWith('https://')) return no(WORDS.badDoorUrl);
  let session;
  try {
    session = new Transport(url, { serverCertificateHashes: [{ algorithm: 'sha-256', value: hash }] });
  } catch (e) {
    return no(WORDS.noDoor(String(e && e.message ? e.message : e)));
  }
  session.closed.catch(() => {});
  try {
    await session.ready;
  } catch (e) {
    return no(WORDS.noDoor(String(e && e.message ? e.message : e)));
  }
  return session;
}
