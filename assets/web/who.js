// Who this browser is at a door: the person whose daemon serves this page,
// as the delegation that daemon handed the browser when it claimed it
// (device.js), signing with the browser's own key; or nobody, when the
// browser holds no delegation that vouches for its key today. Nobody says
// HELLO with the link proof alone and signs nothing.

import { identity, delegation } from '/v/device.js';
import { b64urlEncode, utf8Bytes } from '/v/hail.js';

const k_context = 'hail/session/v1';
const k_prefix = 'did:dht:';
const k_address = /^[ybndrfg8ejkmcpqxot1uwisza345h769]{52}$/;

// The words for each answer.
export const WORDS = Object.freeze({
  nobody: 'You are not signed in here: you see what the link shows anyone.',
  person: (mark) => `Signed in as ${mark}.`,
});

// The bytes a sign-in signs: the context, the audience's length in two
// bytes big-endian, the audience, then the nonce.
export function sessionMessage(audience, nonce) {
  const context = utf8Bytes(k_context);
  const heard = utf8Bytes(audience);
  const said = utf8Bytes(nonce);
  const out = new Uint8Array(context.length + 2 + heard.length + said.length);
  out.set(context, 0);
  out[context.length] = (heard.length >> 8) & 0xff;
  out[context.length + 1] = heard.length & 0xff;
  out.set(heard, context.length + 2);
  out.set(said, context.length + 2 + heard.length);
  return out;
}

// A door's audience: the space's address and the door's name (its
// certificate hash over WebTransport, its host through an envelope).
export function audience(address, doorName) {
  return `${address}@${doorName}`;
}

// "<milliseconds>-<16 base64url characters>", as the daemon makes nonces.
export function nonce(nowMs = Date.now()) {
  const random = crypto.getRandomValues(new Uint8Array(12));
  return `${Math.floor(nowMs)}-${b64urlEncode(random)}`;
}

// (kept delegation, this browser's did, now in seconds) -> { person,
// signer, delegation } when it vouches for this key now, else null.
export function vouched(kept, browserDid, nowS) {
  const d = kept && typeof kept === 'object' ? kept.delegation : null;
  if (!d || typeof d !== 'object' || typeof kept.sig !== 'string') return null;
  if (!k_address.test(String(d.frame)) || !k_address.test(String(d.steward))) return null;
  if (k_prefix + d.steward !== browserDid) return null;
  if (!Number.isSafeInteger(d.issued) || !Number.isSafeInteger(d.expires)) return null;
  if (nowS < d.issued || nowS > d.expires) return null;
  return { person: k_prefix + d.frame, signer: `${k_prefix}${d.frame}#${d.steward}`, delegation: kept };
}

// Who this browser is: { person, signer, delegation, privateKey }, or null
// for nobody. A browser with no key store (a private window that refuses
// IndexedDB) is nobody too.
export async function who(nowS = Math.floor(Date.now() / 1000)) {
  try {
    const kept = await delegation();
    if (kept === null) return null;
    const me = await identity();
    const chosen = vouched(kept, me.did, nowS);
    return chosen ? { ...chosen, privateKey: me.privateKey } : null;
  } catch {
    return null;
  }
}

// The identity a signed-in line is kept under: the signer, or '' for nobody.
export function identityOf(person) {
  return person ? person.signer : '';
}

// The HELLO words door.js's signIn takes: "<did> <nonce> <proof>
// <delegation>", signed for this door; null for nobody.
export async function helloWords(person, address, doorName) {
  if (!person) return null;
  const said = nonce();
  const signature = await crypto.subtle.sign({ name: 'Ed25519' }, person.privateKey,
                                             sessionMessage(audience(address, doorName), said));
  const vouch = b64urlEncode(utf8Bytes(JSON.stringify(person.delegation)));
  return [person.signer, said, b64urlEncode(new Uint8Array(signature)), vouch];
}

// What the page says about who is looking, as text.
export function sentence(person, mark = '') {
  return person ? WORDS.person(mark || person.person) : WORDS.nobody;
}
