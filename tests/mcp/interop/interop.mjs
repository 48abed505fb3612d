// Drives an MCP server with the reference TypeScript client: initialize, list the tools and
// call one, then print what came back as one JSON object on standard output.
//
//   node interop.mjs [--modules DIR] --url URL [--token TOKEN] [--call NAME] [--args JSON]
//   node interop.mjs [--modules DIR] [--call NAME] [--args JSON] -- COMMAND [ARG...]
//
// DIR holds node_modules with the pinned SDK (default: $QUORVEL_NODE_MODULES, else
// $HOME/.cache/quorvel-test-node). Failures print {"error": "..."} and exit with status 1.
import { join } from 'node:path';
import { homedir } from 'node:os';
import { pathToFileURL } from 'node:url';

function parseArgs(argv) {
  const opts = { args: {}, command: [] };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--') {
      opts.command = argv.slice(i + 1);
      break;
    }
    const value = argv[++i];
    if (value === undefined) throw new Error(`missing value after ${a}`);
    if (a === '--modules') opts.modules = value;
    else if (a === '--url') opts.url = value;
    else if (a === '--token') opts.token = value;
    else if (a === '--call') opts.call = value;
    else if (a === '--args') opts.args = JSON.parse(value);
    else throw new Error(`unknown option ${a}`);
  }
  if (!opts.url && opts.command.length === 0) throw new Error('give --url or -- COMMAND');
  return opts;
}

async function sdk(modules, file) {
  const path = join(modules, 'node_modules', '@modelcontextprotocol', 'sdk', 'dist', 'esm', file);
  return import(pathToFileURL(path).href);
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const modules =
    opts.modules || process.env.QUORVEL_NODE_MODULES || join(homedir(), '.cache', 'quorvel-test-node');
  const { Client } = await sdk(modules, 'client/index.js');

  let transport;
  if (opts.url) {
    const { StreamableHTTPClientTransport } = await sdk(modules, 'client/streamableHttp.js');
    const headers = opts.token ? { Authorization: `Bearer ${opts.token}` } : {};
    transport = new StreamableHTTPClientTransport(new URL(opts.url), { requestInit: { headers } });
  } else {
    const { StdioClientTransport } = await sdk(modules, 'client/stdio.js');
    transport = new StdioClientTransport({
      command: opts.command[0],
      args: opts.command.slice(1),
      env: process.env,
      stderr: 'inherit',
    });
  }

  const client = new Client({ name: 'quorvel-interop', version: '1.0.0' });
  await client.connect(transport);
  const out = {
    serverInfo: client.getServerVersion(),
    capabilities: client.getServerCapabilities(),
    protocolVersion: transport.protocolVersion ?? null,
    sessionId: transport.sessionId ?? null,
  };
  out.ping = await client.ping();
  out.tools = (await client.listTools()).tools;
  if (opts.call) out.call = await client.callTool({ name: opts.call, arguments: opts.args });
  if (opts.url) await transport.terminateSession();
  await client.close();
  process.stdout.write(JSON.stringify(out) + '\n');
}

main().catch((err) => {
  process.stdout.write(JSON.stringify({ error: String(err && err.message ? err.message : err) }) + '\n');
  process.exit(1);
});
