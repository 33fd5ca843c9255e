// The real vantrel binary on a fresh database in a temporary folder and a free loopback port;
// stopped by its PID.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// `tokens`: [name, role] pairs made with the command line before the start; their tokens are
// in the answer's `tokens` by name.
export async function startServer(binary, { tokens: wanted = [] } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'vantrel-browser-'));
  const port = await freePort();
  const tokens = {};
  for (const [name, role] of wanted) {
    tokens[name] = execFileSync(binary, ['token', 'create', name, '--role', role], {
      env: { ...process.env, DB_PATH: join(dir, 'vantrel.db') },
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'ignore'],
    }).trim();
  }
  const child = spawn(binary, [], {
    cwd: dir,
    env: { ...process.env, HOST: '127.0.0.1', PORT: String(port), DB_PATH: join(dir, 'vantrel.db') },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 200; i++) {
    if (child.exitCode != null) throw new Error(`vantrel exited (${child.exitCode}): ${stderr}`);
    try {
      const res = await fetch(`${base}/api/v1/health`);
      if (res.ok) break;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    base,
    dir,
    tokens,
    async stop() {
      if (child.exitCode == null) {
        const exited = new Promise((r) => child.once('exit', r));
        process.kill(child.pid, 'SIGTERM');
        await exited;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A JSON request to the API; throws on an unexpected status.
export async function api(base, method, path, body, expect = [200, 201]) {
  const res = await fetch(base + path, {
    method,
    headers: body == null ? {} : { 'Content-Type': 'application/json' },
    body: body == null ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!expect.includes(res.status)) throw new Error(`${method} ${path}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}
