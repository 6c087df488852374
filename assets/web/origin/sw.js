// The service worker of one frame origin, a module worker. At a daemon
// (AT_DAEMON, set by the line the daemon puts in front of this file) it
// asks /.tarnwick/here whether the daemon answers for this address. When it
// does, every request of the origin passes through unchanged but for the
// visitor's session, which the viewer hands it through boot.js. When it
// does not (a seat this computer does not run), the worker dials the door
// with what the viewer handed it (the way, the certificate hash, the link's
// proof, the frame) and answers the origin's requests from that door, the
// chassis paths from chassis.js as the daemon would. Either way a 401 or
// 403 on a navigation that carried a session is a lapsed session: the token
// is let go and the page goes to boot.html with `back` naming the path.
// Paths under /.tarnwick/ are never touched.
"use strict";

import { Door, DoorError, streamWay } from "/.tarnwick/door.js";
import { dialDoor, refused } from "/.tarnwick/hail.js";
import { chassisAnswer, policyHeaders, portOf } from "/.tarnwick/chassis.js";

let session = null;
// What the viewer handed for a door this daemon does not keep:
// {address, dial, hash, proof, frame}.
let handed = null;
let door = null; // the promise of the dialled Door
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

function wayOf(data) {
  const text = (v) => (typeof v === "string" && v !== "" ? v : null);
  const way = { address: text(data.address), dial: text(data.dial), hash: text(data.hash), proof: text(data.proof),
                frame: text(data.frame) };
  return way.address && way.dial && way.hash && way.dial.startsWith("https://") ? way : null;
}

self.addEventListener("message", (event) => {
  const data = event.data || {};
  if (data.type === "session") {
    session = typeof data.token === "string" && data.token !== "" ? data.token : null;
    const way = wayOf(data);
    if (JSON.stringify(way) !== JSON.stringify(handed)) {
      if (door) door.then((d) => d.close(), () => {});
      door = null;
      handed = way;
    }
    if (event.ports && event.ports[0]) event.ports[0].postMessage({ type: "held" });
  }
});

// What the daemon puts on every answer at a frame origin; an answer made
// here without them is refused as a frame of the viewer.
const k_isolation = [
  ["cross-origin-embedder-policy", "credentialless"],
  ["cross-origin-resource-policy", "cross-origin"],
];

function lapsed(url) {
  session = null;
  const back = url.pathname + url.search;
  const headers = new Headers(k_isolation);
  headers.set("location", "/.tarnwick/boot.html?back=" + encodeURIComponent(back));
  return new Response(null, { status: 302, headers });
}

function dialled() {
  if (door === null) {
    const way = handed;
    door = (async () => {
      const wt = await dialDoor(way.dial, way.hash);
      if (refused(wt)) throw new DoorError(wt.error);
      const d = new Door(streamWay(wt), { address: way.address, door: way.hash });
      if (way.proof) await d.prove(way.proof);
      return d;
    })();
    door.catch(() => {
      door = null;
    });
  }
  return door;
}

function policy() {
  return { port: portOf(self.location.host) };
}

async function wayIn(request, words) {
  if (request.mode === "navigate") {
    const page = await fetch("/.tarnwick/404.html", { cache: "no-cache" }).catch(() => null);
    if (page && page.ok) return new Response(await page.arrayBuffer(), { status: 404, headers: page.headers });
  }
  return new Response(words, { status: 502, headers: [...k_isolation, ["content-type", "text/plain; charset=utf-8"]] });
}

// One request of the origin, asked of the door over the handed way: the
// door path is the session's /frames/<id>/… (or the path itself at a
// space's own origin), the session token rides as s:.
async function fromDoor(request, url) {
  const path = url.pathname + url.search;
  if (request.method === "GET") {
    const made = await chassisAnswer(path, policy());
    if (made) return new Response(made.body, { status: made.status, headers: [...k_isolation, ...made.headers] });
  }
  if (handed === null) return wayIn(request, "this origin's door was not handed to it");
  const verb = request.method === "HEAD" ? "GET" : request.method;
  if (!["GET", "POST", "PUT", "DELETE", "PATCH"].includes(verb)) {
    return new Response("method not allowed", { status: 405 });
  }
  const body = verb === "GET" ? undefined : new Uint8Array(await request.arrayBuffer());
  let reply;
  try {
    const d = await dialled();
    d.token = session;
    const target = handed.frame ? `/frames/${handed.frame}${path}` : path;
    reply = await d.ask(verb, [target], { body, f: handed.frame || undefined });
  } catch (error) {
    return wayIn(request, String(error && error.message ? error.message : error));
  }
  const headers = new Headers([...k_isolation, ...policyHeaders(policy())]);
  if (reply.type) headers.set("content-type", reply.type);
  const status = reply.status >= 200 && reply.status <= 599 ? reply.status : 500;
  const empty = request.method === "HEAD" || [204, 205, 304].includes(status);
  return new Response(empty ? null : reply.body, { status, headers });
}

async function through(request) {
  const url = new URL(request.url);
  const runs = await asked();
  let answer;
  if (runs) {
    const headers = new Headers(request.headers);
    if (session !== null) headers.set("x-tarnwick-session", session);
    const init = { method: request.method, headers, redirect: "manual", credentials: "omit" };
    if (request.method !== "GET" && request.method !== "HEAD") {
      init.body = await request.arrayBuffer();
    }
    answer = await fetch(new Request(url, init));
  } else {
    answer = await fromDoor(request, url);
  }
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
