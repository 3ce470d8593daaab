// What the browser tests share: their command line, the stack they run in
// (scripts/stack.sh in a run directory of their own, two gateway workers,
// stopped again whatever happens) and the system's chromium.
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const browserPath = '/usr/bin/chromium';

function expect(cond, what) {
  if (!cond) throw new Error(what);
}

// BUILD_DIR SOURCE_DIR ARTIFACT_DIR, as absolute paths.
function commandLine(program) {
  const [bin, src, artifacts] = process.argv.slice(2).map((p) => path.resolve(p));
  if (!bin || !src || !artifacts) {
    console.error(`usage: ${program} BUILD_DIR SOURCE_DIR ARTIFACT_DIR`);
    process.exit(2);
  }
  return { bin, src, artifacts };
}

// A fresh headless chromium (a persistent context is how playwright takes a
// fresh --user-data-dir).
function launch(profile, options = {}) {
  return chromium.launchPersistentContext(profile, {
    executablePath: browserPath,
    headless: true,
    timeout: 60000,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    ...options,
  });
}

// The editor's login that stack.sh wrote into stack.env.
function editorLogin(run) {
  const env = fs.readFileSync(path.join(run, 'stack.env'), 'utf8');
  const value = (name) => (new RegExp(`^${name}=(.*)$`, 'm').exec(env) || [])[1];
  const login = { username: value('EDITOR_USER'), password: value('EDITOR_PASSWORD') };
  expect(login.username && login.password, `no editor login in stack.env:\n${env}`);
  return login;
}

// Starts the stack, runs body(url, run, profile) and stops the stack; the run
// directory is kept when body failed. Sets the exit code on a failure.
async function withStack({ bin, src, artifacts }, body) {
  const stack = path.join(src, 'scripts', 'stack.sh');
  fs.mkdirSync(artifacts, { recursive: true });
  const run = fs.mkdtempSync(path.join(os.tmpdir(), 'zw-browser-'));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zw-chromium-'));
  let ok = false;
  try {
    expect(fs.existsSync(browserPath), `no browser at ${browserPath}`);
    // stack.sh bounds each of its waits itself; no limit on the whole start or stop.
    const out = execFileSync(stack, ['start', '--bin', bin, '--run', run, '--workers', '2'],
      { encoding: 'utf8' });
    const m = /URL=(\S+)/.exec(out);
    expect(m, `stack.sh printed no URL:\n${out}`);
    await body(m[1], run, profile);
    ok = true;
  } catch (e) {
    console.error(e && e.stack ? e.stack : e);
    process.exitCode = 1;
  } finally {
    try {
      execFileSync(stack, ['stop', '--run', run], { stdio: ['ignore', 'ignore', 'pipe'] });
    } catch (e) {
      // stack.sh fails when a process still runs after it has ended them all.
      console.error(`stack stop: ${e.message}\n${e.stderr || ''}`);
      process.exitCode = 1;
      ok = false;
    }
    fs.rmSync(profile, { recursive: true, force: true });
    if (ok) fs.rmSync(run, { recursive: true, force: true });
    else console.error(`run directory kept: ${run}`);
  }
}

module.exports = { commandLine, editorLogin, expect, launch, withStack };
