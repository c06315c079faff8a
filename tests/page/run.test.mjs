import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser } from './harness.mjs';

const env = useBrowser();

const FOLDER = 'C:\\Users\\ana\\Notas Fiscais';
const WITH_FOLDER = { SelectFolder: [{ value: FOLDER }] };

const SHOWN_IDS = [
  'process-folder',
  'scan-status-text',
  'proc-scanned',
  'proc-valid',
  'proc-ignored',
  'progress-batches',
  'progress-percent',
  'progress-success',
  'progress-errors',
  'done-success',
  'done-errors',
  'done-ignored',
];

// Everything a run writes: the texts, the three inline styles and the main
// screen's visible section.
async function shown(p) {
  const texts = await p.texts(SHOWN_IDS);
  const styles = await p.page.evaluate(() => ({
    opacity: document.getElementById('upload-phase').style.opacity,
    bar: document.getElementById('progress-bar').style.width,
    spinner: document.getElementById('scan-spinner').style.display,
  }));
  return { ...texts, ...styles, section: (await p.state()).section };
}

function pick(obj, keys) {
  return Object.fromEntries(keys.map((k) => [k, obj[k]]));
}

async function assertShown(p, expected) {
  assert.deepEqual(pick(await shown(p), Object.keys(expected)), expected);
}

const FRESH_RUN = {
  'scan-status-text': 'Escaneando pasta...',
  'proc-scanned': '0',
  'proc-valid': '0',
  'proc-ignored': '0',
  'progress-batches': 'Aguardando 2.000 XMLs...',
  'progress-percent': '0%',
  'progress-success': '0',
  'progress-errors': '0',
  opacity: '0.3',
  bar: '0%',
  spinner: '',
  section: 'section-processing',
};

describe('progress of a run', () => {
  const cases = [
    {
      name: 'a scan that keeps nothing raises the upload card and leaves the batch line waiting',
      events: [
        { scanned_xmls: 5, ignored_found: 5, scan_done: true },
        { scanned_xmls: 5, ignored_found: 5, scan_done: true, done: true },
      ],
      expected: {
        'scan-status-text': 'Scan completo: 0 validos de 5',
        spinner: 'none',
        opacity: '1',
        'progress-batches': 'Aguardando 2.000 XMLs...',
        'progress-percent': '0%',
        bar: '0%',
        section: 'section-done',
        'done-success': '0',
        'done-errors': '0',
        'done-ignored': '5',
      },
    },
    {
      name: 'kept files before the first batch count towards it',
      events: [{ scanned_xmls: 12345, valid_found: 2345, ignored_found: 10000 }],
      expected: {
        'proc-scanned': '12.345',
        'proc-valid': '2.345',
        'proc-ignored': '10.000',
        'progress-batches': '2.345 / 2.000 para proximo lote...',
        'scan-status-text': 'Escaneando pasta...',
        spinner: '',
        opacity: '0.3',
        'progress-percent': '0%',
        section: 'section-processing',
      },
    },
    {
      name: 'counts are grouped with "." but error counts stay plain',
      events: [
        {
          scanned_xmls: 1234567,
          valid_found: 5000,
          ignored_found: 1234,
          scan_done: true,
          batches_sent: 1500,
          files_sent: 1000,
          errors: 1000,
        },
        {
          scanned_xmls: 1234567,
          valid_found: 5000,
          ignored_found: 1234,
          scan_done: true,
          batches_sent: 1500,
          files_sent: 1000,
          errors: 1000,
          done: true,
        },
      ],
      expected: {
        'proc-scanned': '1.234.567',
        'scan-status-text': 'Scan completo: 5.000 validos de 1.234.567',
        'progress-batches': '1.500 lotes enviados',
        'progress-success': '1.000',
        'progress-errors': '1000',
        'progress-percent': '20%',
        bar: '20%',
        'done-success': '1.000',
        'done-errors': '1000',
        'done-ignored': '1.234',
      },
    },
    {
      name: 'a done event followed by an ordinary one keeps the done section',
      events: [
        { scanned_xmls: 9, valid_found: 9, scan_done: true, batches_sent: 1, files_sent: 9, done: true },
        { scanned_xmls: 9, valid_found: 9, scan_done: true, batches_sent: 1, files_sent: 9 },
      ],
      expected: { section: 'section-done', 'done-success': '9', 'progress-percent': '100%' },
    },
    {
      name: 'a continued run whose files were all sent before takes up no batch',
      events: [{ scanned_xmls: 10, valid_found: 10, scan_done: true, files_sent: 10, done: true }],
      expected: {
        'progress-batches': '10 / 2.000 para proximo lote...',
        'progress-percent': '0%',
        'progress-success': '0',
        bar: '0%',
        opacity: '1',
        section: 'section-done',
        'done-success': '10',
      },
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const p = await env.open(WITH_FOLDER);
      await p.startRun();
      for (const e of c.events) await p.emitProgress(e);
      await assertShown(p, c.expected);
    });
  }

  test('the percentage counts once a batch is taken up, rounding halves up, uncapped', async () => {
    const p = await env.open(WITH_FOLDER);
    await p.startRun();
    for (const [filesSent, validFound, percent] of [
      [1, 3, '33%'],
      [2, 3, '67%'],
      [1, 8, '13%'],
      [23, 40, '58%'], // 57.5 exactly; dividing first would give 57.49999...
      [0, 0, '0%'],
      [5, 4, '125%'],
    ]) {
      await p.emitProgress({ valid_found: validFound, files_sent: filesSent, batches_sent: 1 });
      assert.deepEqual(
        pick(await shown(p), ['progress-percent', 'bar', 'progress-batches', 'opacity']),
        { 'progress-percent': percent, bar: percent, 'progress-batches': '1 lotes enviados', opacity: '1' },
        `${filesSent} of ${validFound}`,
      );
    }
  });

  test('error_msg raises an alert and the folder section; later events still count', async () => {
    const p = await env.open(WITH_FOLDER);
    await p.startRun();
    await p.emitProgress({ scanned_xmls: 7, error_msg: '' });
    await p.emitProgress({ scanned_xmls: 99, valid_found: 50, error_msg: 'falha ao ler a pasta' });
    await p.quiet();

    assert.deepEqual(p.alerts, ['falha ao ler a pasta']);
    await assertShown(p, { section: 'section-folder', 'proc-scanned': '7', 'proc-valid': '0' });

    await p.emitProgress({ scanned_xmls: 100 });
    await assertShown(p, { section: 'section-folder', 'proc-scanned': '100' });
    await p.emitProgress({ scanned_xmls: 100, scan_done: true, done: true });
    await assertShown(p, { section: 'section-done' });
    assert.equal(p.alerts.length, 1);
  });
});

