// The real program driven through WebKitWebDriver: its window, page and calls.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Builder, By } from 'selenium-webdriver';

const program = process.env.VOXHAVEN_PROGRAM;
let driverProcess;
let driver;

function freePort() {
  return new Promise((resolve) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function invoke(command, args = {}) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__VOXHAVEN__.invoke(arguments[0], arguments[1])
       .then((ok) => done({ ok }), (err) => done({ err }));`,
    command, args);
}

before(async () => {
  assert.ok(program, 'VOXHAVEN_PROGRAM names the program');
  const home = mkdtempSync(join(tmpdir(), 'voxhaven-e2e-'));
  const port = await freePort();
  driverProcess = spawn('WebKitWebDriver', [`--port=${port}`], {
    stdio: 'ignore',
    env: { ...process.env, VOXHAVEN_AUTOMATION: '1', XDG_CONFIG_HOME: home, NO_COLOR: '1' },
  });
  await new Promise((r) => setTimeout(r, 500));
  driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({
      browserName: 'Quellora Voxhaven',
      'webkitgtk:browserOptions': { binary: program, args: [] },
    })
    .build();
});

after(async () => {
  if (driver) await driver.quit();
  if (driverProcess) driverProcess.kill();
});

test('the window shows the program page', async () => {
  await driver.wait(async () => (await driver.getTitle()) === 'Quellora Voxhaven', 10000);
  assert.equal(await driver.getCurrentUrl(), 'voxhaven://localhost/index.html');
  const version = await driver.findElement(By.id('app-version'));
  assert.equal(await version.getText(), 'v0.1.3');
  // Once loading is over (lists filled, or its failure in the error banner), no element
  // changes its hidden attribute under the loop below.
  await driver.wait(() => driver.executeScript(
    `return document.getElementById('select-priority').options.length > 0
        || !document.getElementById('error-banner').hidden;`), 10000);
  for (const hidden of await driver.findElements(By.css('[hidden]')))
    assert.equal(await hidden.isDisplayed(), false);
  const shot = await driver.takeScreenshot();
  assert.ok(Buffer.from(shot, 'base64').length > 10000, 'the page painted something');
  if (process.env.VOXHAVEN_SHOT_DIR)
    writeFileSync(join(process.env.VOXHAVEN_SHOT_DIR, 'e2e-window.png'), shot, 'base64');
});

test('page calls reach the program and are answered', async () => {
  assert.deepEqual(await invoke('plugin:app|version'), { ok: '0.1.3' });
  assert.deepEqual(await invoke('no_such_command'), { err: 'Command no_such_command not found' });
  assert.deepEqual(await invoke('plugin:window|set_title', { title: 'x' }),
    { err: 'plugin:window|set_title not allowed' });
  assert.deepEqual(await invoke('plugin:shell|open', { path: 'file:///etc/passwd' }), {
    err: 'Refused to open file:///etc/passwd: only http and https addresses can be opened',
  });
});

function opened() {
  const log = process.env.VOXHAVEN_OPENED_LOG;
  return log && existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : [];
}

test('the window keeps to its page and hands web addresses to the browser', async () => {
  assert.ok(process.env.VOXHAVEN_OPENED_LOG, 'run through run-e2e.sh, which stands in for xdg-open');
  await driver.executeScript("location.href = 'https://example.org/help'");
  await driver.wait(async () => opened().includes('https://example.org/help'), 5000);
  assert.equal(await driver.getCurrentUrl(), 'voxhaven://localhost/index.html');
  await driver.executeScript("location.href = 'file:///etc/passwd'");
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(await driver.getCurrentUrl(), 'voxhaven://localhost/index.html');
  assert.deepEqual(opened(), ['https://example.org/help']);
  assert.deepEqual(await invoke('plugin:app|version'), { ok: '0.1.3' }, 'the page still works');
});

test('oversized, misaddressed and out-of-range calls are refused', async () => {
  const tooLarge = await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__VOXHAVEN__.invoke('no_such_command', new Uint8Array(1048577))
       .then((ok) => done({ ok }), (err) => done({ err }));`);
  assert.deepEqual(tooLarge, { err: "the call's body is larger than 1048576 bytes" });
  const elsewhere = await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     fetch('ipc://elsewhere/plugin%3Aapp%7Cversion', { method: 'POST', body: '{}',
       headers: { 'Content-Type': 'application/json' } })
       .then(async (r) => done([r.status, await r.json()]), (e) => done(String(e)));`);
  assert.deepEqual(elsewhere, [403, 'calls are accepted only at ipc://localhost/']);
  assert.deepEqual(await invoke('plugin:event|listen', { event: 'engine-status', handler: 2 ** 32 }),
    { err: 'invalid args `handler` for command `listen`: expected u32' });
});
