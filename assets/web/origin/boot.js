// The way in at a frame origin: registers the origin's service worker at
// /.tarnwick/sw.js for the whole origin, and hands it the session the
// viewer gives this page by a message. Seated, a viewer embeds boot.html
// (with `back` naming the path to return to after a lapsed session, or
// unseen with `again` when its session changed); porter, the address's own
// host embeds it unseen as its line to the worker.
"use strict";

(function () {
  const meta = document.querySelector('meta[name="tarnwick-viewer-root"]');
  const viewerRoot = meta ? meta.getAttribute("content") : "/v/";
  const params = new URLSearchParams(location.search);
  const back = params.get("back");

  function say(message) {
    if (window.parent !== window) window.parent.postMessage(message, "*");
  }

  async function ready() {
    // A module worker: it imports door.js, hail.js and chassis.js.
    const registration = await navigator.serviceWorker.register("/.tarnwick/sw.js", { scope: "/", type: "module" });
    await navigator.serviceWorker.ready;
    return registration.active || registration.waiting || registration.installing;
  }

  // The session, and for a seat this daemon does not run the door's way
  // (address, dial, hash, proof, frame), passed on as the viewer gave them.
  function hand(worker, data) {
    const text = (v) => (typeof v === "string" ? v : "");
    const message = { type: "session", token: text(data.token) };
    for (const name of ["address", "dial", "hash", "proof", "frame"]) message[name] = text(data[name]);
    return new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => resolve();
      worker.postMessage(message, [channel.port2]);
    });
  }

  const working = "serviceWorker" in navigator ? ready() : Promise.reject(new Error("no service worker"));

  // A session decides where the worker dials and whose token it carries,
  // so only the viewer that embeds this page, or the origin's own host page,
  // may hand one; any other window (another seat's frame among them) is
  // ignored.
  const roomOrigins = new Set();
  try {
    const root = new URL(viewerRoot, location.href);
    roomOrigins.add(root.origin);
    roomOrigins.add(`${root.protocol}//localhost${root.port ? ":" + root.port : ""}`);
  } catch (_) {}
  function trusted(event) {
    if (event.source !== window.parent && event.source !== window) return false;
    return event.origin === location.origin || roomOrigins.has(event.origin);
  }

  window.addEventListener("message", async (event) => {
    const data = event.data || {};
    if (data.type !== "session" || !trusted(event)) return;
    try {
      const worker = await working;
      await hand(worker, data);
      say({ type: "seated", back });
      if (back && window.parent === window) location.replace(back);
    } catch (error) {
      say({ type: "failed", error: String(error) });
    }
  });

  working.then(
    () => say({ type: "booted", viewerRoot, back }),
    (error) => say({ type: "failed", error: String(error) }),
  );
  window.tarnwickBoot = { viewerRoot, working };
})();
