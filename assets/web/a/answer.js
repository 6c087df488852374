// What the consent page decides, with nothing of the page in it: which
// account this browser offers, whether its delegation wants renewing, which
// message counts as a site's ask, and the answer the site is handed. Times
// are Unix seconds handed in, so the rules can be tried at any moment.

// A delegation with less than this left is renewed.
export const k_renew_within = 7 * 24 * 3600;
// A site's nonce: one word of visible ASCII, short enough for a door line.
export const k_nonce = /^[\x21-\x7e]{1,256}$/;
const k_address = /^[ybndrfg8ejkmcpqxot1uwisza345h769]{52}$/;
const k_prefix = 'did:dht:';

// Whether a delegation valid at `now` is close enough to its end to renew.
export function renews(expires, now) {
  return now <= expires && expires - now < k_renew_within;
}

const whole = value => Number.isSafeInteger(value) && value >= 0;

// The account this browser can sign in as, from the delegation it keeps and
// its own did: { person, signer, expires, renew, delegation }, or { none }
// naming why there is none ('no delegation', 'malformed', 'another key',
// 'scope', 'not yet', 'lapsed').
export function account(kept, browser_did, now) {
  if (kept === null || kept === undefined) return { none: 'no delegation' };
  const d = kept && typeof kept === 'object' ? kept.delegation : null;
  if (!d || typeof d !== 'object' || typeof kept.sig !== 'string' || typeof d.frame !== 'string' ||
      typeof d.steward !== 'string' || !k_address.test(d.frame) || !k_address.test(d.steward) ||
      !whole(d.issued) || !whole(d.expires))
    return { none: 'malformed' };
  if (k_prefix + d.steward !== browser_did) return { none: 'another key' };
  if (d.scope !== 'device' && d.scope !== 'mine') return { none: 'scope' };
  if (now < d.issued) return { none: 'not yet' };
  if (now > d.expires) return { none: 'lapsed' };
  return {
    person: k_prefix + d.frame,
    signer: k_prefix + d.frame + '#' + d.steward,
    expires: d.expires,
    renew: renews(d.expires, now),
    delegation: kept,
  };
}

// A site's ask, from a message event's origin and data: { origin, nonce },
// or null for anything else. The origin is the event's, never a field of
// the message; an opaque origin cannot be answered alone, so it is no ask.
export function ask_of(origin, data) {
  if (typeof origin !== 'string' || !/^https?:\/\/[^/\s]+$/.test(origin)) return null;
  if (!data || typeof data !== 'object' || data.kind !== 'tarnwick.sign-in') return null;
  if (typeof data.nonce !== 'string' || !k_nonce.test(data.nonce)) return null;
  return { origin, nonce: data.nonce };
}

// What the site is told: a yes carries the signer, the nonce, the proof and
// the delegation that vouches for the signer; anything else is a refusal
// that says no more than that, so a site cannot tell a no from no account.
export function answer(ask, chosen, proof) {
  if (chosen && typeof proof === 'string')
    return {
      kind: 'tarnwick.answer',
      answer: 'signed-in',
      did: chosen.signer,
      person: chosen.person,
      nonce: ask.nonce,
      proof,
      delegation: chosen.delegation,
    };
  return { kind: 'tarnwick.answer', answer: 'refused' };
}

// The site as the page names it: its host, with the port when it has one.
export function site_name(origin) {
  return origin.replace(/^https?:\/\//, '');
}
