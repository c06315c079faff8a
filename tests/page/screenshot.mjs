// Renders the page's states at 500 x 650 in chromium, over the fake bridge,
// into test-artifacts/page-<state>.png, for a person to look at.
// Usage: node tests/page/screenshot.mjs
import { mkdir } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { launchBrowser, newTab, startServer } from './harness.mjs';

const OUT_DIR = fileURLToPath(new URL('../../test-artifacts/', import.meta.url));
const FOLDER = 'C:\\Users\\ana\\Documentos\\Notas Fiscais\\2024\\Entradas';
const SETTLE_MS = 500; // longer than every transition of the page

const server = await startServer();
const browser = await launchBrowser();
try {
  await mkdir(OUT_DIR, { recursive: true });
  const tab = await newTab(browser);
  const shot = async (name) => {
    await tab.page.mouse.move(0, 0);
    await tab.page.waitForTimeout(SETTLE_MS);
    const file = `${OUT_DIR}page-${name}.png`;
    await tab.page.screenshot({ path: file });
    console.log(file);
  };

  await tab.load(server.url, { SelectFolder: [{ value: FOLDER }] });
  await tab.page.fill('#login-email', 'ana@empresa.com.br');
  await shot('login');

  await tab.signIn();
  await shot('folder');

  await tab.chooseFolder();
  await tab.emitProgress({
    scanned_xmls: 12345,
    valid_found: 9876,
    ignored_found: 2469,
    scan_done: true,
    batches_sent: 3,
    files_sent: 4000,
    errors: 1,
  });
  await shot('processing');

  await tab.emitProgress({
    scanned_xmls: 12345,
    valid_found: 9876,
    ignored_found: 2469,
    scan_done: true,
    batches_sent: 5,
    files_sent: 7876,
    errors: 1,
    done: true,
  });
  await shot('done');

  await tab.load(server.url, {
    CheckResume: [{ value: { has_pending: true, folder: FOLDER, batches_sent: 2, batches_total: 0, total_xml: 9876 } }],
  });
  await tab.signIn();
  await shot('resume');

  await tab.load(server.url, { Login: [{ error: 'email ou senha incorretos' }] });
  await tab.signIn();
  await shot('login-error');

  await tab.load(server.url, {
    SetServer: [{ error: 'o endereco http://10.0.0.5 nao e seguro: use https://' }],
  });
  await tab.page.click('#btn-server-change');
  await tab.page.fill('#server-input', 'http://10.0.0.5');
  await tab.page.click('#btn-server-save');
  await tab.quiet();
  await shot('server-refused');
} finally {
  await browser.close();
  await server.close();
}
