// Controller of the uploader's page.
//
// Reaches the back end only through the bridge that the shell installs before
// this script runs: window.App (Login, CheckResume, SelectFolder, StartProcess,
// ClearResume, ServerInfo, SetServer; each returns a promise that resolves
// with the JSON result or rejects with the error's message as a plain string)
// and window.AppEvents.on(name, listener) for "process:progress".
//
// Its one call of its own is ServerInfo at load, for the login screen's
// server line; every other call follows an action of the user.
//
// Keeps no data of its own: everything it shows lives in the page's elements,
// and the folder of a pending upload is read back from the resume dialog.
// Texts from outside (folders, messages) are always written as text, never as
// markup.
(function () {
  'use strict';

  // Deployment texts of the login screen.
  const CONFIG = {
    footerText: 'www.vortanexa.com.br',
    emailPlaceholder: 'seu@email.com.br',
  };

  const SCAN_RUNNING_TEXT = 'Escaneando pasta...';
  const BATCH_WAITING_TEXT = 'Aguardando 2.000 XMLs...';
  const BATCH_SIZE_TEXT = '2.000';

  function $(id) {
    return document.getElementById(id);
  }

  function show(el) {
    if (el) el.classList.remove('hidden');
  }

  function hide(el) {
    if (el) el.classList.add('hidden');
  }

  function setText(id, text) {
    const el = $(id);
    if (el) el.textContent = text;
  }

  // A count in the pt-BR convention: digits grouped by three with ".".
  // Missing, zero or non-numeric values are "0".
  function formatCount(value) {
    const n = Math.trunc(Number(value));
    if (!Number.isFinite(n) || n === 0) return '0';
    const grouped = String(Math.abs(n)).replace(/\B(?=(\d{3})+$)/g, '.');
    return n < 0 ? '-' + grouped : grouped;
  }

  // A count as a plain integer, without grouping.
  function plainCount(value) {
    const n = Math.trunc(Number(value));
    return Number.isFinite(n) ? String(n) : '0';
  }

  // Share of the kept files that were sent, in whole percent, halves rounded
  // up; 0 without kept files; not capped at 100. Multiplying before dividing
  // keeps exact halves exact (23 of 40 is 57.5, not 57.49999...).
  function percentSent(filesSent, validFound) {
    const valid = Number(validFound) || 0;
    if (valid <= 0) return 0;
    return Math.round(((Number(filesSent) || 0) * 100) / valid);
  }

  // The text of a rejection: the shell rejects with a plain string.
  function rejectionText(reason) {
    if (reason === undefined || reason === null) return '';
    if (typeof reason === 'string') return reason;
    if (reason instanceof Error) return reason.message;
    return String(reason);
  }

  // Calls a bridge operation whose outcome the page does not look at.
  function callAndForget(name, ...args) {
    try {
      Promise.resolve(window.App[name](...args)).catch(function () {});
    } catch (e) {
      // The outcome is not looked at, and neither is a missing bridge.
    }
  }

  function setScreen(name) {
    document.querySelectorAll('.screen').forEach(function (el) {
      el.classList.remove('active');
      el.classList.add('hidden');
    });
    const target = $('screen-' + name);
    if (target) {
      target.classList.remove('hidden');
      target.classList.add('active');
    }
  }

  function showSection(name) {
    const main = $('screen-main');
    if (main) main.querySelectorAll('.section').forEach(hide);
    show($('section-' + name));
  }

  function showError(text) {
    setText('login-error', text);
    show($('login-error'));
  }

  // The server's address (login screen). A record of ServerInfo or
  // SetServer: server (empty when refused), error (why), warning (what was
  // passed over, such as an unusable config.json).

  function showServer(info) {
    const record = info && typeof info === 'object' ? info : {};
    const server = record.server ? String(record.server) : '';
    setText('server-url', server || 'nenhum');
    setText('server-warning', record.warning ? String(record.warning) : '');
    (record.warning ? show : hide)($('server-warning'));
    setText('server-error', record.error ? String(record.error) : '');
    (record.error ? show : hide)($('server-error'));
  }

  async function refreshServer() {
    if (!window.App || typeof window.App.ServerInfo !== 'function') return;
    try {
      showServer(await window.App.ServerInfo());
    } catch (reason) {
      showServer({ error: rejectionText(reason) });
    }
  }

  function closeServerForm() {
    hide($('server-form'));
    show($('server-line'));
  }

  function onServerChange() {
    const url = $('server-url').textContent;
    const input = $('server-input');
    // The address in use to start from, when there is one.
    input.value = /^https?:\/\//.test(url) ? url : '';
    hide($('server-line'));
    show($('server-form'));
    input.focus();
  }

  function onServerCancel() {
    closeServerForm();
    refreshServer();
  }

  async function onServerSubmit(event) {
    event.preventDefault();
    const url = $('server-input').value.trim();
    if (!url) {
      setText('server-error', 'Informe o endereco do servidor');
      show($('server-error'));
      return;
    }
    const button = $('btn-server-save');
    button.disabled = true;
    button.textContent = 'Salvando...';
    hide($('server-error'));
    try {
      showServer(await window.App.SetServer(url));
      closeServerForm();
    } catch (reason) {
      setText('server-error', rejectionText(reason) || 'Erro ao salvar o endereco');
      show($('server-error'));
    } finally {
      button.disabled = false;
      button.textContent = 'Salvar';
    }
  }

  // Sign-in

  async function onLoginSubmit(event) {
    event.preventDefault();
    const email = $('login-email').value.trim();
    const password = $('login-password').value;
    if (!email || !password) {
      showError('Email e senha sao obrigatorios');
      return;
    }

    const button = $('btn-login');
    button.disabled = true;
    button.textContent = 'Entrando...';
    hide($('login-error'));
    // The sign-in goes to the address in use: an unsaved edit is dropped,
    // and the address is not changed while the sign-in runs.
    if (!$('server-form').classList.contains('hidden')) closeServerForm();
    $('btn-server-change').disabled = true;
    try {
      await window.App.Login(email, password);
      const info = await window.App.CheckResume();
      setScreen('main');
      showSection('folder');
      if (info && info.has_pending) showResumeDialog(info);
    } catch (reason) {
      showError(rejectionText(reason) || 'Erro ao fazer login');
    } finally {
      button.disabled = false;
      button.textContent = 'Entrar';
      $('btn-server-change').disabled = false;
    }
  }

  // Signing out stays on the page: the back end keeps its session, a run goes
  // on, and the main screen keeps its section and counters.
  function onLogout() {
    setScreen('login');
    $('login-email').value = '';
    $('login-password').value = '';
  }

  // Folder choice and runs

  async function onSelectFolder() {
    let folder;
    try {
      folder = await window.App.SelectFolder();
    } catch (reason) {
      window.alert('Erro ao selecionar pasta: ' + rejectionText(reason));
      return;
    }
    if (!folder) return;
    startPipeline(String(folder), false);
  }

  function startPipeline(folder, resume) {
    setText('process-folder', folder);

    setText('proc-scanned', '0');
    setText('proc-valid', '0');
    setText('proc-ignored', '0');
    setText('scan-status-text', SCAN_RUNNING_TEXT);
    $('scan-spinner').style.display = '';
    $('upload-phase').style.opacity = '0.3';
    setText('progress-batches', BATCH_WAITING_TEXT);
    setText('progress-percent', '0%');
    $('progress-bar').style.width = '0%';
    setText('progress-success', '0');
    setText('progress-errors', '0');

    showSection('processing');
    callAndForget('StartProcess', folder, resume);
  }

  // Acts whatever is shown: a hidden processing section keeps counting, and
  // the end of a run shows the done section even after a sign-out.
  function onProgress(p) {
    if (!p || typeof p !== 'object') return;

    if (p.error_msg) {
      window.alert(String(p.error_msg));
      showSection('folder');
      return;
    }

    setText('proc-scanned', formatCount(p.scanned_xmls));
    setText('proc-valid', formatCount(p.valid_found));
    setText('proc-ignored', formatCount(p.ignored_found));

    const scanDone = p.scan_done === true;
    const batchesSent = Number(p.batches_sent) || 0;

    if (scanDone) {
      setText('scan-status-text',
        'Scan completo: ' + formatCount(p.valid_found) + ' validos de ' + formatCount(p.scanned_xmls));
      $('scan-spinner').style.display = 'none';
    }

    if (batchesSent > 0 || scanDone) {
      $('upload-phase').style.opacity = '1';
    }

    if (batchesSent > 0) {
      const percent = percentSent(p.files_sent, p.valid_found);
      $('progress-bar').style.width = percent + '%';
      setText('progress-batches', formatCount(batchesSent) + ' lotes enviados');
      setText('progress-percent', percent + '%');
      setText('progress-success', formatCount(p.files_sent));
      setText('progress-errors', plainCount(p.errors));
    } else if ((Number(p.valid_found) || 0) > 0) {
      setText('progress-batches',
        formatCount(p.valid_found) + ' / ' + BATCH_SIZE_TEXT + ' para proximo lote...');
    }

    if (p.done === true) {
      showSection('done');
      setText('done-success', formatCount(p.files_sent));
      setText('done-errors', plainCount(p.errors));
      setText('done-ignored', formatCount(p.ignored_found));
    }
  }

  // Resume dialog

  function showResumeDialog(info) {
    setText('resume-folder', info.folder === undefined || info.folder === null ? '' : String(info.folder));
    setText('resume-progress',
      plainCount(info.batches_sent) + ' / ' + plainCount(info.batches_total) + ' lotes');
    show($('dialog-resume'));
  }

  function onResumeContinue() {
    hide($('dialog-resume'));
    setScreen('main');
    startPipeline($('resume-folder').textContent, true);
  }

  function onResumeDiscard() {
    callAndForget('ClearResume');
    hide($('dialog-resume'));
    showSection('folder');
  }

  function onNewUpload() {
    callAndForget('ClearResume');
    showSection('folder');
  }

  function init() {
    $('login-email').placeholder = CONFIG.emailPlaceholder;
    document.querySelector('#screen-login .footer').textContent = CONFIG.footerText;

    $('login-form').addEventListener('submit', onLoginSubmit);
    $('btn-logout').addEventListener('click', onLogout);
    $('btn-select-folder').addEventListener('click', onSelectFolder);
    $('btn-resume-continue').addEventListener('click', onResumeContinue);
    $('btn-resume-discard').addEventListener('click', onResumeDiscard);
    $('btn-new-upload').addEventListener('click', onNewUpload);
    $('btn-server-change').addEventListener('click', onServerChange);
    $('btn-server-cancel').addEventListener('click', onServerCancel);
    $('server-form').addEventListener('submit', onServerSubmit);

    if (window.AppEvents && typeof window.AppEvents.on === 'function') {
      window.AppEvents.on('process:progress', onProgress);
    }
    refreshServer();
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', init);
  } else {
    init();
  }
})();
