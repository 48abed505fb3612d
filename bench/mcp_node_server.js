// The comparison for bench/mcp.sh: a minimal Node.js HTTP server that answers every request
// with the same body (the MCP server's tools/list answer), on keep-alive connections.
//   node mcp_node_server.js PORT BODY_FILE
const http = require('http');
const fs = require('fs');

const body = fs.readFileSync(process.argv[3]);
http
  .createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': body.length });
      res.end(body);
    });
  })
  .listen(Number(process.argv[2]), '127.0.0.1');
