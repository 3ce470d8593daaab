#!/usr/bin/env node
// The configuration editor and the converted pages' upper-case fields in a
// real headless browser, behind nginx with Debian's stock fastcgi_params (which
// passes HTTP_HOST without the port) on a port other than 80, the editor
// behind nginx's login:
//
//  1. an upper-case field of a converted screen reaches the host in upper
//     case, whether it lost the focus or still had it when the form went;
//  2. the editor's page declares its character set (ISO-8859-1, which
//     browsers read as windows-1252); a save with a character that set
//     cannot hold (which the browser sends as a character reference) is
//     refused with 400, the reason and the form as sent; the editor's own
//     form then saves: a value with a blank in each of
//     its tables and a non-ASCII name, Submit, and the file holds exactly the
//     new values (the name as ISO-8859-1 bytes) with every other element
//     kept, and the form shows them unchanged;
//  3. a save from another site is refused with 403 and the reason reaches
//     nginx's error log; so is one from a page of the same host on port 80,
//     whose Origin the browser sends without a port.
//
//   node editor_test.js BUILD_DIR SOURCE_DIR ARTIFACT_DIR
//
// nginx, the gateway workers, the editor and the simulated session server are
// started by scripts/stack.sh in a run directory of its own (its stack.env
// holds the editor's login) and stopped again whatever happens. The browser is
// the system's chromium.
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');
const { commandLine, editorLogin, expect, launch, withStack } = require('./stack_support');

const args = commandLine('editor_test.js');
const { artifacts } = args;

function hex(text) {
  return Buffer.from(text, 'latin1').toString('hex');
}

// The form's controls as the browser would send them: name -> value.
async function formValues(page) {
  return page.evaluate(() => {
    const values = {};
    for (const e of document.forms[0].elements) {
      if (!e.name || ((e.type === 'radio' || e.type === 'checkbox') && !e.checked)) continue;
      values[e.name] = e.value;
    }
    return values;
  });
}

