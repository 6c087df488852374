// The consent page, /v/a/: a site that wants to know who its visitor is
// opens this page with window.open and asks over postMessage; the person
// sees which site asks and as whom they would sign in, and only a yes signs
// a proof with this browser's key. The page listens to its opener alone,
// takes the asking site from the event's origin, never from the message,
// and answers that origin alone. Framed, it does nothing at all.
//
// Messages: the page tells its opener { kind: 'tarnwick.ready' } once it
// listens; the site asks { kind: 'tarnwick.sign-in', nonce }; the page
// answers once, with answer.js's answer, and closes itself.

import { identity, delegation } from '/v/device.js';
import { account, answer, ask_of, site_name } from '/v/a/answer.js';

const k_context = 'hail/session/v1';

function utf8(text) {
  return new TextEncoder().encode(text);
}

function base64url(bytes) {
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

// The signed bytes of a sign-in: the context, the audience's length as two
// bytes big-endian, the audience, then the nonce to the end. The length
// keeps an audience and a nonce from sliding into each other.
export function session_message(audience, nonce) {
  const context = utf8(k_context);
  const heard = utf8(audience);
  const said = utf8(nonce);
  const out = new Uint8Array(context.length + 2 + heard.length + said.length);
  out.set(context, 0);
  out[context.length] = (heard.length >> 8) & 0xff;
  out[context.length + 1] = heard.length & 0xff;
  out.set(heard, context.length + 2);
  out.set(said, context.length + 2 + heard.length);
  return out;
}

// The proof: an Ed25519 signature over the session message, unpadded base64url.
export async function prove(private_key, audience, nonce) {
  const signature = await crypto.subtle.sign({ name: 'Ed25519' }, private_key, session_message(audience, nonce));
  return base64url(new Uint8Array(signature));
}

const $ = id => document.getElementById(id);

function show(state, heading, line) {
  document.documentElement.dataset.state = state;
  $('said').textContent = heading;
  $('hint').textContent = line;
  $('hint').hidden = line === '';
}

function short_id(did) {
  const key = did.slice('did:dht:'.length);
  return key.slice(0, 6) + '…' + key.slice(-4);
}

function offer_account(site, chosen) {
  show('asking', `Sign in to ${site}?`, `${site} will learn your Tarnwick ID, and nothing else.`);
  $('who-id').textContent = short_id(chosen.person);
  $('who-id').title = chosen.person;
  $('who').hidden = false;
  if (chosen.renew) {
    const ends = new Date(chosen.expires * 1000).toLocaleDateString(undefined, { dateStyle: 'long' });
    $('renew').textContent = `This browser's sign-in ends on ${ends}. Open Tarnwick on this computer to renew it.`;
    $('renew').hidden = false;
  }
  $('yes').hidden = false;
  $('no').textContent = 'Not now';
  $('no').hidden = false;
  $('yes').focus();
}

function offer_nothing(site) {
  show('none', 'No Tarnwick account here',
       'This browser is not signed in to Tarnwick. Sign in on the computer that keeps your account, then try again.');
  $('no').textContent = `Back to ${site}`;
  $('no').hidden = false;
}

function start() {
  // Framed by a page of this origin (the header keeps every other one out):
  // no listener and no message, so nothing can be asked through the frame.
  if (window.top !== window) {
    show('framed', 'Open this page on its own', 'Sign-in asks cannot be answered inside another page.');
    return;
  }
  const opener = window.opener;
  if (!opener) {
    show('alone', 'Nothing to answer', 'A site that wants you to sign in with Tarnwick opens this page itself.');
    return;
  }

  let ask = null;
  let me = null;
  let chosen = null;
  let answered = false;

  const reply = message => {
    if (answered) return;
    answered = true;
    $('yes').disabled = true;
    $('no').disabled = true;
    opener.postMessage(message, ask.origin);
  };
  const finish = (heading, line) => {
    show('answered', heading, line);
    $('who').hidden = true;
    $('renew').hidden = true;
    $('yes').hidden = true;
    $('no').hidden = true;
    window.close();
  };

  $('yes').addEventListener('click', async () => {
    if (answered || !chosen) return;
    $('yes').disabled = true;
    $('no').disabled = true;
    try {
      const proof = await prove(me.privateKey, ask.origin, ask.nonce);
      reply(answer(ask, chosen, proof));
      finish(`Signed in to ${site_name(ask.origin)}`, 'You can close this window.');
    } catch (e) {
      reply(answer(ask, null));
      finish('That did not work', String(e.message || e));
    }
  });
  $('no').addEventListener('click', () => {
    if (answered) return;
    reply(answer(ask, null));
    finish('Not signed in', `${site_name(ask.origin)} was told no.`);
  });
  // Closed without a word: the site hears the same no.
  window.addEventListener('pagehide', () => {
    if (ask !== null) reply(answer(ask, null));
  });

  window.addEventListener('message', async event => {
    if (ask !== null || event.source !== opener) return;
    const taken = ask_of(event.origin, event.data);
    if (taken === null) return;
    ask = taken;
    const site = site_name(ask.origin);
    show('busy', `${site} asks who you are`, '');
    try {
      me = await identity();
      const found = account(await delegation(), me.did, Math.floor(Date.now() / 1000));
      if (found.none) {
        offer_nothing(site);
      } else {
        chosen = found;
        offer_account(site, chosen);
      }
    } catch (e) {
      offer_nothing(site);
      $('hint').textContent = String(e.message || e);
    }
  });

  show('waiting', 'Sign in with Tarnwick', 'Waiting for the site to ask.');
  // Says nothing but that the page listens, so any opener may hear it.
  opener.postMessage({ kind: 'tarnwick.ready' }, '*');
}

if (document.documentElement.dataset.page === 'consent') start();
