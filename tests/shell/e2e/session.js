// The real program under WebKitWebDriver with an audio sandbox and demo speech, for the
// page's end-to-end tests and the screenshot script. Everything started here is
// stopped by its own pid.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { createInterface } from 'node:readline';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Builder, By } from 'selenium-webdriver';

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, '../../..');
const sandboxScript = join(repoRoot, 'scripts/audio-sandbox');

export const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// Polls `probe` until it returns a truthy value, which it then returns; fails with
// `what` and the last value seen after `timeoutMs`.
export async function waitFor(what, probe, timeoutMs = 15000, everyMs = 50) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await probe();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
    await sleep(everyMs);
  }
}

function freePort() {
  return new Promise((done) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

const portOpen = (port) =>
  new Promise((done) => {
    const socket = connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      done(true);
    });
    socket.once('error', () => done(false));
  });

// A private sound server (scripts/audio-sandbox); its client environment.
export function startSandbox(dir, { cable = true } = {}) {
  const args = cable ? ['start', dir, String(process.pid)] : ['start', '--no-cable', dir, String(process.pid)];
  const out = execFileSync(sandboxScript, args, { encoding: 'utf8' });
  const env = Object.fromEntries([...out.matchAll(/export (\w+)='([^']*)'/g)].map((m) => [m[1], m[2]]));
  return { dir, env, stop: () => execFileSync(sandboxScript, ['stop', dir]) };
}

// Speech files made once by espeak-ng, played into a sandbox feed with paplay.
export function makeSpeech(dir) {
  mkdirSync(dir, { recursive: true });
  const headset = join(dir, 'headset.wav');
  const desk = join(dir, 'desk.wav');
  execFileSync('espeak-ng', ['-w', headset, 'This is the headset microphone. It takes over while I speak.']);
  execFileSync('espeak-ng', ['-v', 'en+f3', '-w', desk,
    'And this is the desk microphone, heard whenever the headset is quiet.']);
  return { headset, desk };
}

// Plays a file into a sink once; resolves when it has been played.
export function playOnce(env, sink, file) {
  return new Promise((done, fail) => {
    const child = spawn('paplay', ['-d', sink, file], { env: { ...process.env, ...env }, stdio: 'ignore' });
    child.once('error', fail);
    child.once('exit', (code) => (code === 0 ? done() : fail(new Error(`paplay ${sink} ended with ${code}`))));
  });
}

// Plays a file into a sink over and over, with `gapMs` of silence in between.
export function playLoop(env, sink, file, gapMs = 300) {
  let child = null;
  let stopped = false;
  let timer = null;
  const next = () => {
    if (stopped) return;
    child = spawn('paplay', ['-d', sink, file], { env: { ...process.env, ...env }, stdio: 'ignore' });
    child.once('exit', () => {
      child = null;
      if (!stopped) timer = setTimeout(next, gapMs);
    });
  };
  next();
  return () => {
    stopped = true;
    clearTimeout(timer);
    if (child) child.kill();
  };
}

// Starts the program through WebKitWebDriver with `env` added to its environment and
// waits for its page to be loaded. `home` becomes its XDG_CONFIG_HOME.
export async function launchProgram({ program, env = {}, home }) {
  const port = await freePort();
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`], {
    stdio: 'ignore',
    env: {
      ...process.env, ...env,
      VOXHAVEN_AUTOMATION: '1', XDG_CONFIG_HOME: home, NO_COLOR: '1',
      // Paint into the X window directly: Xvfb has no GPU buffers to share.
      WEBKIT_DISABLE_DMABUF_RENDERER: '1',
    },
  });
  let driver;
  try {
    await waitFor('WebKitWebDriver to listen', () => portOpen(port), 10000);
    driver = await new Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities({
        browserName: 'Quellora Voxhaven',
        'webkitgtk:browserOptions': { binary: program, args: [] },
      })
      .build();
    // Loaded means the page has filled its lists (or said why it could not).
    await waitFor('the page to load its devices', async () => {
      const state = await driver.executeScript(
        `const s = document.getElementById('select-priority');
         const e = document.getElementById('error-banner');
         return (s && s.options.length > 0) || (e && !e.hidden);`);
      return state;
    }, 20000);
  } catch (err) {
    if (driver) await driver.quit().catch(() => {});
    driverProcess.kill();
    throw err;
  }
  return {
    driver,
    async stop() {
      await driver.quit().catch(() => {});
      driverProcess.kill();
    },
  };
}

// A scratch folder for one run: config home, sandbox, speech.
export function scratchDir(prefix) {
  return mkdtempSync(join(tmpdir(), prefix));
}

// Page helpers over a driver.
export function pageOf(driver) {
  const byId = (id) => driver.findElement(By.id(id));
  return {
    byId,
    text: async (id) => (await driver.executeScript('return document.getElementById(arguments[0]).textContent;', id)),
    click: async (id) => (await byId(id)).click(),
    // Chooses the entry with this value in a list box, as a user would (who first
    // scrolls the list box into sight: WebKit does not do that for an entry).
    choose: async (selectId, value) => {
      await driver.executeScript('document.getElementById(arguments[0]).scrollIntoView({ block: "center" });', selectId);
      await (await driver.findElement(By.css(`#${selectId} option[value="${value.replaceAll('"', '\\"')}"]`))).click();
    },
    options: async (selectId) =>
      driver.executeScript(
        'return [...document.getElementById(arguments[0]).options].map((o) => [o.value, o.textContent, o.selected]);',
        selectId),
    invoke: (command, args) => invoke(driver, command, args),
  };
}

// Calls a program command from its page: { ok: answer } or { err: message }.
export function invoke(driver, command, args = {}) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__VOXHAVEN__.invoke(arguments[0], arguments[1])
       .then((ok) => done({ ok }), (err) => done({ err: String(err) }));`,
    command, args);
}

// The settings of a desk whose microphones and cable are chosen; `app` overrides the
// program's own fields (start, tray, shortcuts).
export function deskSettings(app = {}) {
  return {
    engine: {
      priority_input_id: 'Headset Microphone', secondary_input_id: 'Desk Microphone', output_id: 'CABLE Input',
      threshold: 0.02, hold_ms: 150, crossfade_ms: 5, output_gain: 1.0, exclusive: true,
      priority_volume: 1.0, secondary_volume: 1.0, output_volume: 1.0,
      priority_boost_db: 0.0, secondary_boost_db: 0.0, output_boost_db: 0.0,
    },
    start_minimized: true,
    auto_start_engine: false,
    start_with_windows: false,
    minimize_to_tray: true,
    keybinds: { toggle_engine: 'Ctrl+Alt+Shift+M', show_window: 'Ctrl+Alt+Shift+I' },
    ...app,
  };
}

// The test panel (the session bus's StatusNotifier watcher and host): one command line
// in, one answer line out.
export function startPanel(panelProgram) {
  const child = spawn(panelProgram, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (line) => waiting.shift()?.(line));
  const next = () => new Promise((done) => waiting.push(done));
  return {
    ready: next(),
    ask(command) {
      const answer = next();
      child.stdin.write(`${command}\n`);
      return answer;
    },
    stop() { child.kill(); },
  };
}
