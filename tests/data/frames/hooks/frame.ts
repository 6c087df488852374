// A server half that says when its instances come and go, counts the
// requests its worker has served (a new worker counts from one again) and
// can hang on a request; echoes a request with a status and type of its
// own, fails on "/throw", pushes on "/push", and gives a card for any page but "/none".
const version = "v1";
let served = 0;

export default {
  start(ctx) {
    ctx.log("on " + ctx.frame);
  },
  stop(ctx) {
    ctx.log("off " + ctx.frame);
  },
  card(path) {
    return path === "/none" ? null : { title: "card of " + path };
  },
  async fetch(request, ctx) {
    const path = new URL(request.url).pathname;
    if (path === "/echo") {
      const body = await request.text();
      return new Response(request.method + " " + ctx.frame + " " + JSON.stringify(request.peer) + " " + body, {
        status: 201,
        headers: { "content-type": "text/x-echo" },
      });
    }
    if (path === "/throw") throw new Error("the frame broke");
    if (path === "/push") {
      ctx.push("from " + ctx.frame);
      return new Response("pushed");
    }
    if (path === "/hang") {
      ctx.log("hanging");
      return new Promise(() => {});
    }
    served += 1;
    return new Response(version + " " + served);
  },
};
