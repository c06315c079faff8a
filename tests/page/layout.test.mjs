// What can be measured of the page's look in the browser, at the window's
// size of 500 x 650.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { useBrowser, FRONTEND_DIR } from './harness.mjs';

const env = useBrowser();

const PENDING = {
  CheckResume: [
    { value: { has_pending: true, folder: 'C:\\XML', batches_sent: 1, batches_total: 0, total_xml: 2000 } },
  ],
};

const COLOR = {
  bgPrimary: 'rgb(26, 26, 46)',
  bgSecondary: 'rgb(22, 33, 62)',
  accent: 'rgb(79, 195, 247)',
  accentHover: 'rgb(129, 212, 250)',
  textPrimary: 'rgb(224, 224, 224)',
  textSecondary: 'rgb(158, 158, 158)',
  textMuted: 'rgb(97, 97, 97)',
  success: 'rgb(102, 187, 106)',
  error: 'rgb(239, 83, 80)',
  border: 'rgba(79, 195, 247, 0.15)',
};

// rows: [selector, property, expected]; compares the computed values.
async function assertComputed(p, rows) {
  const actual = await p.page.evaluate(
    (list) =>
      list.map(([selector, property]) => {
        const el = document.querySelector(selector);
        if (!el) return `no element ${selector}`;
        const pseudo = property.startsWith('::') ? property.split(' ')[0] : null;
        const name = pseudo ? property.split(' ')[1] : property;
        return getComputedStyle(el, pseudo).getPropertyValue(name);
      }),
    rows.map(([s, prop]) => [s, prop]),
  );
  assert.deepEqual(
    rows.map(([s, prop], i) => `${s} ${prop}: ${actual[i]}`),
    rows.map(([s, prop, want]) => `${s} ${prop}: ${want}`),
  );
}

// Bounding boxes of selectors, rounded to 0.1px.
function boxes(p, selectors) {
  return p.page.evaluate((list) => {
    const r = (v) => Math.round(v * 10) / 10;
    return Object.fromEntries(
      list.map((s) => {
        const b = document.querySelector(s).getBoundingClientRect();
        return [s, { x: r(b.x), y: r(b.y), width: r(b.width), height: r(b.height), right: r(b.right), bottom: r(b.bottom) }];
      }),
    );
  }, selectors);
}

