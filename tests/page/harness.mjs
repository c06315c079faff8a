// Shared set-up of the page tests: serves frontend/ on 127.0.0.1, drives
// Debian's chromium through playwright-core, and opens the page at the
// window's size with the fake bridge installed before the page's scripts.
import { after, before, afterEach } from 'node:test';
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { installFakeBridge } from './fake-bridge.mjs';

export const FRONTEND_DIR = fileURLToPath(new URL('../../frontend/', import.meta.url));
export const VIEWPORT = { width: 500, height: 650 };

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--no-first-run',
  '--disable-sync',
];

const MIME = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript' };

// Serves the files of frontend/ (and nothing else) until close() is called.
export async function startServer() {
  const server = http.createServer(async (req, res) => {
    const name = path.basename(new URL(req.url, 'http://x').pathname) || 'index.html';
    try {
      const body = await readFile(path.join(FRONTEND_DIR, name));
      res.writeHead(200, { 'Content-Type': (MIME[path.extname(name)] || 'application/octet-stream') + '; charset=utf-8' });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/index.html`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
}

// The fake bridge, installed before the page's scripts on every load, with
// the plan given in the page address's "plan" parameter (JSON).
const BRIDGE_SCRIPT = `(${installFakeBridge})(JSON.parse(new URLSearchParams(location.search).get('plan') || '{}'));`;

// A browser page at the window's size that tests load again and again.
// Alerts are accepted and their texts collected, and so are the page's
// script errors.
export async function newTab(browser) {
  const context = await browser.newContext({ viewport: VIEWPORT });
  const page = await context.newPage();
  const tab = new PageUnderTest(context, page);
  page.on('dialog', (dialog) => {
    tab.alerts.push(dialog.message());
    dialog.accept().catch(() => {});
  });
  page.on('pageerror', (err) => tab.pageErrors.push(err.message));
  await page.addInitScript({ content: BRIDGE_SCRIPT });
  return tab;
}

export class PageUnderTest {
  constructor(context, page) {
    this.context = context;
    this.page = page;
    this.alerts = [];
    this.pageErrors = [];
  }

  // Loads the page afresh with the fake bridge following plan (see
  // fake-bridge.mjs), the pointer parked in the top-left corner.
  async load(url, plan = {}) {
    this.alerts.length = 0;
    this.pageErrors.length = 0;
    await this.page.mouse.move(0, 0);
    await this.page.goto(url + '?plan=' + encodeURIComponent(JSON.stringify(plan)));
    return this;
  }

  close() {
    return this.context.close();
  }

  // Every call the page made, its own ServerInfo at load first.
  allCalls() {
    return this.page.evaluate(() => window.__fake.calls);
  }

  // The calls after the page's own ServerInfo at load, which must come first
  // and alone: what the user's actions (and the test's) made the page call.
  async calls() {
    const all = await this.allCalls();
    if (!all.length || all[0].name !== 'ServerInfo' || all[0].args.length !== 0) {
      throw new Error('the page did not start with ServerInfo(): ' + JSON.stringify(all));
    }
    return all.slice(1);
  }

  async callNames() {
    return (await this.calls()).map((c) => c.name);
  }

  quiet() {
    return this.page.evaluate(() => window.__fake.quiet());
  }

  settle(name, outcome) {
    return this.page.evaluate(([n, o]) => window.__fake.settle(n, o), [name, outcome]);
  }

  // Delivers one "process:progress" event: a record with every key at its
  // empty value, overridden by fields.
  emitProgress(fields) {
    const record = {
      scanned_xmls: 0,
      valid_found: 0,
      ignored_found: 0,
      scan_done: false,
      batches_sent: 0,
      files_sent: 0,
      errors: 0,
      done: false,
      ...fields,
    };
    return this.page.evaluate((p) => window.__fake.emit('process:progress', p), record);
  }

  text(id) {
    return this.page.evaluate((i) => document.getElementById(i).textContent, id);
  }

  // Text of each id, keyed by id.
  texts(ids) {
    return this.page.evaluate(
      (list) => Object.fromEntries(list.map((i) => [i, document.getElementById(i).textContent])),
      ids,
    );
  }

  // What is on screen: the active screen, the main screen's visible section,
  // whether the dialog and the error line show.
  state() {
    return this.page.evaluate(() => {
      const visible = (el) => !el.classList.contains('hidden');
      const screens = [...document.querySelectorAll('.screen')].filter(
        (el) => visible(el) && el.classList.contains('active'),
      );
      const sections = [...document.querySelectorAll('#screen-main .section')].filter(visible);
      return {
        screen: screens.map((el) => el.id).join(','),
        section: sections.map((el) => el.id).join(','),
        dialog: visible(document.getElementById('dialog-resume')),
        error: visible(document.getElementById('login-error')),
      };
    });
  }

  async signIn(email = 'ana@empresa.com.br', password = 'segredo') {
    await this.page.fill('#login-email', email);
    await this.page.fill('#login-password', password);
    await this.page.click('#btn-login');
    await this.quiet();
  }

  async chooseFolder() {
    await this.page.click('#btn-select-folder');
    await this.quiet();
  }

  // Signs in and starts a run over the folder that SelectFolder answers
  // (the plan must give it).
  async startRun() {
    await this.signIn();
    await this.chooseFolder();
  }
}

// Registers one browser, one page and one server for the test file; open()
// loads the page afresh for a test, and each test fails on script errors of
// the page.
export function useBrowser() {
  const env = { browser: null, server: null, tab: null };
  before(async () => {
    env.server = await startServer();
    env.browser = await launchBrowser();
    env.tab = await newTab(env.browser);
  });
  afterEach(() => {
    const errors = env.tab.pageErrors;
    if (errors.length) throw new Error('script errors on the page: ' + errors.join('; '));
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  env.open = (plan) => env.tab.load(env.server.url, plan);
  return env;
}
