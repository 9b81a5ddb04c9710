// A demo camera for the browser suite: a fresh root laid out from the build
// being tested, the framework (web server and service) on a free loopback
// port, an administrator, an operator and a viewer account, and a headless
// Chromium from the distribution driven by playwright-core.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const SOURCE = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const BUILD = path.resolve(process.env.VIRU_BUILD_DIR || path.join(SOURCE, 'build/test'));
export const SHOTS = path.join(BUILD, 'screenshots');
export const ACCOUNTS = {
  admin: { username: 'boss', password: 'Boss-pass.1' },
  operator: { username: 'clerk', password: 'Clerk-pass.1' },
  viewer: { username: 'guest', password: 'Guest-pass.1' },
};

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
    s.on('error', reject);
  });
}

export class Camera {
  // options.historyHole: seed the rings with days of history before today
  // that miss one hour (see seedHistory).
  async start(options = {}) {
    this.dir = fs.mkdtempSync(path.join(BUILD, 'browser-'));
    this.root = path.join(this.dir, 'root');
    execFileSync(path.join(SOURCE, 'platform/layout.sh'), [this.root, BUILD], { stdio: 'inherit' });
    for (const [name, sgrp] of [['clerk', 'viewer:operator'], ['guest', 'viewer']]) {
      const out = execFileSync(path.join(this.root, 'usr/html/orvo-cgi/pwdgrp.cgi'), [], {
        env: { ...process.env, VIRU_ROOT: this.root, QUERY_STRING: `action=add&user=${name}&pwd=${ACCOUNTS[name === 'clerk' ? 'operator' : 'viewer'].password}&grp=users&sgrp=${sgrp}&comment=` },
      }).toString();
      if (!out.includes('Created')) throw new Error(`account ${name}: ${out}`);
    }
    if (options.historyHole) this.seedHistory(options.historyHole);
    this.port = await freePort();
    this.base = `http://127.0.0.1:${this.port}/local/viru/`;
    const log = fs.openSync(path.join(this.dir, 'framework.log'), 'w');
    // The scene starts at a fixed point, 980 simulated seconds in, where all
    // three queues hold people for minutes. Left to the wall clock, one start
    // in twenty left the first queue empty for over two minutes after a
    // restart, and a trigger test waited in vain.
    this.framework = spawn(path.join(SOURCE, 'platform/framework/supervise.sh'), [this.root, '--first-admin'], {
      env: { ...process.env, VIRU_HTTP_PORT: String(this.port), VIRU_CAPTURE: 'synthetic:warmup=980', VIRU_ADMIN_USER: 'boss', VIRU_ADMIN_PASSWORD: ACCOUNTS.admin.password },
      stdio: ['ignore', log, log], detached: true,
    });
    await this.waitForService(60000);
    fs.mkdirSync(SHOTS, { recursive: true });
  }

  // The stored rings of a camera that ran from four days ago to one day ago
  // and was stopped for the hour after `hole` (epoch seconds of a whole UTC
  // hour, so a whole hour of the camera's zone too): people (a record a
  // minute, one person in each region) and heat minutes (a record a quarter,
  // fifteen quiet minutes), written as the flash copies the service starts from.
  seedHistory(hole) {
    const local = path.join(this.root, 'usr/local/packages/viru/localdata');
    fs.mkdirSync(local, { recursive: true });
    const now = Math.floor(Date.now() / 1000);
    const ring = (file, samptime, samples, words, values) => {
      const buf = Buffer.alloc(samples * words * 4 + 4);
      for (let t = Math.floor((now - 4 * 86400) / samptime) * samptime; t <= now - 86400; t += samptime) {
        if (t > hole && t <= hole + 3600) continue;
        const at = ((t / samptime) % samples) * words * 4;
        buf.writeUInt32LE(t, at);
        values.forEach((v, i) => buf.writeUInt32LE(v, at + 8 + 4 * i));
      }
      fs.writeFileSync(path.join(local, file), buf);
    };
    ring('hvalpeople.buf', 60, 133920, 5, [1, 1, 1]);
    ring('hvalmin.buf', 900, 8928, 11, [0, 0, 15, 0, 0, 15, 0, 0, 15]);
  }

  async api(name, level = 'api.cgi', account = ACCOUNTS.admin) {
    const auth = Buffer.from(`${account.username}:${account.password}`).toString('base64');
    const resp = await fetch(`${this.base}${level}?${name}`, { headers: { Authorization: `Basic ${auth}` } });
    return { status: resp.status, text: await resp.text() };
  }

  async waitForService(ms) {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      try {
        const r = await this.api('status.json');
        if (r.status === 200 && r.text.includes('enabled')) return;
      } catch (e) { /* not up yet */ }
      await new Promise((r) => setTimeout(r, 300));
    }
    throw new Error(`the demo camera did not start; see ${this.dir}/framework.log`);
  }

  // One fresh browser profile per account, as a person logging in would have.
  async browser(account) {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vistrel-chromium-'));
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: process.env.VIRU_CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
      httpCredentials: account, viewport: { width: 1360, height: 900 }, acceptDownloads: true,
    });
    context.profileDir = profile;
    const close = context.close.bind(context);
    context.close = async () => { await close(); fs.rmSync(profile, { recursive: true, force: true }); };
    return context;
  }

  async stop() {
    if (this.framework && this.framework.exitCode === null) {
      const done = new Promise((r) => this.framework.once('exit', r));
      this.framework.kill('SIGTERM');
      await Promise.race([done, new Promise((r) => setTimeout(r, 15000))]);
    }
    if (this.dir && !process.env.VIRU_KEEP_ROOT) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