describe('folder choice and runs', () => {
  test('a chosen folder starts a run; "Novo Envio" clears the session and the next run starts afresh', async () => {
    const p = await env.open({
      SelectFolder: [{ value: FOLDER }, { value: 'D:\\Outra' }],
      StartProcess: [{ hold: true }, { hold: true }],
    });
    await p.startRun();
    await assertShown(p, { ...FRESH_RUN, 'process-folder': FOLDER });

    await p.emitProgress({
      scanned_xmls: 4100,
      valid_found: 4000,
      ignored_found: 100,
      scan_done: true,
      batches_sent: 2,
      files_sent: 2000,
      errors: 1,
      done: true,
    });
    await p.page.click('#btn-new-upload');
    await p.quiet();
    await assertShown(p, { section: 'section-folder' });

    await p.chooseFolder();
    await assertShown(p, {
      ...FRESH_RUN,
      'process-folder': 'D:\\Outra',
      // The summary of the last run stays until the next run ends.
      'done-success': '2.000',
      'done-errors': '1',
      'done-ignored': '100',
    });
    assert.deepEqual(
      (await p.calls()).filter((c) => c.name !== 'Login' && c.name !== 'CheckResume'),
      [
        { name: 'SelectFolder', args: [] },
        { name: 'StartProcess', args: [FOLDER, false] },
        { name: 'ClearResume', args: [] },
        { name: 'SelectFolder', args: [] },
        { name: 'StartProcess', args: ['D:\\Outra', false] },
      ],
    );
  });

  test('cancelling the folder dialog changes nothing', async () => {
    const p = await env.open({ SelectFolder: [{ value: '' }] });
    await p.signIn();
    const before = await p.page.evaluate(() => document.body.outerHTML);
    await p.chooseFolder();

    assert.equal(await p.page.evaluate(() => document.body.outerHTML), before);
    assert.deepEqual(await p.callNames(), ['Login', 'CheckResume', 'SelectFolder']);
    assert.deepEqual(p.alerts, []);
  });

  test('a failing folder dialog raises an alert and stays on the folder section', async () => {
    const p = await env.open({ SelectFolder: [{ error: 'acesso negado' }] });
    await p.signIn();
    await p.chooseFolder();

    assert.deepEqual(p.alerts, ['Erro ao selecionar pasta: acesso negado']);
    assert.equal((await p.state()).section, 'section-folder');
    assert.deepEqual(await p.callNames(), ['Login', 'CheckResume', 'SelectFolder']);
  });

  test('signing out during a run: no back-end call, events keep updating, done shows the done section', async () => {
    const p = await env.open(WITH_FOLDER);
    await p.startRun();
    await p.emitProgress({ scanned_xmls: 10, valid_found: 4 });
    const callsBefore = await p.calls();

    await p.page.click('#btn-logout');
    await p.quiet();
    assert.deepEqual(await p.calls(), callsBefore);
    assert.deepEqual(await p.state(), {
      screen: 'screen-login',
      section: 'section-processing',
      dialog: false,
      error: false,
    });
    assert.deepEqual(
      await p.page.evaluate(() => [
        document.getElementById('login-email').value,
        document.getElementById('login-password').value,
      ]),
      ['', ''],
    );

    await p.emitProgress({ scanned_xmls: 20, valid_found: 8, ignored_found: 12 });
    await assertShown(p, { 'proc-scanned': '20', 'proc-ignored': '12', section: 'section-processing' });

    await p.emitProgress({ scanned_xmls: 20, valid_found: 8, ignored_found: 12, scan_done: true, batches_sent: 1, files_sent: 8, done: true });
    await assertShown(p, { section: 'section-done', 'done-success': '8', 'done-ignored': '12' });
    assert.equal((await p.state()).screen, 'screen-login');
  });
});