describe('page at load', () => {
  test('shows the login screen only, with every counter at its start, and calls nothing but ServerInfo', async () => {
    const p = await env.open();
    await p.quiet();
    assert.deepEqual(await p.calls(), []);

    assert.deepEqual(await p.state(), {
      screen: 'screen-login',
      section: 'section-folder',
      dialog: false,
      error: false,
    });
    assert.deepEqual(
      await p.page.evaluate(() => ({
        lang: document.documentElement.lang,
        title: document.title,
        charset: document.characterSet,
        opacity: document.getElementById('upload-phase').style.opacity,
        bar: document.getElementById('progress-bar').style.width,
        spinner: getComputedStyle(document.getElementById('scan-spinner')).display,
        bridgeKept: window.App === window.__fake.app,
      })),
      {
        lang: 'pt-BR',
        title: 'Vortanexa - Envio de XMLs',
        charset: 'UTF-8',
        opacity: '0.3',
        bar: '0%',
        spinner: 'block',
        bridgeKept: true,
      },
    );
    assert.deepEqual(
      await p.texts([
        'btn-login', 'login-error', 'btn-logout', 'btn-select-folder', 'scan-status-text', 'process-folder',
        'proc-scanned', 'proc-valid', 'proc-ignored', 'progress-batches', 'progress-percent',
        'progress-success', 'progress-errors', 'done-success', 'done-errors', 'done-ignored',
        'btn-new-upload', 'resume-folder', 'resume-progress', 'btn-resume-discard', 'btn-resume-continue',
      ]),
      {
        'btn-login': 'Entrar', 'login-error': '', 'btn-logout': 'Sair', 'btn-select-folder': 'Selecionar Pasta',
        'scan-status-text': 'Escaneando pasta...', 'process-folder': '',
        'proc-scanned': '0', 'proc-valid': '0', 'proc-ignored': '0',
        'progress-batches': 'Aguardando 2.000 XMLs...', 'progress-percent': '0%',
        'progress-success': '0', 'progress-errors': '0', 'done-success': '0', 'done-errors': '0', 'done-ignored': '0',
        'btn-new-upload': 'Novo Envio', 'resume-folder': '', 'resume-progress': '',
        'btn-resume-discard': 'Descartar', 'btn-resume-continue': 'Continuar',
      },
    );
  });

  test('carries the fixed texts, none with accents, and the configured footer and placeholder', async () => {
    const p = await env.open();
    const page = await p.page.evaluate(() => ({
      text: document.body.textContent.replace(/\s+/g, ' '),
      labels: [...document.querySelectorAll('label')].map((l) => [l.textContent, l.control && l.control.id]),
      emailPlaceholder: document.getElementById('login-email').placeholder,
      passwordPlaceholder: document.getElementById('login-password').placeholder,
      footer: document.querySelector('#screen-login .footer').textContent.trim(),
    }));
    for (const fixed of [
      'Vortanexa', 'Envio de XMLs', 'Selecione a pasta com seus XMLs', 'XMLs', 'Validos', 'Ignorados',
      'Enviando lotes', 'Enviados: 0', 'Erros: 0', 'Envio Concluido!', 'Envio Pendente',
      'Existe um envio anterior que nao foi concluido.', 'Pasta:', 'Progresso:',
    ]) {
      assert.ok(page.text.includes(fixed), `missing "${fixed}"`);
    }
    assert.deepEqual(page.labels, [
      ['Email', 'login-email'], ['Senha', 'login-password'], ['Endereco do servidor', 'server-input'],
    ]);
    assert.equal(page.passwordPlaceholder, 'Sua senha');
    assert.match(page.emailPlaceholder, /^[^@\s]+@[^@\s]+\.[^@\s]+$/);
    assert.notEqual(page.footer, '');

    for (const name of ['index.html', 'style.css', 'app.js']) {
      const source = await readFile(path.join(FRONTEND_DIR, name), 'utf8');
      assert.doesNotMatch(source, /[^\x00-\x7f]/, `${name} has a character outside ASCII`);
    }
  });
});

