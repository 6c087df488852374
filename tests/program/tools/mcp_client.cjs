// Drives `tarnwick mcp` with the protocol's own client library: the server
// is started with the command, args and env of the JSON given, then each
// line of standard input is one JSON command and each gets one JSON line
// on standard output. Usage: node mcp_client.cjs <sdk folder> <server JSON>
"use strict";
const [sdk, server] = process.argv.slice(2);
const { Client } = require(`${sdk}/dist/cjs/client/index.js`);
const { StdioClientTransport } = require(`${sdk}/dist/cjs/client/stdio.js`);
const { LATEST_PROTOCOL_VERSION } = require(`${sdk}/dist/cjs/types.js`);
const readline = require("readline");

const say = (value) => process.stdout.write(JSON.stringify(value) + "\n");

async function main() {
  const { command, args, env } = JSON.parse(server);
  const transport = new StdioClientTransport({ command, args, env, stderr: "pipe" });
  const client = new Client({ name: "tarnwick-test", version: "1.0.0" });
  await client.connect(transport);
  say({
    connected: true,
    asked: LATEST_PROTOCOL_VERSION,
    server: client.getServerVersion(),
    capabilities: client.getServerCapabilities(),
    instructions: client.getInstructions(),
  });
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    const ask = JSON.parse(line);
    try {
      let result;
      if (ask.op === "listTools") result = await client.listTools();
      else if (ask.op === "listResources") result = await client.listResources();
      else if (ask.op === "readResource") result = await client.readResource({ uri: ask.uri });
      else if (ask.op === "listPrompts") result = await client.listPrompts();
      else if (ask.op === "getPrompt") result = await client.getPrompt({ name: ask.name });
      else if (ask.op === "ping") result = await client.ping();
      else if (ask.op === "call") result = await client.callTool({ name: ask.name, arguments: ask.arguments ?? {} });
      else if (ask.op === "time") {
        // Milliseconds of each call, and of the owner-API requests it
        // makes (made by this process with its own client), interleaved.
        const ours = [];
        const bare = [];
        const headers = { authorization: `Bearer ${ask.token}` };
        for (let i = 0; i < ask.runs; ++i) {
          let t = process.hrtime.bigint();
          await client.callTool({ name: ask.name, arguments: ask.arguments ?? {} });
          ours.push(Number(process.hrtime.bigint() - t) / 1e6);
          t = process.hrtime.bigint();
          for (const path of ask.paths) await (await fetch(`${ask.base}/owner/api/${path}`, { headers })).text();
          bare.push(Number(process.hrtime.bigint() - t) / 1e6);
        }
        result = { ours, bare };
      } else if (ask.op === "close") {
        await client.close();
        say({ closed: true });
        process.exit(0);
      } else throw new Error(`no op ${ask.op}`);
      say({ result });
    } catch (error) {
      say({ error: String(error && error.message ? error.message : error) });
    }
  }
  await client.close();
}

main().catch((error) => {
  say({ failed: String(error && error.stack ? error.stack : error) });
  process.exit(1);
});
