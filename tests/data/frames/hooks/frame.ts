// A server half that says when its instances come and go, counts the
// requests its worker has served (a new worker counts from one again) and
// can hang on a request.
const version = "v1";
let served = 0;

export default {
  start(ctx) {
    ctx.log("on " + ctx.frame);
  },
  stop(ctx) {
    ctx.log("off " + ctx.frame);
  },
  async fetch(request, ctx) {
    if (new URL(request.url).pathname === "/hang") {
      ctx.log("hanging");
      return new Promise(() => {});
    }
    served += 1;
    return new Response(version + " " + served);
  },
};
