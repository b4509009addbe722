// The real program driven through WebKitWebDriver: its window, page and calls.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By } from 'selenium-webdriver';
import { invoke as call, launchProgram, scratchDir } from './session.js';

const program = process.env.VOXHAVEN_PROGRAM;
let session;
let driver;

const invoke = (command, args) => call(driver, command, args);

before(async () => {
  assert.ok(program, 'VOXHAVEN_PROGRAM names the program');
  session = await launchProgram({ program, home: scratchDir('voxhaven-e2e-') });
  driver = session.driver;
});

after(async () => {
  if (session) await session.stop();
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
