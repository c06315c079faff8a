import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser } from './harness.mjs';

const env = useBrowser();

function loginButton(p) {
  return p.page.evaluate(() => {
    const b = document.getElementById('btn-login');
    return { disabled: b.disabled, text: b.textContent };
  });
}

const READY = { disabled: false, text: 'Entrar' };

describe('sign-in', () => {
  test('accepted with nothing pending opens the folder section; e-mail trimmed, password as typed', async () => {
    const p = await env.open();
    await p.page.fill('#login-email', 'ana@empresa.com.br');
    await p.page.evaluate(() => {
      // Chromium already strips blanks from e-mail fields; a field that keeps
      // them shows that the page trims on its own.
      Object.defineProperty(document.getElementById('login-email'), 'value', {
        get: () => '  ana@empresa.com.br \t',
      });
    });
    await p.page.fill('#login-password', ' s3nha ');
    await p.page.click('#btn-login');
    await p.quiet();

    assert.deepEqual(await p.calls(), [
      { name: 'Login', args: ['ana@empresa.com.br', ' s3nha '] },
      { name: 'CheckResume', args: [] },
    ]);
    assert.deepEqual(await p.state(), {
      screen: 'screen-main',
      section: 'section-folder',
      dialog: false,
      error: false,
    });
    assert.deepEqual(await loginButton(p), READY);
  });

  test('accepted with a pending session opens the resume dialog over the folder section', async () => {
    const p = await env.open({
      CheckResume: [
        {
          value: {
            has_pending: true,
            folder: 'C:\\Users\\ana\\XMLs 2024',
            batches_sent: 1234,
            batches_total: 0,
            total_xml: 2468000,
          },
        },
      ],
    });
    await p.signIn();

    assert.deepEqual(await p.state(), {
      screen: 'screen-main',
      section: 'section-folder',
      dialog: true,
      error: false,
    });
    // The dialog's numbers are plain integers.
    assert.deepEqual(await p.texts(['resume-folder', 'resume-progress']), {
      'resume-folder': 'C:\\Users\\ana\\XMLs 2024',
      'resume-progress': '1234 / 0 lotes',
    });
    assert.deepEqual(await p.callNames(), ['Login', 'CheckResume']);
  });

  const rejections = [
    {
      name: 'Login rejected shows its text',
      plan: { Login: [{ error: 'email ou senha incorretos' }] },
      shown: 'email ou senha incorretos',
      calls: ['Login'],
    },
    {
      name: 'Login rejected with empty text shows the fallback',
      plan: { Login: [{ error: '' }] },
      shown: 'Erro ao fazer login',
      calls: ['Login'],
    },
    {
      name: 'CheckResume rejected after Login shows its text',
      plan: { CheckResume: [{ error: 'falha ao ler estado' }] },
      shown: 'falha ao ler estado',
      calls: ['Login', 'CheckResume'],
    },
  ];
  for (const c of rejections) {
    test(c.name + ' and stays on the login screen', async () => {
      const p = await env.open(c.plan);
      await p.signIn();

      assert.deepEqual(await p.callNames(), c.calls);
      assert.equal(await p.text('login-error'), c.shown);
      assert.deepEqual(await p.state(), {
        screen: 'screen-login',
        section: 'section-folder',
        dialog: false,
        error: true,
      });
      assert.deepEqual(await loginButton(p), READY);
    });
  }

  test('empty fields are stopped by the form validation', async () => {
    const p = await env.open();
    await p.page.click('#btn-login');
    await p.quiet();

    assert.deepEqual(await p.calls(), []);
    assert.equal(await p.page.evaluate(() => document.getElementById('login-email').validity.valueMissing), true);
    assert.equal((await p.state()).error, false);
  });

  for (const [email, password] of [
    ['', 'segredo'],
    ['ana@empresa.com.br', ''],
    ['', ''],
  ]) {
    test(`without the web view's validation, email "${email}" and password "${password}" are refused`, async () => {
      const p = await env.open();
      await p.page.evaluate(() => {
        document.getElementById('login-form').noValidate = true;
      });
      await p.signIn(email, password);

      assert.deepEqual(await p.calls(), []);
      assert.equal(await p.text('login-error'), 'Email e senha sao obrigatorios');
      assert.deepEqual(await p.state(), {
        screen: 'screen-login',
        section: 'section-folder',
        dialog: false,
        error: true,
      });
      assert.deepEqual(await loginButton(p), READY);
    });
  }

  test('while Login and CheckResume are pending the button is disabled and reads "Entrando..."', async () => {
    const p = await env.open({
      Login: [{ error: 'email ou senha incorretos' }, { hold: true }],
      CheckResume: [{ hold: true }],
    });
    await p.signIn();
    assert.equal((await p.state()).error, true);

    await p.page.click('#btn-login');
    assert.deepEqual(await loginButton(p), { disabled: true, text: 'Entrando...' });
    assert.equal((await p.state()).error, false, 'a new attempt hides the old error');

    // Enter in a field does not submit a second time.
    await p.page.press('#login-password', 'Enter');
    assert.deepEqual(await p.callNames(), ['Login', 'Login']);

    await p.settle('Login', { value: null });
    await p.quiet();
    assert.deepEqual(await p.callNames(), ['Login', 'Login', 'CheckResume']);
    assert.deepEqual(await loginButton(p), { disabled: true, text: 'Entrando...' });
    assert.equal((await p.state()).screen, 'screen-login');

    await p.settle('CheckResume', {
      value: { has_pending: false, folder: '', batches_sent: 0, batches_total: 0, total_xml: 0 },
    });
    await p.quiet();
    assert.deepEqual(await loginButton(p), READY);
    assert.equal((await p.state()).screen, 'screen-main');
  });
});
