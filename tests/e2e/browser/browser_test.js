#!/usr/bin/env node
// Walks the demo transaction in a real headless browser with the keyboard
// only, as a person at a terminal would: nginx (with the deployment's server
// block), the gateway workers and the simulated session server are started by
// scripts/stack.sh in a run directory of its own and stopped again whatever
// happens. On every screen each field must sit on its screen column.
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

// Screen columns of the demo's fields in page order (row by row, left to
// right), as the screen formats of tests/t3zbuild/t3zfixtures.h place them.
const COLUMNS = {
  CUSTENT: [
    0, 33, 64, 74, // transaction id, title, user id, terminal id
    0, 17, // Customer no.
    0, 17, // Name
    0, 17, // City
    0, 17, // Postal code
    0, 17, // Credit limit
    0, // message line
  ],
  CUSTRES: [
    0, 33, 64, // transaction id, title, time
    0, 17, // Customer no.
    0, 17, // Name
    0, 10, // Order, Amount
    0, // separator
    0, 10, // order lines: one line and two copies
    0, 10,
    0, 10,
    0, // message line
  ],
};

// Left edge of every field of the screen (the first span or sized input of
// each cell that is not a blank run), relative to the screen's left edge, and
// the width of one character cell.
function measure(page) {
  return page.evaluate(() => {
    const form = document.forms[0];
    const probe = document.createElement('span');
    probe.style.whiteSpace = 'pre';
    probe.textContent = '0'.repeat(100);
    form.appendChild(probe);
    const ch = probe.getBoundingClientRect().width / 100;
    probe.remove();
    const rows = [...form.children].filter((e) => e.tagName === 'TABLE');
    const left = rows[0].getBoundingClientRect().left;
    const fields = [];
    for (const table of rows) {
      for (const cell of table.rows[0].cells) {
        const el = cell.querySelector('input[size], span');
        if (el) fields.push({ x: el.getBoundingClientRect().left - left, text: el.value || el.textContent });
      }
    }
    return { ch, fields };
  });
}

async function checkGrid(page, screen) {
  const { ch, fields } = await measure(page);
  const columns = COLUMNS[screen];
  const shown = fields.map((f, i) => `${columns[i]}:${f.x.toFixed(2)}:${f.text.trim()}`).join(' ');
  expect(ch > 4, `${screen}: character width ${ch}`);
  expect(fields.length === columns.length, `${screen}: ${fields.length} fields: ${shown}`);
  fields.forEach((f, i) => {
    expect(Math.abs(f.x - columns[i] * ch) <= 1,
      `${screen}: field ${i} "${f.text.trim()}" at x ${f.x}, column ${columns[i]} is ${columns[i] * ch}: ${shown}`);
  });
  // Fields of one screen column share one x.
  const byColumn = new Map();
  fields.forEach((f, i) => byColumn.set(columns[i], [...(byColumn.get(columns[i]) || []), f.x]));
  for (const [col, xs] of byColumn) {
    expect(Math.max(...xs) - Math.min(...xs) <= 1, `${screen}: column ${col} at x ${xs.join(', ')}`);
  }
}

// Presses a key that sends the form and waits for the next page; returns the
// posted body.
async function sendWith(page, key) {
  const [request] = await Promise.all([
    page.waitForRequest((r) => r.method() === 'POST'),
    page.waitForNavigation(),
    page.keyboard.press(key),
  ]);
  return new URLSearchParams(request.postData() || '');
}

async function focusedName(page) {
  return page.evaluate(() => document.activeElement && document.activeElement.name);
}

async function walk(url, profile) {
  // A persistent context is how playwright takes a fresh --user-data-dir.
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: browserPath,
    headless: true,
    timeout: 60000,
    viewport: { width: 1100, height: 900 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(30000);
    const served = [];
    page.on('response', (r) => served.push(`${r.status()} ${new URL(r.url()).pathname}`));

    // The application group's start page links to the transaction.
    await page.goto(`${url}demo/`);
    expect(await page.title() === 'zatweb demo', `start page: ${await page.title()}`);
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement.tagName) === 'A', 'Tab did not reach the link');
    await Promise.all([page.waitForNavigation(), page.keyboard.press('Enter')]);

    // The data-entry screen: the cursor stands in the field the host named.
    let html = await page.content();
    expect(html.includes('CUSTOMER ENTRY'), `entry screen:\n${html.slice(0, 1500)}`);
    expect(await page.locator('.ZW_KEYS input[value="F12"]').count() === 1, 'no key bar');
    await checkGrid(page, 'CUSTENT');
    expect(await focusedName(page) === 'field_008', `cursor in ${await focusedName(page)}`);
    await page.keyboard.press('Shift+Tab');
    expect(await focusedName(page) === 'field_006', `Shift+Tab went to ${await focusedName(page)}`);
    await page.keyboard.type('123');
    await page.keyboard.press('Tab'); // a field reached by Tab is selected: typing replaces it
    await page.keyboard.type('JONES');
    await page.keyboard.press('Tab');
    await page.keyboard.type('Paris');
    await page.screenshot({ path: path.join(artifacts, 'entry-screen.png'), fullPage: true });
    let posted = await sendWith(page, 'Enter');
    expect(posted.get('field_006') === '123' && posted.get('field_008') === 'JONES' &&
           posted.get('field_010') === 'PARIS' && posted.get('McsStatus') === ' ', // an upper-case field
    `Enter posted ${posted}`);

    // The details screen: protected fields are display text, out of the Tab
    // order; the host's message is shown.
    html = await page.content();
    expect(html.includes('CUSTOMER DETAILS'), `second screen:\n${html.slice(0, 1500)}`);
    await checkGrid(page, 'CUSTRES');
    const error = page.locator('.ERROR');
    expect((await error.innerText()).trim() === 'Customer not found', 'message line text');
    expect(await error.isVisible(), 'message line hidden');
    const readOnly = await page.evaluate(() => [...document.querySelectorAll('input.DATA_READONLY')]
      .map((i) => i.readOnly && i.tabIndex < 0));
    expect(readOnly.length > 0 && readOnly.every((r) => r), `read-only fields: ${readOnly}`);
    for (let i = 0; i < 3; i++) {
      await page.keyboard.press('Tab');
      const cls = await page.evaluate(() => document.activeElement.className);
      expect(!cls.includes('DATA_READONLY'), 'Tab reached a protected field');
    }
    await page.screenshot({ path: path.join(artifacts, 'details-screen.png'), fullPage: true });
    posted = await sendWith(page, 'F3');
    expect(posted.get('McsStatus') === '3', `F3 posted ${posted}`);

    // The program ended: the end page with the program's last words.
    expect(await page.title() === 'Transaction ended', `end page: ${await page.title()}`);
    html = await page.content();
    expect(html.includes('DEMO DONE'), `end page text:\n${html.slice(0, 1500)}`);

    // The style sheet came from nginx; the icon is answered there too.
    expect(served.includes('200 /static/zatweb.css'), `served: ${served.join(', ')}`);
    const icon = await page.request.get(`${url}favicon.ico`);
    expect([200, 204].includes(icon.status()), `favicon: ${icon.status()}`);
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
    // No request of the walk reached the gateway as a transaction but the demo's.
    const log = fs.readFileSync(path.join(run, 'logs', 'zatweb.log'), 'latin1');
    expect(!/favicon|zatweb\.css/.test(log), 'the gateway saw a static request');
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
