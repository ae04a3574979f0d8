/**
 * Runs in the page before its script: a scripted stand-in for the window's
 * bridge object. The test puts `{ run, config }` as JSON in the query
 * parameter "fake"; a new `run` starts with empty local storage, a reload
 * of the same run keeps it. `config` holds canned replies:
 *   engine: { ok: EngineInfo } | { error: any } | absent (never answers)
 *   probes: { [path]: { ok: MediaInfo } | { error: any } } (others never answer)
 *   thumbnails: { [path]: { ok: { dataUrl } | null } | { error: any } } for `thumbnail`
 *     (others reply null), or "hold" to hold every call like run_pipeline
 *   dialogs: answers for openDialog, taken in order
 *   collections: { [paths joined by "\n"]: { ok: MediaCollection } | { error: any } }
 *     for collect_media; other calls are held like run_pipeline
 *   openedPaths: the reply of opened_paths (default: none)
 *   storedPresets: text put under the presets key before load, when given
 *   stored: { [key]: text } put in local storage before load
 *   showInFolder: { error: any } to refuse `show_in_folder` (it replies null otherwise)
 *   pauseJob: { error: any } to refuse `pause_job` (it replies null otherwise)
 * `run_pipeline` calls wait until the test settles them; `cancel_job` and `resume_job`
 * reply null, `notify` true.
 * `emit(event, payload)` plays the window's events (job-progress, drag-drop, paths-opened).
 * Everything the page did is kept on `window.__fake` for the test to read.
 */
export function installFakeBridge() {
  const setup = new URLSearchParams(location.search).get('fake');
  if (setup === null) return;
  const { run, config } = JSON.parse(setup);
  if (sessionStorage.getItem('fake-run') !== run) {
    sessionStorage.setItem('fake-run', run);
    localStorage.clear();
    if (config.storedPresets !== undefined) {
      localStorage.setItem('brindlecast_desktop_custom_presets', config.storedPresets);
    }
    for (const [key, text] of Object.entries(config.stored ?? {})) localStorage.setItem(key, text);
  }
  const fake = {
    calls: [],
    dialogs: [...(config.dialogs ?? [])],
    listeners: new Map(),
    pending: [],
    settle(index, outcome) {
      const call = this.pending[index];
      if ('ok' in outcome) call.resolve(outcome.ok);
      else call.reject(outcome.error);
    },
    emit(event, payload) {
      for (const handler of this.listeners.get(event) ?? []) handler(payload);
    },
    callsOf(command) {
      return this.calls.filter((call) => call.command === command).map((call) => call.args);
    },
  };

  function cannedReply(outcome) {
    if (outcome === undefined) return new Promise(() => {});
    return 'ok' in outcome ? Promise.resolve(outcome.ok) : Promise.reject(outcome.error);
  }

  function held(command, args) {
    return new Promise((resolve, reject) => fake.pending.push({ command, args, resolve, reject }));
  }

  window.__fake = fake;
  window.__brindlecast__ = {
    invoke(command, args) {
      fake.calls.push({ command, args: structuredClone(args) });
      switch (command) {
        case 'engine_info':
          return cannedReply(config.engine);
        case 'probe_media':
          return cannedReply(config.probes?.[args.path]);
        case 'thumbnail':
          return config.thumbnails === 'hold' ? held(command, args) : cannedReply(config.thumbnails?.[args.path] ?? { ok: null });
        case 'pause_job':
          return cannedReply(config.pauseJob ?? { ok: null });
        case 'cancel_job':
        case 'resume_job':
          return Promise.resolve(null);
        case 'show_in_folder':
          return cannedReply(config.showInFolder ?? { ok: null });
        case 'notify':
          return Promise.resolve(true);
        case 'opened_paths':
          return Promise.resolve(config.openedPaths ?? []);
        case 'collect_media': {
          const canned = config.collections?.[args.paths.join('\n')];
          return canned === undefined ? held(command, args) : cannedReply(canned);
        }
        default:
          return held(command, args);
      }
    },
    listen(event, handler) {
      const handlers = fake.listeners.get(event) ?? new Set();
      handlers.add(handler);
      fake.listeners.set(event, handlers);
      return () => handlers.delete(handler);
    },
    openDialog(options) {
      fake.calls.push({ command: 'openDialog', args: structuredClone(options) });
      return Promise.resolve(fake.dialogs.length > 0 ? fake.dialogs.shift() : null);
    },
  };
}
