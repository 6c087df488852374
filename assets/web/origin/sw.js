// The service worker of one frame origin. At a daemon (AT_DAEMON, set by
// the line the daemon puts in front of this file) it asks /.tarnwick/here
// whether the daemon answers for this address, and then passes every
// request of the origin through unchanged but for the visitor's session,
// which the viewer hands it through boot.js. Paths under /.tarnwick/ are
// never touched.
"use strict";

let session = null;
let here = null; // the promise of the daemon's word

function asked() {
  if (here === null) {
    here = fetch("/.tarnwick/here", { cache: "no-store" })
      .then((r) => (r.ok ? r.json() : null))
      .then((j) => !(j && j.runs === false))
      .catch(() => true);
  }
  return here;
}

self.addEventListener("install", () => self.skipWaiting());
self.addEventListener("activate", (event) => event.waitUntil(self.clients.claim()));

self.addEventListener("message", (event) => {
  const data = event.data || {};
  if (data.type === "session") {
    session = typeof data.token === "string" && data.token !== "" ? data.token : null;
    if (event.ports && event.ports[0]) event.ports[0].postMessage({ type: "held" });
  }
});

function lapsed(url) {
  session = null;
  const back = url.pathname + url.search;
  return Response.redirect("/.tarnwick/boot.html?back=" + encodeURIComponent(back), 302);
}

async function through(request) {
  const url = new URL(request.url);
  if (!(await asked())) return fetch(request);
  const headers = new Headers(request.headers);
  if (session !== null) headers.set("x-tarnwick-session", session);
  const init = { method: request.method, headers, redirect: "manual", credentials: "omit" };
  if (request.method !== "GET" && request.method !== "HEAD") {
    init.body = await request.arrayBuffer();
  }
  const answer = await fetch(new Request(url, init));
  if (request.mode === "navigate" && (answer.status === 401 || answer.status === 403) && session !== null) {
    return lapsed(url);
  }
  return answer;
}

self.addEventListener("fetch", (event) => {
  const url = new URL(event.request.url);
  if (url.origin !== self.location.origin || url.pathname.startsWith("/.tarnwick/")) return;
  if (!self.AT_DAEMON) return;
  event.respondWith(through(event.request));
});