describe('resume dialog', () => {
  const PENDING = {
    CheckResume: [
      { value: { has_pending: true, folder: 'E:\\XML\\2023', batches_sent: 2, batches_total: 0, total_xml: 4100 } },
    ],
  };

  test('"Continuar" starts a resumed run with the folder the dialog shows', async () => {
    const p = await env.open({ ...PENDING, StartProcess: [{ hold: true }] });
    await p.signIn();
    // The folder is read back from the dialog, whatever the dialog shows.
    await p.page.evaluate(() => {
      document.getElementById('resume-folder').textContent = 'E:\\XML\\2023\\lido do dialogo';
    });
    await p.page.click('#btn-resume-continue');
    await p.quiet();

    assert.deepEqual(await p.state(), {
      screen: 'screen-main',
      section: 'section-processing',
      dialog: false,
      error: false,
    });
    await assertShown(p, { ...FRESH_RUN, 'process-folder': 'E:\\XML\\2023\\lido do dialogo' });
    assert.deepEqual((await p.calls()).at(-1), {
      name: 'StartProcess',
      args: ['E:\\XML\\2023\\lido do dialogo', true],
    });
  });

  test('"Descartar" clears the session without waiting and shows the folder section', async () => {
    const p = await env.open({ ...PENDING, ClearResume: [{ hold: true }] });
    await p.signIn();
    await p.page.click('#btn-resume-discard');
    await p.quiet();

    assert.deepEqual(await p.state(), {
      screen: 'screen-main',
      section: 'section-folder',
      dialog: false,
      error: false,
    });
    assert.deepEqual(await p.callNames(), ['Login', 'CheckResume', 'ClearResume']);
  });
});

test('texts from the back end are shown as text, never as markup', async () => {
  const markup = '<img src=x onerror="window.__xss = 1">';
  const p = await env.open({
    Login: [{ error: markup }, { value: null }],
    CheckResume: [{ value: { has_pending: true, folder: markup, batches_sent: 0, batches_total: 0, total_xml: 0 } }],
    SelectFolder: [{ value: markup }],
  });
  await p.signIn();
  await p.signIn();
  await p.page.click('#btn-resume-discard');
  await p.chooseFolder();

  const found = await p.page.evaluate(() =>
    ['login-error', 'resume-folder', 'process-folder'].map((id) => {
      const el = document.getElementById(id);
      return [id, el.textContent, el.children.length];
    }),
  );
  assert.deepEqual(found, [
    ['login-error', markup, 0],
    ['resume-folder', markup, 0],
    ['process-folder', markup, 0],
  ]);
  assert.equal(await p.page.evaluate(() => window.__xss), undefined);
});
