// A stand-in for the bridge that the desktop shell installs before any page
// script runs: window.App with the seven operations and window.AppEvents.on.
//
// installFakeBridge is serialised into the page (page.addInitScript), so it
// must not refer to anything outside its own body.
//
// plan maps an operation's name to a list of outcomes, used one per call in
// order; once a list is used up (or for an operation without one) the
// operation answers like a shell over an empty back end. An outcome is
//   { value: v }     resolve with v,
//   { error: text }  reject with text (a plain string, as the shell does),
//   { hold: true }   stay pending until the test settles it,
//   { echo: true }   (SetServer) resolve with a record of the address given.
// Answers arrive on a later task, as the shell posts them from its own thread.
//
// window.__fake gives the test: calls (every call with its arguments), emit
// (deliver an event to the page's listeners), settle (answer the oldest held
// call of an operation), quiet (wait until no answered call has work left in
// the page), and app (the object installed as window.App).
export function installFakeBridge(plan) {
  const fallback = {
    Login: { value: null },
    CheckResume: {
      value: { has_pending: false, folder: '', batches_sent: 0, batches_total: 0, total_xml: 0 },
    },
    SelectFolder: { value: '' },
    StartProcess: { value: null },
    ClearResume: { value: null },
    ServerInfo: {
      value: { server: 'https://api.exemplo.com.br', source: 'default', origin: 'padrao desta versao', error: '', warning: '' },
    },
    SetServer: { echo: true },
  };
  const queues = {};
  for (const name of Object.keys(plan || {})) queues[name] = [...plan[name]];

  const calls = [];
  const held = [];
  const listeners = {};
  let inFlight = 0;

  function answer(outcome, resolve, reject) {
    inFlight++;
    setTimeout(() => {
      inFlight--;
      if ('error' in outcome) reject(outcome.error);
      else resolve(outcome.value);
    }, 0);
  }

  function invoke(name, args) {
    calls.push({ name, args });
    const queue = queues[name];
    const outcome = queue && queue.length ? queue.shift() : fallback[name];
    const given = outcome.echo
      ? { value: { server: String(args[0]).trim(), source: 'config', origin: 'config.json', error: '', warning: '' } }
      : outcome;
    return new Promise((resolve, reject) => {
      if (given.hold) held.push({ name, resolve, reject });
      else answer(given, resolve, reject);
    });
  }

  const app = {
    Login: (email, password) => invoke('Login', [email, password]),
    CheckResume: () => invoke('CheckResume', []),
    SelectFolder: () => invoke('SelectFolder', []),
    StartProcess: (folder, resume) => invoke('StartProcess', [folder, resume]),
    ClearResume: () => invoke('ClearResume', []),
    ServerInfo: () => invoke('ServerInfo', []),
    SetServer: (url) => invoke('SetServer', [url]),
  };
  window.App = app;
  window.AppEvents = {
    on(name, listener) {
      (listeners[name] = listeners[name] || []).push(listener);
    },
  };

  Object.defineProperty(window, '__fake', {
    value: {
      app,
      calls,
      emit(name, ...payload) {
        for (const listener of listeners[name] || []) listener(...payload);
      },
      settle(name, outcome) {
        const i = held.findIndex((h) => h.name === name);
        if (i < 0) throw new Error('no held call of ' + name);
        const [h] = held.splice(i, 1);
        answer(outcome, h.resolve, h.reject);
      },
      // Resolves once every answered call has been delivered and the page's
      // reactions to it (including calls they made in turn) have run.
      quiet() {
        return new Promise((resolve) => {
          const check = () => (inFlight === 0 ? setTimeout(resolve, 0) : setTimeout(check, 0));
          check();
        });
      },
    },
  });
}
