// The real program driven through WebKitWebDriver: its window, page and calls.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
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