// The elements of a configuration file (comments left out): tag and
// attributes, names in lower case, values decoded.
function elements(text) {
  const decode = (v) => v.replace(/&quot;/g, '"').replace(/&lt;/g, '<').replace(/&gt;/g, '>')
    .replace(/&amp;/g, '&');
  const out = [];
  const body = text.replace(/<!--[\s\S]*?-->/g, '');
  for (const m of body.matchAll(/<(\w+)((?:\s+\w+="[^"]*")*)\s*\/>/g)) {
    const attrs = {};
    for (const a of m[2].matchAll(/(\w+)="([^"]*)"/g)) attrs[a[1].toLowerCase()] = decode(a[2]);
    out.push({ tag: m[1].toLowerCase(), attrs });
  }
  return out;
}

// One key per element: entries by their name (the reader upper-cases it) or URL.
function keyed(list) {
  const map = new Map();
  for (const e of list) {
    let key = e.tag;
    if (e.tag === 'appgroup') key += ` ${e.attrs.url || e.attrs.uri}`;
    else if (['locap', 'transaction', 'setenv'].includes(e.tag)) key += ` ${(e.attrs.name || '').toUpperCase()}`;
    expect(!map.has(key), `element ${key} twice`);
    const attrs = { ...e.attrs };
    if (attrs.name !== undefined) attrs.name = attrs.name.toUpperCase();
    map.set(key, attrs);
  }
  return map;
}

async function upperCaseField(page, url, run) {
  await page.goto(`${url}demo/`);
  await page.click('text=Start the DEMO transaction');
  await page.waitForSelector('form');
  const html = await page.content();
  expect(html.includes('CUSTOMER ENTRY'), `entry screen:\n${html.slice(0, 1500)}`);
  const city = 'input[onfocus*="EnableFilter(true,false,false)"]';
  expect(await page.locator(city).count() === 1, 'one upper-case field on the entry screen');

  // Leaving the field upper-cases it.
  await page.fill(city, '');
  await page.type(city, 'rome');
  await page.keyboard.press('Tab');
  expect(await page.inputValue(city) === 'ROME', `after blur: ${await page.inputValue(city)}`);

  // The page's transmit script upper-cases the field that still has the
  // focus before the form goes (seen by holding the form back once).
  await page.click(city);
  await page.fill(city, '');
  await page.type(city, 'lima');
  const held = await page.evaluate((selector) => {
    const form = document.forms[0];
    const field = document.querySelector(selector);
    let sent = null;
    form.submit = () => { sent = field.value; };
    const focused = document.activeElement === field;
    DoXMIT(form, Number(form.McsCount.value), 0); // eslint-disable-line no-undef
    delete form.submit;
    return { focused, sent };
  }, city);
  expect(held.focused && held.sent === 'LIMA', `held back: ${JSON.stringify(held)}`);

  // And the host gets it in upper case.
  await page.click(city);
  await page.fill(city, '');
  await page.type(city, 'paris');
  expect(await page.evaluate(() => document.activeElement.name) === await page.getAttribute(city, 'name'),
    'the city field has the focus');
  await page.screenshot({ path: path.join(artifacts, 'editor-uppercase-entry.png'), fullPage: true });
  await Promise.all([
    page.waitForNavigation(),
    page.evaluate(() => {
      const form = document.forms[0];
      DoXMIT(form, Number(form.McsCount.value), 0); // eslint-disable-line no-undef
    }),
  ]);
  const record = fs.readFileSync(path.join(run, 'logs', 'zatsim.log'), 'latin1');
  const sent = record.split('\n').filter((l) => / recv .*Mcso/i.test(l) || / recv /.test(l));
  expect(sent.some((l) => l.includes(hex('PARIS'))), `no PARIS in what the host received:\n${sent.join('\n')}`);
  expect(!record.includes(hex('paris')), 'the host received paris in lower case');
}

// 2. The editor's form, changed in every table and submitted.
async function editorSaves(page, url, conf) {
  const response = await page.goto(`${url}zatwebconfig`);
  expect(await page.title() === 'Zatweb Configuration Display', `editor page: ${await page.title()}`);
  expect(response.headers()['content-type'] === 'text/html; charset=ISO-8859-1',
    `content type: ${response.headers()['content-type']}`);
  const charset = await page.evaluate(() => document.characterSet);
  expect(charset === 'windows-1252', `the browser read the page as ${charset}`);
  const before = await formValues(page);
  const oldFile = fs.readFileSync(conf, 'latin1');

  const edits = {
    ServerAdmin: 'Ren\u00e9e \u03a9mega', // general settings; Omega is not ISO-8859-1
    DefaultStylesheet: '/css/web site.css', // conversion settings
    LocapHost0: 'sim host', // LOCAPs
    TransactionCda0: 'A B C', // transactions
    TransactionLog0: 'demo trace.log',
    AppGroupCda0: 'WEB SHOP', // application groups
  };
  for (const [name, value] of Object.entries(edits)) {
    expect(name in before, `the form has no ${name}`);
    await page.fill(`input[name="${name}"]`, value);
  }
  await page.screenshot({ path: path.join(artifacts, 'editor-form.png'), fullPage: true });

  // The browser sends the Omega as "&#937;": refused, with the form as sent.
  let [answer] = await Promise.all([page.waitForNavigation(), page.click('button[type="submit"]')]);
  let html = await page.content();
  await page.screenshot({ path: path.join(artifacts, 'editor-refused.png'), fullPage: true });
  expect(answer.status() === 400, `a refused value answered ${answer.status()}`);
  expect(html.includes("zwconfig: Error: Can't save config file!")
    && html.includes('the value of ServerAdmin holds the character reference "&amp;#937;": character references'
      + ' are not taken'), `refused:\n${html.slice(0, 1500)}`);
  const refused = await formValues(page);
  const sent = { ...before, ...edits, ServerAdmin: 'Ren\u00e9e &#937;mega' };
  expect(JSON.stringify(refused) === JSON.stringify(sent),
    `form after the refusal:\n${JSON.stringify(refused)}\nexpected:\n${JSON.stringify(sent)}`);
  expect(fs.readFileSync(conf, 'latin1') === oldFile, 'a refused save changed the file');

  // Put right, it saves.
  edits.ServerAdmin = 'Jos\u00e9 M\u00fcller';
  await page.fill('input[name="ServerAdmin"]', edits.ServerAdmin);
  [answer] = await Promise.all([page.waitForNavigation(), page.click('button[type="submit"]')]);
  html = await page.content();
  expect(answer.status() === 200, `a save answered ${answer.status()}`);
  await page.screenshot({ path: path.join(artifacts, 'editor-saved.png'), fullPage: true });
  expect(html.includes('zwconfig: Config file saved.'), `after Submit:\n${html.slice(0, 1500)}`);

  // The form after the save shows the file as now written: what was sent.
  const after = await formValues(page);
  const expected = { ...before, ...edits };
  expect(JSON.stringify(after) === JSON.stringify(expected),
    `form after the save:\n${JSON.stringify(after)}\nexpected:\n${JSON.stringify(expected)}`);

  // The file: every old element with its values, the edited ones changed,
  // and the settings the form always writes as the form showed them; the
  // name in ISO-8859-1 bytes.
  const newBytes = fs.readFileSync(conf);
  expect(newBytes.includes(Buffer.from('"Jos\xe9 M\xfcller"', 'latin1')), `name bytes:\n${newBytes.toString('hex')}`);
  const newFile = newBytes.toString('latin1');
  // The stack's file names its encoding, and the save keeps that: XML tools
  // read the name as ISO-8859-1 too.
  expect(newFile.startsWith('<?xml version="1.0" encoding="ISO-8859-1"?>\n<ZwConf>'),
    `the file's head:\n${newFile.slice(0, 200)}`);
  for (const value of Object.values(edits)) {
    expect(newFile.includes(`="${value}"`), `${value} not in the file:\n${newFile}`);
    expect(!newFile.includes(value.replace(/ /g, '+')), `${value} with "+" in the file`);
  }
  const oldEls = keyed(elements(oldFile));
  const newEls = keyed(elements(newFile));
  const changed = {
    serveradmin: { value: edits.ServerAdmin },
    defaultstylesheet: { value: edits.DefaultStylesheet },
    'locap SIM1': { address: edits.LocapHost0 },
    'transaction DEMO': { cda: edits.TransactionCda0, log: edits.TransactionLog0 },
    'appgroup /demo/': { cda: edits.AppGroupCda0 },
  };
  const shown = {
    serverroot: { value: before.ServerRoot },
    loglevel: { value: '' }, // no field in the form, none in the old file
    additionalhtml: { value: before.AdditionalHtml },
    defaultstylesheet: {},
    fccmodssupport: { value: before.FccModsSupport },
    onerrorpage: { value: before.OnErrorPage },
    pidpool: { low: before.PidPoolLow, high: before.PidPoolHigh },
  };
  for (const [key, attrs] of newEls) {
    const want = { ...(oldEls.get(key) || shown[key]), ...(changed[key] || {}) };
    expect(oldEls.has(key) || key in shown, `element ${key} was not in the file: ${JSON.stringify(attrs)}`);
    expect(JSON.stringify(Object.entries(attrs).sort()) === JSON.stringify(Object.entries(want).sort()),
      `${key}: ${JSON.stringify(attrs)}, expected ${JSON.stringify(want)}`);
  }
  for (const key of oldEls.keys()) expect(newEls.has(key), `element ${key} lost:\n${newFile}`);
}

// 3. Another site's page cannot save through the user's browser (which has
// the login); the refusal and its reason reach nginx's error log.
function foreignSave(url, conf, run, login) {
  const before = fs.readFileSync(conf, 'utf8');
  const body = 'nextaction=write_file&ServerRoot=%2Fx&ServerAdmin=x&RegularStore=x&Cache=x&ThisLocap=x'
    + '&AdditionalHtml=x&DefaultStylesheet=x&FccModsSupport=none&OnPRENPage=x&OnErrorPage=x'
    + '&InstanceCleanup=1&SystemCleanup=1&MaxSessions=1';
  const target = new URL('zatwebconfig', url);
  return new Promise((resolve, reject) => {
    const req = http.request(target, {
      method: 'POST',
      headers: {
        Origin: 'http://evil.example',
        Authorization: `Basic ${Buffer.from(`${login.username}:${login.password}`).toString('base64')}`,
        'Content-Type': 'application/x-www-form-urlencoded',
        'Content-Length': Buffer.byteLength(body),
      },
    }, (res) => {
      let page = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { page += d; });
      res.on('end', () => {
        try {
          expect(res.statusCode === 403, `a foreign save answered ${res.statusCode}`);
          expect(page.includes("zwconfig: Error: Can't save config file!"), `foreign save:\n${page}`);
          expect(page.includes('is another site'), `foreign save reason:\n${page}`);
          expect(fs.readFileSync(conf, 'utf8') === before, 'a foreign save changed the file');
          const log = fs.readFileSync(path.join(run, 'nginx', 'logs', 'error.log'), 'utf8');
          expect(/zatwebconfig\[\d+\]: .* not saved \(request from admin at 127\.0\.0\.1\): Origin "http:\/\/evil\.example"/
            .test(log), `nginx error log:\n${log}`);
          resolve();
        } catch (e) {
          reject(e);
        }
      });
    });
    req.on('error', reject);
    req.end(body);
  });
}

// A page of the editor's host on port 80 (answered by the browser itself)
// that posts to the editor on its own port: the browser sends the page's
// Origin without a port.
async function samehostSave(browser, url, conf, run) {
  const before = fs.readFileSync(conf, 'latin1');
  const editor = new URL('zatwebconfig', url);
  const attacker = `http://${editor.hostname}/`;
  const page = await browser.newPage();
  await page.route((u) => u.hostname === editor.hostname && u.port === '', (route) => route.fulfill({
    contentType: 'text/html',
    body: `<!DOCTYPE html><html lang="en"><head><title>other</title></head><body>
      <form method="post" action="${editor}"><input type="hidden" name="nextaction" value="write_file">
      <input type="hidden" name="LocapCount" value="0"></form></body></html>`,
  }));
  await page.goto(attacker);
  const [answer] = await Promise.all([page.waitForNavigation(), page.evaluate(() => document.forms[0].submit())]);
  const html = await page.content();
  await page.close();
  expect(answer.status() === 403, `a save from port 80 answered ${answer.status()}`);
  expect(html.includes("zwconfig: Error: Can't save config file!"), `same-host save:\n${html.slice(0, 1500)}`);
  expect(html.includes(`Origin "http://${editor.hostname}" is another port than ${editor.port}`),
    `same-host save reason:\n${html.slice(0, 1500)}`);
  expect(fs.readFileSync(conf, 'latin1') === before, 'a save from port 80 changed the file');
  const log = fs.readFileSync(path.join(run, 'nginx', 'logs', 'error.log'), 'utf8');
  expect(log.includes(`not saved (request from admin at 127.0.0.1): Origin "http://${editor.hostname}" is another port`),
    `nginx error log:\n${log}`);
}

withStack(args, async (url, run, profile) => {
  expect(!/:80\/$/.test(url), `the test wants a port other than 80: ${url}`);
  const conf = path.join(run, 'conf', 'zatweb.conf');
  const login = editorLogin(run);
  const browser = await launch(profile, { httpCredentials: login });
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(60000);
    await upperCaseField(page, url, run);
    await editorSaves(page, url, conf);
    await samehostSave(browser, url, conf, run);
  } finally {
    await browser.close();
  }
  await foreignSave(url, conf, run, login);
  console.log(`ok: screenshots in ${artifacts}`);
});