describe('look', () => {
  test('design tokens and where they are used', async () => {
    const p = await env.open();
    const tokens = await p.page.evaluate(() => {
      const s = getComputedStyle(document.documentElement);
      return Object.fromEntries(
        ['--bg-primary', '--bg-secondary', '--accent', '--accent-hover', '--text-primary', '--text-secondary',
          '--text-muted', '--success', '--error', '--border', '--radius', '--radius-lg'].map((n) => [n, s.getPropertyValue(n).trim()]),
      );
    });
    assert.deepEqual(tokens, {
      '--bg-primary': '#1a1a2e',
      '--bg-secondary': '#16213e',
      '--accent': '#4fc3f7',
      '--accent-hover': '#81d4fa',
      '--text-primary': '#e0e0e0',
      '--text-secondary': '#9e9e9e',
      '--text-muted': '#616161',
      '--success': '#66bb6a',
      '--error': '#ef5350',
      '--border': 'rgba(79, 195, 247, 0.15)',
      '--radius': '8px',
      '--radius-lg': '12px',
    });

    await assertComputed(p, [
      ['body', 'background-color', COLOR.bgPrimary],
      ['body', 'color', COLOR.textPrimary],
      ['#screen-login h1', 'color', COLOR.accent],
      ['.subtitle', 'color', COLOR.textSecondary],
      ['label', 'color', COLOR.textSecondary],
      ['#login-email', 'background-color', COLOR.bgSecondary],
      ['#login-email', 'border-top-color', COLOR.border],
      ['#login-email', 'color', COLOR.textPrimary],
      ['#login-email', '::placeholder color', COLOR.textMuted],
      ['#login-error', 'color', COLOR.error],
      ['.footer', 'color', COLOR.textMuted],
      ['#btn-login', 'background-color', COLOR.accent],
      ['#btn-login', 'color', COLOR.bgPrimary],
      ['#btn-logout', 'background-color', 'rgba(0, 0, 0, 0)'],
      ['#btn-logout', 'color', COLOR.textSecondary],
      ['#btn-resume-discard', 'background-color', 'rgba(0, 0, 0, 0)'],
      ['#btn-resume-discard', 'color', COLOR.accent],
      ['#btn-resume-discard', 'border-top-color', COLOR.border],
      ['.folder-box', 'border-top-color', COLOR.border],
      ['.folder-box', 'border-top-style', 'dashed'],
      ['#upload-phase', 'background-color', COLOR.bgSecondary],
      ['#upload-phase', 'border-top-color', COLOR.border],
      ['.progress-track', 'background-color', COLOR.bgSecondary],
      ['#progress-bar', 'background-color', COLOR.accent],
      ['.scanning-folder-path', 'color', COLOR.textMuted],
      ['#proc-scanned', 'color', COLOR.accent],
      ['#proc-valid', 'color', COLOR.success],
      ['#proc-ignored', 'color', COLOR.textSecondary],
      ['.progress-stat', 'color', COLOR.textSecondary],
      ['#progress-success', 'color', COLOR.textPrimary],
      ['.dot-success', 'background-color', COLOR.success],
      ['.dot-error', 'background-color', COLOR.error],
      ['.spinner', 'border-top-color', COLOR.accent],
      ['.spinner', 'border-right-color', COLOR.border],
      ['.done-title', 'color', COLOR.accent],
      ['#done-success', 'color', COLOR.textPrimary],
      ['#dialog-resume', 'background-color', 'rgba(0, 0, 0, 0.7)'],
      ['.dialog', 'background-color', COLOR.bgSecondary],
      ['.dialog-info', 'background-color', COLOR.bgPrimary],
      ['.dialog-text', 'color', COLOR.textSecondary],
    ]);
  });

  test('pointer and focus states', async () => {
    const p = await env.open(PENDING);
    const settled = (selector, property, value) =>
      p.page.waitForFunction(
        ([s, prop, v]) => getComputedStyle(document.querySelector(s)).getPropertyValue(prop) === v,
        [selector, property, value],
        { timeout: 3000 },
      );

    await p.page.focus('#login-email');
    await settled('#login-email', 'border-top-color', COLOR.accent);
    await p.page.hover('#btn-login');
    await settled('#btn-login', 'background-color', COLOR.accentHover);

    await p.signIn();
    await p.page.hover('#btn-resume-discard');
    await settled('#btn-resume-discard', 'background-color', 'rgba(79, 195, 247, 0.1)');
    await p.page.click('#btn-resume-discard');
    await p.page.hover('#btn-logout');
    await settled('#btn-logout', 'color', COLOR.accent);
  });

  test('fonts, spacing, shapes and motion', async () => {
    const p = await env.open();
    await assertComputed(p, [
      ['body', 'font-family', '-apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Oxygen, Ubuntu, Cantarell, sans-serif'],
      ['body', 'overflow', 'hidden'],
      ['body', 'user-select', 'none'],
      ['#screen-login h1', 'font-size', '28px'],
      ['#screen-login h1', 'font-weight', '700'],
      ['#screen-login h1', 'letter-spacing', '-0.5px'],
      ['label', 'font-size', '13px'],
      ['label', 'font-weight', '500'],
      ['#login-email', 'padding', '12px 14px'],
      ['#login-email', 'font-size', '14px'],
      ['#login-email', 'border-radius', '8px'],
      ['#login-email', 'outline-style', 'none'],
      ['#login-email', 'transition-property', 'border-color'],
      ['#login-email', 'transition-duration', '0.2s'],
      ['#btn-login', 'padding', '12px 20px'],
      ['#btn-login', 'font-size', '14px'],
      ['#btn-login', 'font-weight', '600'],
      ['#btn-login', 'border-radius', '8px'],
      ['#btn-login', 'cursor', 'pointer'],
      ['#btn-login', 'transition-property', 'all'],
      ['#btn-login', 'transition-duration', '0.2s'],
      ['#btn-logout', 'padding', '8px 12px'],
      ['#btn-logout', 'font-size', '13px'],
      ['.header h2', 'font-size', '20px'],
      ['.header h2', 'font-weight', '600'],
      ['.folder-box', 'border-radius', '12px'],
      ['.folder-box', 'border-top-width', '2px'],
      ['.folder-icon', 'opacity', '0.8'],
      ['.phase-header h3', 'font-size', '15px'],
      ['#upload-phase', 'transition-property', 'opacity'],
      ['#upload-phase', 'transition-duration', '0.3s'],
      ['#upload-phase', 'transition-timing-function', 'ease'],
      ['.scanning-counter-value', 'font-size', '32px'],
      ['.scanning-counter-value', 'font-variant-numeric', 'tabular-nums'],
      ['.scanning-counter-label', 'text-transform', 'uppercase'],
      ['.scanning-counter-label', 'letter-spacing', '0.5px'],
      ['.scanning-folder-path', 'word-break', 'break-all'],
      ['.progress-track', 'overflow', 'hidden'],
      ['#progress-bar', 'transition-property', 'width'],
      ['#progress-bar', 'transition-duration', '0.3s'],
      ['#progress-bar', 'transition-timing-function', 'ease'],
      ['.spinner', 'animation-duration', '0.8s'],
      ['.spinner', 'animation-timing-function', 'linear'],
      ['.spinner', 'animation-iteration-count', 'infinite'],
      ['.spinner', 'border-radius', '50%'],
      ['.done-title', 'font-size', '22px'],
      ['.done-stat-value', 'font-size', '28px'],
      ['.done-stat-label', 'text-transform', 'uppercase'],
      ['#dialog-resume', 'position', 'fixed'],
      ['#dialog-resume', 'z-index', '100'],
      ['.dialog', 'padding', '28px'],
      ['.dialog h3', 'font-size', '18px'],
    ]);
  });
});

