#!/usr/bin/env node
// Walks the demo transaction in a real headless browser with the keyboard
// only, as a person at a terminal would: nginx (with the deployment's server
// block), the gateway workers and the simulated session server are started by
// scripts/stack.sh in a run directory of its own and stopped again whatever
// happens. On every screen each field must sit on its screen column. Every
// page says its character set, and the host's ISO-8859-1 bytes are shown as
// they are and reach the host unchanged with the screen input.
//
//   node browser_test.js BUILD_DIR SOURCE_DIR ARTIFACT_DIR
//
// The browser is the system's chromium; nothing is downloaded.
'use strict';
const fs = require('fs');
const path = require('path');
const { commandLine, expect, launch, withStack } = require('./stack_support');

const args = commandLine('browser_test.js');
const { artifacts } = args;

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
// posted body (as sent, and decoded) and the new page's response.
async function sendWith(page, key) {
  const [request, response] = await Promise.all([
    page.waitForRequest((r) => r.method() === 'POST'),
    page.waitForNavigation(),
    page.keyboard.press(key),
  ]);
  const body = request.postData() || '';
  return { body, posted: new URLSearchParams(body), response };
}

async function focusedName(page) {
  return page.evaluate(() => document.activeElement && document.activeElement.name);
}

// The page a navigation brought says ISO-8859-1, which the browser reads as
// windows-1252 (every byte a character), on every load.
async function checkCharset(page, response, what) {
  const type = response && response.headers()['content-type'];
  expect(type === 'text/html; charset=ISO-8859-1', `${what}: Content-Type ${type}`);
  const set = await page.evaluate(() => document.characterSet);
  expect(set === 'windows-1252', `${what}: the browser read it as ${set}`);
}

// The entry screen of the LATIN1 scenario shows the host's name "José Müller"
// (ISO-8859-1 bytes); Enter posts it in the same bytes, and the host gets
// them back unchanged in its screen data.
async function hostBytesComeBack(page, url, run) {
  const response = await page.goto(`${url}zatweb?pib.transaction=LATIN1`);
  await checkCharset(page, response, 'LATIN1 entry screen');
  const name = await page.locator('input[name="field_008"]').inputValue();
  expect(name.trim() === 'Jos\u00e9 M\u00fcller', `the host's name shows as "${name}"`);
  const { body } = await sendWith(page, 'Enter');
  expect(/(^|&)field_008=(\+|%20)*Jos%E9(\+|%20)M%FCller(&|\+|%20|$)/.test(body), `posted ${body}`);
  expect((await page.content()).includes('LATIN1 DONE'), 'no end page after the LATIN1 screen');
  // The screen input (MCSO) holds the bytes as the host sent them.
  const record = fs.readFileSync(path.join(run, 'logs', 'zatsim.log'), 'latin1');
  const inputs = [...record.matchAll(/recv \d+ MCSO[^|]*\| ([0-9a-f]+)/g)].map((m) => m[1]);
  const sent = Buffer.from('Jos\u00e9 M\u00fcller', 'latin1').toString('hex');
  expect(inputs.some((hex) => hex.includes(sent)), `no screen input holds ${sent}:\n${inputs.join('\n')}`);
}

async function walk(url, profile, run) {
  const browser = await launch(profile, { viewport: { width: 1100, height: 900 } });
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(60000);
    const served = [];
    page.on('response', (r) => served.push(`${r.status()} ${new URL(r.url()).pathname}`));

    // The application group's start page links to the transaction.
    let response = await page.goto(`${url}demo/`);
    await checkCharset(page, response, 'start page');
    expect(await page.title() === 'zatweb demo', `start page: ${await page.title()}`);
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement.tagName) === 'A', 'Tab did not reach the link');
    [response] = await Promise.all([page.waitForNavigation(), page.keyboard.press('Enter')]);
    await checkCharset(page, response, 'entry screen');

    // The data-entry screen: the cursor stands in the field the host named.
    let html = await page.content();
    expect(html.includes('CUSTOMER ENTRY'), `entry screen:\n${html.slice(0, 1500)}`);
    expect(await page.locator('.ZW_KEYS button', { hasText: /^F12$/ }).count() === 1, 'no key bar');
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
    let sent = await sendWith(page, 'Enter');
    let posted = sent.posted;
    expect(posted.get('field_006') === '123' && posted.get('field_008') === 'JONES' &&
           posted.get('field_010') === 'PARIS' && posted.get('McsStatus') === ' ', // an upper-case field
    `Enter posted ${posted}`);

    // The details screen: protected fields are display text, out of the Tab
    // order; the host's message is shown.
    await checkCharset(page, sent.response, 'details screen');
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
    sent = await sendWith(page, 'F3');
    posted = sent.posted;
    expect(posted.get('McsStatus') === '3', `F3 posted ${posted}`);

    // The program ended: the end page with the program's last words.
    await checkCharset(page, sent.response, 'end page');
    expect(await page.title() === 'Transaction ended', `end page: ${await page.title()}`);
    html = await page.content();
    expect(html.includes('DEMO DONE'), `end page text:\n${html.slice(0, 1500)}`);

    // The built-in error page (a session id that names no session).
    const stale = await page.request.get(`${url}zatweb?sid=0123456789abcdef0123456789abcdef&pib.transaction=DEMO`);
    expect(stale.status() === 404, `stale session: ${stale.status()}`);
    expect(stale.headers()['content-type'] === 'text/html; charset=ISO-8859-1',
      `error page: Content-Type ${stale.headers()['content-type']}`);

    await hostBytesComeBack(page, url, run);

    // The style sheet came from nginx; the icon is answered there too.
    expect(served.includes('200 /static/zatweb.css'), `served: ${served.join(', ')}`);
    const icon = await page.request.get(`${url}favicon.ico`);
    expect([200, 204].includes(icon.status()), `favicon: ${icon.status()}`);
  } finally {
    await browser.close();
  }
}

withStack(args, async (url, run, profile) => {
  await walk(url, profile, run);
  // No request of the walk reached the gateway as a transaction but the demo's.
  const log = fs.readFileSync(path.join(run, 'logs', 'zatweb.log'), 'latin1');
  expect(!/favicon|zatweb\.css/.test(log), 'the gateway saw a static request');
  console.log(`ok: screenshots in ${artifacts}`);
});
