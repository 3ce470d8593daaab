#!/usr/bin/env node
// The pages of the demo and the configuration editor, as they are served, pass
// html-validate (its recommended rules): the demo's start page, a converted
// screen page, the end page, the built-in error page and the editor's form, as
// the file gives it and as a refused save gives it back.
// A converted screen page keeps the markup the screen-format converter has
// always written, byte for byte (pages and tools rely on it); the rules that
// markup breaks are listed below with the reason and checked on that page alone.
//
//   node html_validate_test.js BUILD_DIR SOURCE_DIR ARTIFACT_DIR
//
// nginx, two gateway workers, the editor and the simulated session server are
// started by scripts/stack.sh in a run directory of its own (its stack.env
// holds the editor's login) and stopped again whatever happens. The pages are
// reached in the system's chromium; what is validated is each response body.
'use strict';
const fs = require('fs');
const path = require('path');
const { HtmlValidate } = require('html-validate');
const { commandLine, editorLogin, expect, launch, withStack } = require('./stack_support');

const args = commandLine('html_validate_test.js');
const { artifacts } = args;

// What a converted screen page's given markup breaks.
const CONVERTED_PAGE_RULES = {
  'element-case': 'tag names are written in upper case ("<HTML>", "<TABLE>")',
  'attr-case': 'attribute names are written in upper case ("CLASS=", "NAME=")',
  'attr-quotes': 'values are written without quotes ("SIZE=6", "TYPE=TEXT")',
  'no-deprecated-attr': 'the script tag carries LANGUAGE=JAVASCRIPT',
  'missing-doctype': 'the page opens with a plain "<HTML>", without a doctype',
  'element-required-attributes': 'the page opens with a plain "<HTML>", without lang',
  'empty-title': 'the title is the text of a title field, which no screen of this system has',
  'wcag/h32': 'the form is sent by the page\'s script (Enter and the function keys), not by a submit button',
  'element-permitted-content': 'each screen row\'s column widths are "<COL>" elements directly in its "<TABLE>"',
  'input-attributes': 'inputs are "TYPE=TEXT" in upper case, which html-validate does not take for "text"',
  'input-missing-label': 'a screen field is labelled by the screen text beside it, not by a <label>',
};

// Whole documents (html-validate's "document" rules too); a resource of the
// site itself needs no integrity hash, one from elsewhere would.
const BASE = {
  extends: ['html-validate:recommended', 'html-validate:document'],
  rules: { 'require-sri': ['error', { target: 'crossorigin' }] },
};

// html-validate tells elements (and where a script's text ends) by the case
// of their names, as HTML does not: a converted page's tag names are read in
// lower case, which changes nothing of what the page is.
function lowerTagNames(html) {
  return html.replace(/<(\/?)([A-Za-z][A-Za-z0-9]*)/g, (m, slash, name) => `<${slash}${name.toLowerCase()}`);
}

async function bodyOf(response, what, status) {
  expect(response && response.status() === status, `${what}: status ${response && response.status()}`);
  return (await response.body()).toString('latin1');
}

// The pages to validate: { what, html, converted }.
async function collectPages(url, profile, login) {
  const browser = await launch(profile);
  const pages = [];
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(60000);
    const keep = async (what, response, converted = false, status = 200) =>
      pages.push({ what, html: await bodyOf(response, what, status), converted });

    await keep('start page', await page.goto(`${url}demo/`));
    let [response] = await Promise.all([page.waitForNavigation(), page.click('a')]);
    await keep('converted screen page', response, true);
    [response] = await Promise.all([page.waitForNavigation(), page.keyboard.press('Enter')]);
    [response] = await Promise.all([page.waitForNavigation(), page.keyboard.press('F3')]);
    expect(await page.title() === 'Transaction ended', `end page: ${await page.title()}`);
    await keep('end page', response);
    await keep('error page',
      await page.request.get(`${url}zatweb?sid=0123456789abcdef0123456789abcdef&pib.transaction=DEMO`), false, 404);
    const auth = `Basic ${Buffer.from(`${login.username}:${login.password}`).toString('base64')}`;
    await keep('editor form', await page.request.get(`${url}zatwebconfig`, { headers: { Authorization: auth } }));
    // A save refused for what it posts: the form as posted, an emptied row among its rows.
    await keep('editor form of a refused save', await page.request.post(`${url}zatwebconfig`, {
      headers: { Authorization: auth, 'Content-Type': 'application/x-www-form-urlencoded' },
      data: 'nextaction=write_file&ServerRoot=/x&LocapCount=2&LocapName0=a&LocapHost0=h&LocapPort0=1&LocapName1=',
    }), false, 400);
  } finally {
    await browser.close();
  }
  return pages;
}

async function validate(pages) {
  const strict = new HtmlValidate(BASE);
  const off = Object.fromEntries(Object.keys(CONVERTED_PAGE_RULES).map((r) => [r, 'off']));
  const converted = new HtmlValidate({ ...BASE, rules: { ...BASE.rules, ...off } });
  // Per page and rule: how often, and where first.
  const problems = [];
  for (const p of pages) {
    fs.writeFileSync(path.join(artifacts, `${p.what.replace(/ /g, '-')}.html`), p.html, 'latin1');
    const report = p.converted
      ? await converted.validateString(lowerTagNames(p.html), p.what)
      : await strict.validateString(p.html, p.what);
    const byRule = new Map();
    for (const m of report.results.flatMap((r) => r.messages)) {
      const seen = byRule.get(m.ruleId);
      if (seen) seen.count++;
      else byRule.set(m.ruleId, { count: 1, first: `${m.line}:${m.column} ${m.message}` });
    }
    for (const [rule, { count, first }] of byRule) problems.push(`${p.what}: ${rule} x${count}, first at ${first}`);
  }
  expect(problems.length === 0, `html-validate:\n${problems.join('\n')}`);
}

withStack(args, async (url, run, profile) => {
  const pages = await collectPages(url, profile, editorLogin(run));
  await validate(pages);
  console.log(`ok: ${pages.map((p) => p.what).join(', ')} (kept in ${artifacts})`);
});
