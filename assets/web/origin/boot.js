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
    const registration = await navigator.serviceWorker.register("/.tarnwick/sw.js", { scope: "/" });
    await navigator.serviceWorker.ready;
    return registration.active || registration.waiting || registration.installing;
  }

  function hand(worker, token) {
    return new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => resolve();
      worker.postMessage({ type: "session", token }, [channel.port2]);
    });
  }

  const working = "serviceWorker" in navigator ? ready() : Promise.reject(new Error("no service worker"));

  window.addEventListener("message", async (event) => {
    const data = event.data || {};
    if (data.type !== "session") return;
    try {
      const worker = await working;
      await hand(worker, data.token);
      say({ type: "seated", back });
      if (back && window.parent === window) location.replace(back);
    } catch (error) {
      say({ type: "failed", error: String(error) });
    }
  });

  working.then(
    () => say({ type: "booted", viewerRoot }),
    (error) => say({ type: "failed", error: String(error) }),
  );
  window.tarnwickBoot = { viewerRoot, working };
})();
