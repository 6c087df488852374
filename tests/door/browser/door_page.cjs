// Drives headless Chromium through playwright-core: a page on
// http://127.0.0.1 opens WebTransport to the door at /<address>, pinned by
// certificate hash, proves the space's link by sealing "open" with WebCrypto
// AES-GCM under the space's key (the address as associated data), says
// HELLO, then watches a table. It prints "watching" once the watch answered
// its header, and last one JSON line with what it saw.
//   node door_page.cjs <playwright-core dir> <profile dir> <port> <hash b64> <address> <key b64> <session token>
'use strict';
const [, , playwrightDir, profile, port, hash, address, key, token] = process.argv;
const { servePage, launch } = require('../../common/browser/chromium.cjs');

async function main() {
  const pageServer = await servePage('door page');
  const context = await launch(playwrightDir, profile);
  if (!context) {
    pageServer.close();
    return;
  }
  const page = context.pages()[0] || await context.newPage();
  await page.exposeFunction('tell', word => console.log(word));
  await page.goto(`http://127.0.0.1:${pageServer.address().port}/door.html`);
  const result = await page.evaluate(async ({ port, hash, address, key, token }) => {
    const bytes = b64 => Uint8Array.from(atob(b64), c => c.charCodeAt(0));
    const b64url = data => btoa(String.fromCharCode(...data)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
    const out = {};
    const ask = async (wt, text) => {
      const stream = await wt.createBidirectionalStream();
      const writer = stream.writable.getWriter();
      await writer.write(new TextEncoder().encode(text));
      await writer.close();
      return stream.readable.getReader();
    };
    const readAll = async reader => {
      let text = '';
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return text;
        text += new TextDecoder().decode(value);
      }
    };
    const visit = async () => {
      const wt = new WebTransport(`https://127.0.0.1:${port}/${address}`,
                                  { serverCertificateHashes: [{ algorithm: 'sha-256', value: bytes(hash) }] });
      await wt.ready;
      const aes = await crypto.subtle.importKey('raw', bytes(key), 'AES-GCM', false, ['encrypt']);
      const iv = crypto.getRandomValues(new Uint8Array(12));
      const sealed = new Uint8Array(await crypto.subtle.encrypt(
          { name: 'AES-GCM', iv, additionalData: new TextEncoder().encode(address) }, aes,
          new TextEncoder().encode('open')));
      const proof = new Uint8Array(12 + sealed.length);
      proof.set(iv);
      proof.set(sealed, 12);
      out.hello = await readAll(await ask(wt, `HELLO o:${b64url(proof)}\n`));

      const watch = await ask(wt, `KV.WATCH t/notes/ s:${token}\n`);
      let seen = '';
      let told = false;
      while (!seen.includes('"key":"t/notes/a"')) {
        const { value, done } = await watch.read();
        if (done) break;
        seen += new TextDecoder().decode(value);
        if (!told && seen.includes('\n')) {
          told = true;
          await window.tell('watching');
        }
      }
      out.watch = seen;
      wt.close({ closeCode: 0, reason: 'done' });
    };
    // A guard against a page that never hears back; it orders nothing.
    const guard = new Promise((_, reject) => setTimeout(() => reject(new Error('no answer within 60 s')), 60000));
    try {
      await Promise.race([visit(), guard]);
    } catch (e) {
      out.error = String(e);
    }
    return out;
  }, { port, hash, address, key, token });
  result.launched = true;
  console.log(JSON.stringify(result));
  await context.close();
  pageServer.close();
}

main().catch(e => { console.log(JSON.stringify({ launched: true, error: String(e) })); process.exit(0); });