describe('layout at 500 x 650', () => {
  test('login screen: fields, button and error line span the form', async () => {
    const p = await env.open();
    await p.page.evaluate(() => document.getElementById('login-error').classList.remove('hidden'));
    const b = await boxes(p, ['.logo-icon', '#login-email', '#login-password', '#btn-login', '#login-error', '.footer']);

    assert.deepEqual({ w: b['.logo-icon'].width, h: b['.logo-icon'].height, y: b['.logo-icon'].y }, { w: 48, h: 48, y: 72 });
    for (const s of ['#login-email', '#login-password', '#btn-login', '#login-error']) {
      assert.deepEqual({ x: b[s].x, width: b[s].width }, { x: 40, width: 420 }, s);
    }
    assert.equal(b['.footer'].bottom, 626);
  });

  test('main screen: header, folder box, cards and done section', async () => {
    const p = await env.open({ SelectFolder: [{ value: 'C:\\XML' }] });
    await p.signIn();
    let b = await boxes(p, ['.header', '#btn-logout', '.folder-box', '.folder-icon']);
    assert.equal(b['#btn-logout'].right, 476);
    assert.deepEqual(
      { x: b['.folder-box'].x, width: b['.folder-box'].width, top: b['.folder-box'].y, bottom: b['.folder-box'].bottom },
      { x: 24, width: 452, top: b['.header'].bottom + 24 + 40, bottom: 626 },
    );
    assert.deepEqual([b['.folder-icon'].width, b['.folder-icon'].height], [64, 64]);

    await p.chooseFolder();
    b = await boxes(p, ['.header', '#section-processing .process-phase', '#upload-phase', '.progress-track', '.dot-success']);
    assert.equal(b['#section-processing .process-phase'].y, b['.header'].bottom + 24 + 16);
    assert.equal(b['#upload-phase'].y, b['#section-processing .process-phase'].bottom + 24);
    assert.equal(b['#upload-phase'].width, 452);
    // The box of the turning spinner grows with its rotation; its layout size does not.
    assert.deepEqual(
      await p.page.evaluate(() => {
        const el = document.getElementById('scan-spinner');
        return [el.offsetWidth, el.offsetHeight];
      }),
      [20, 20],
    );
    assert.deepEqual([b['.progress-track'].width, b['.progress-track'].height], [418, 8]);
    assert.deepEqual([b['.dot-success'].width, b['.dot-success'].height], [8, 8]);

    await p.emitProgress({ done: true });
    b = await boxes(p, ['.header', '.done-icon']);
    assert.deepEqual([b['.done-icon'].width, b['.done-icon'].height], [64, 64]);
    assert.equal(b['.done-icon'].y, b['.header'].bottom + 24 + 60);
  });

  test('a long folder path wraps within 400px and never widens the card', async () => {
    const longPath = 'C:\\' + 'pasta_com_nome_muito_comprido_'.repeat(12) + '\\XMLs';
    const p = await env.open({ SelectFolder: [{ value: longPath }] });
    await p.startRun();
    const b = await boxes(p, ['#process-folder', '#section-processing .process-phase']);
    const fontSize = 12;

    assert.ok(b['#process-folder'].width <= 400, `path box ${b['#process-folder'].width}px wide`);
    assert.ok(b['#process-folder'].height > 3 * fontSize, 'path wraps over several lines');
    assert.equal(b['#section-processing .process-phase'].width, 452);
    assert.equal(await p.page.evaluate(() => document.documentElement.scrollWidth), 500);
  });

  test('the resume dialog covers the screen, "Sair" included, with two equal buttons', async () => {
    const p = await env.open(PENDING);
    await p.signIn();
    const b = await boxes(p, ['#dialog-resume', '.dialog', '#btn-logout', '#btn-resume-discard', '#btn-resume-continue']);

    assert.deepEqual(
      [b['#dialog-resume'].x, b['#dialog-resume'].y, b['#dialog-resume'].width, b['#dialog-resume'].height],
      [0, 0, 500, 650],
    );
    assert.deepEqual([b['.dialog'].x, b['.dialog'].width], [50, 400]);
    assert.equal(b['#btn-resume-discard'].width, b['#btn-resume-continue'].width);
    assert.equal(b['#btn-resume-continue'].x - b['#btn-resume-discard'].right, 12);
    assert.equal(b['#btn-resume-continue'].right, 450 - 28 - 1);

    const sair = b['#btn-logout'];
    const cx = sair.x + sair.width / 2;
    const cy = sair.y + sair.height / 2;
    assert.equal(
      await p.page.evaluate(([x, y]) => document.elementFromPoint(x, y).closest('#dialog-resume') !== null, [cx, cy]),
      true,
    );
    await p.page.mouse.click(cx, cy);
    await p.quiet();
    assert.deepEqual(await p.state(), {
      screen: 'screen-main',
      section: 'section-folder',
      dialog: true,
      error: false,
    });
  });

  test('"hidden" wins over every class that displays an element', async () => {
    const p = await env.open();
    const displays = await p.page.evaluate(() =>
      [
        ['screen-login', 'screen active'],
        ['screen-login', 'screen active hidden'],
        ['section-folder', 'section'],
        ['section-folder', 'section hidden'],
        ['dialog-resume', 'dialog-overlay'],
        ['dialog-resume', 'dialog-overlay hidden'],
        ['login-error', 'error-text hidden'],
      ].map(([id, classes]) => {
        const el = document.getElementById(id);
        const saved = el.className;
        el.className = classes;
        const display = getComputedStyle(el).display;
        el.className = saved;
        return `${classes}: ${display}`;
      }),
    );
    assert.deepEqual(displays, [
      'screen active: flex',
      'screen active hidden: none',
      'section: flex',
      'section hidden: none',
      'dialog-overlay: flex',
      'dialog-overlay hidden: none',
      'error-text hidden: none',
    ]);
  });
});
