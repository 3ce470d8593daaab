#!/usr/bin/env node
// Walks the demo transaction in a real headless browser: nginx, the gateway
// workers and the simulated session server are started by scripts/stack.sh in
// a run directory of its own and stopped again whatever happens.
//
//   node browser_test.js BUILD_DIR SOURCE_DIR ARTIFACT_DIR
//
// The browser is the system's chromium; nothing is downloaded.
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const [bin, src, artifacts] = process.argv.slice(2).map((p) => path.resolve(p));
if (!bin || !src || !artifacts) {
  console.error('usage: browser_test.js BUILD_DIR SOURCE_DIR ARTIFACT_DIR');
  process.exit(2);
}
const stack = path.join(src, 'scripts', 'stack.sh');
const browserPath = '/usr/bin/chromium';

function expect(cond, what) {
  if (!cond) throw new Error(what);
}

// Screen pages have no submit button (several text fields, so Enter does not
// submit either): the page's own transmit script sends the form, as the
// function keys of the screen do.
async function submit(page) {
  await Promise.all([
    page.waitForNavigation(),
    page.evaluate(() => {
      const form = document.forms[0];
      DoXMIT(form, Number(form.McsCount.value), 0); // eslint-disable-line no-undef
    }),
  ]);
}

async function walk(url, profile) {
  // A persistent context is how playwright takes a fresh --user-data-dir.
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: browserPath,
    headless: true,
    timeout: 60000,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(30000);

    // The application group's start page links to the transaction.
    await page.goto(`${url}demo/`);
    expect(await page.title() === 'zatweb demo', `start page: ${await page.title()}`);
    await page.click('text=Start the DEMO transaction');

    // The data-entry screen: fill both input fields and submit.
    await page.waitForSelector('form');
    let html = await page.content();
    expect(html.includes('CUSTOMER ENTRY'), `entry screen:\n${html.slice(0, 1500)}`);
    await page.fill('input[name="field_006"]', '123');
    await page.fill('input[name="field_008"]', 'JONES');
    await page.screenshot({ path: path.join(artifacts, 'entry-screen.png'), fullPage: true });
    await submit(page);

    // The next screen carries the host's error text.
    html = await page.content();
    expect(html.includes('Customer not found'), `second screen:\n${html.slice(0, 1500)}`);
    await page.screenshot({ path: path.join(artifacts, 'details-screen.png'), fullPage: true });
    await submit(page);

    // The program ended: the end page with the program's last words.
    expect(await page.title() === 'Transaction ended', `end page: ${await page.title()}`);
    html = await page.content();
    expect(html.includes('DEMO DONE'), `end page text:\n${html.slice(0, 1500)}`);
  } finally {
    await browser.close();
  }
}

async function main() {
  fs.mkdirSync(artifacts, { recursive: true });
  expect(fs.existsSync(browserPath), `no browser at ${browserPath}`);
  const run = fs.mkdtempSync(path.join(os.tmpdir(), 'zw-browser-'));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zw-chromium-'));
  let ok = false;
  try {
    const out = execFileSync(stack, ['start', '--bin', bin, '--run', run, '--workers', '2'],
      { encoding: 'utf8', timeout: 60000 });
    const m = /URL=(\S+)/.exec(out);
    expect(m, `stack.sh printed no URL:\n${out}`);
    await walk(m[1], profile);
    ok = true;
    console.log(`ok: screenshots in ${artifacts}`);
  } finally {
    try {
      execFileSync(stack, ['stop', '--run', run], { stdio: 'ignore', timeout: 60000 });
    } catch (e) {
      console.error(`stack stop: ${e.message}`);
    }
    fs.rmSync(profile, { recursive: true, force: true });
    if (ok) fs.rmSync(run, { recursive: true, force: true });
    else console.error(`run directory kept: ${run}`);
  }
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exitCode = 1;
});
