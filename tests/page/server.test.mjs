// The server's address on the login screen: shown at load, changed through
// SetServer before the next sign-in, refusals shown where they were made.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser } from './harness.mjs';

const env = useBrowser();

const IN_USE = {
  server: 'https://api.escritorio.com.br',
  source: 'config',
  origin: 'C:\\Users\\ana\\AppData\\Roaming\\Vortanexa\\config.json',
  error: '',
  warning: '',
};

// What the server part of the login screen shows.
function serverView(p) {
  return p.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (id) => !$(id).classList.contains('hidden');
    return {
      url: $('server-url').textContent,
      line: shown('server-line'),
      form: shown('server-form'),
      error: shown('server-error') ? $('server-error').textContent : null,
      warning: shown('server-warning') ? $('server-warning').textContent : null,
    };
  });
}

async function saveServer(p, text) {
  await p.page.click('#btn-server-change');
  await p.page.fill('#server-input', text);
  await p.page.click('#btn-server-save');
  await p.quiet();
}

describe('server address', () => {
  test('at load the page asks once for the address in use and shows it', async () => {
    const p = await env.open({ ServerInfo: [{ value: IN_USE }] });
    await p.quiet();
    assert.deepEqual(await p.allCalls(), [{ name: 'ServerInfo', args: [] }]);
    assert.deepEqual(await serverView(p), {
      url: 'https://api.escritorio.com.br', line: true, form: false, error: null, warning: null,
    });
    assert.equal((await p.state()).screen, 'screen-login');
  });

  test('a refused address and an ignored config.json are said on the login screen', async () => {
    const refused = 'VORTANEXA_SERVER_URL: o endereco http://10.0.0.5 nao e seguro: use https://';
    const ignored = 'configuracao ignorada: C:\\dados\\config.json nao e um objeto JSON';
    const p = await env.open({
      ServerInfo: [{ value: { ...IN_USE, server: '', source: 'environment', error: refused, warning: ignored } }],
    });
    await p.quiet();
    assert.deepEqual(await serverView(p), {
      url: 'nenhum', line: true, form: false, error: refused, warning: ignored,
    });
  });

  test('a changed address is saved first and the next sign-in follows it', async () => {
    const p = await env.open({ ServerInfo: [{ value: IN_USE }] });
    await p.quiet();
    await p.page.click('#btn-server-change');
    const editing = await serverView(p);
    assert.deepEqual([editing.line, editing.form], [false, true]);
    assert.equal(await p.page.inputValue('#server-input'), 'https://api.escritorio.com.br',
      'the form starts from the address in use');
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'server-input');

    await p.page.fill('#server-input', '  https://novo.escritorio.com.br/ ');
    await p.page.press('#server-input', 'Enter');
    await p.quiet();
    assert.deepEqual(await p.calls(), [{ name: 'SetServer', args: ['https://novo.escritorio.com.br/'] }]);
    assert.deepEqual(await serverView(p), {
      url: 'https://novo.escritorio.com.br/', line: true, form: false, error: null, warning: null,
    });

    await p.signIn();
    assert.deepEqual(await p.callNames(), ['SetServer', 'Login', 'CheckResume']);
    assert.equal((await p.state()).screen, 'screen-main');
  });

  test('a refused address keeps the form open with the message and the old address in use', async () => {
    const refusal = 'o endereco http://10.0.0.5 nao e seguro: use https://';
    const p = await env.open({ ServerInfo: [{ value: IN_USE }], SetServer: [{ error: refusal }] });
    await p.quiet();
    await saveServer(p, 'http://10.0.0.5');
    assert.deepEqual(await serverView(p), {
      url: 'https://api.escritorio.com.br', line: false, form: true, error: refusal, warning: null,
    });
    assert.deepEqual(await p.page.evaluate(() => {
      const b = document.getElementById('btn-server-save');
      return { disabled: b.disabled, text: b.textContent };
    }), { disabled: false, text: 'Salvar' });

    // Signing in now drops the unsaved edit: the sign-in goes to the address shown.
    await p.signIn();
    assert.deepEqual(await p.callNames(), ['SetServer', 'Login', 'CheckResume']);
    assert.equal((await serverView(p)).form, false);
  });

  test('an empty address never reaches the back end', async () => {
    const p = await env.open();
    await p.quiet();
    // An empty field: the web view's own validation (required) stops it.
    await saveServer(p, '');
    assert.deepEqual(await p.calls(), []);
    assert.equal(await p.page.evaluate(() => document.getElementById('server-input').validity.valueMissing), true);
    assert.equal((await serverView(p)).error, null);
    // Blanks pass that validation; the page stops them itself.
    await p.page.fill('#server-input', ' \t ');
    await p.page.click('#btn-server-save');
    await p.quiet();
    assert.deepEqual(await p.calls(), []);
    assert.equal((await serverView(p)).error, 'Informe o endereco do servidor');
  });

  test('while SetServer runs its button is disabled; Cancelar asks for the address again', async () => {
    const p = await env.open({ SetServer: [{ hold: true }] });
    await p.quiet();
    await saveServer(p, 'https://novo.escritorio.com.br');
    assert.deepEqual(await p.page.evaluate(() => {
      const b = document.getElementById('btn-server-save');
      return { disabled: b.disabled, text: b.textContent };
    }), { disabled: true, text: 'Salvando...' });
    await p.settle('SetServer', { error: 'erro ao salvar C:\\dados\\config.json: acesso negado' });
    await p.quiet();
    assert.equal((await serverView(p)).error, 'erro ao salvar C:\\dados\\config.json: acesso negado');

    await p.page.click('#btn-server-cancel');
    await p.quiet();
    assert.deepEqual(await p.callNames(), ['SetServer', 'ServerInfo']);
    assert.deepEqual(await serverView(p), {
      url: 'https://api.exemplo.com.br', line: true, form: false, error: null, warning: null,
    });
  });

  test('the address cannot be changed while a sign-in runs', async () => {
    const p = await env.open({ Login: [{ hold: true }] });
    await p.quiet();
    await p.signIn();
    assert.equal(await p.page.isDisabled('#btn-server-change'), true);
    await p.settle('Login', { error: 'email ou senha incorretos' });
    await p.quiet();
    assert.equal(await p.page.isDisabled('#btn-server-change'), false);
  });

  test('the server part fits between the form and the footer at 500 x 650', async () => {
    const p = await env.open({ SetServer: [{ error: 'o endereco http://10.0.0.5 nao e seguro: use https://' }] });
    await p.quiet();
    await p.page.evaluate(() => document.getElementById('login-error').classList.remove('hidden'));
    await saveServer(p, 'http://10.0.0.5');
    const b = await p.page.evaluate(() => Object.fromEntries(
      ['#login-form', '#server-box', '#server-input', '#btn-server-cancel', '#server-error', '.footer'].map((s) => {
        const r = document.querySelector(s).getBoundingClientRect();
        return [s, { x: Math.round(r.x), right: Math.round(r.right), top: Math.round(r.top), bottom: Math.round(r.bottom) }];
      }),
    ));
    assert.deepEqual([b['#server-box'].x, b['#server-box'].right], [24, 476]);
    assert.equal(b['#server-input'].x, 40);
    assert.equal(b['#btn-server-cancel'].right, 460);
    assert.ok(b['#server-box'].top >= b['#login-form'].bottom + 24, 'below the form');
    assert.ok(b['#server-box'].bottom <= b['.footer'].top, 'above the footer');
    assert.equal(b['.footer'].bottom, 626);
  });
});
