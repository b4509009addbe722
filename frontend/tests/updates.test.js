// The update controller: phases, banner, progress and buttons against a scripted updater.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { createUpdateController } from '../src/updates.js';

const here = dirname(fileURLToPath(import.meta.url));
const pageBody = readFileSync(join(here, '..', 'index.html'), 'utf8').match(/<body>([\s\S]*)<\/body>/)[1];

const $ = (id) => document.getElementById(id);
const banner = () => ({
  shown: !$('app-update-banner').hidden,
  text: $('app-update-banner-text').textContent,
  phase: $('app-update-banner').dataset.phase,
});
const progress = () => ($('app-update-progress').hidden ? null : $('app-update-progress-bar').style.width);
const buttons = () => ({
  update: [$('app-update-banner-update-btn').textContent, $('app-update-banner-update-btn').disabled],
  dismiss: $('app-update-banner-dismiss-btn').disabled,
  check: [$('check-updates-btn').textContent, $('check-updates-btn').disabled],
});

const UPDATE = { version: '0.2.0', currentVersion: '0.1.3', date: '2026-12-01', body: 'Notes', rawJson: {} };

let warn;
let error;
beforeEach(() => {
  document.body.innerHTML = pageBody;
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
  error = vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

function controller(updater) {
  return createUpdateController(document, {
    check: vi.fn(() => Promise.resolve(null)),
    downloadAndInstall: vi.fn(() => Promise.resolve()),
    restart: vi.fn(() => Promise.resolve()),
    ...updater,
  });
}

describe('checking', () => {
  test('an update found by the start-up check', async () => {
    const updates = controller({ check: () => Promise.resolve(UPDATE) });
    const onMessage = vi.fn();
    await expect(updates.checkForUpdate({ onMessage })).resolves.toEqual({ available: true, version: '0.2.0' });
    expect(banner()).toEqual({ shown: true, text: 'Update available: v0.2.0 (you have v0.1.3)', phase: 'available' });
    expect(buttons()).toEqual({ update: ['Update now', false], dismiss: false, check: ['Check for updates', false] });
    expect(onMessage).not.toHaveBeenCalled();
  });

  test('without the running version the banner names only the new one', async () => {
    const updates = controller({ check: () => Promise.resolve({ ...UPDATE, currentVersion: undefined }) });
    await updates.checkForUpdate({ manual: true, onMessage: () => {} });
    expect(banner().text).toBe('Update available: v0.2.0');
  });

  test('a manual check says what it found', async () => {
    const found = vi.fn();
    await controller({ check: () => Promise.resolve(UPDATE) }).checkForUpdate({ manual: true, onMessage: found });
    expect(found.mock.calls).toEqual([['Update available: v0.2.0', 'ok']]);

    const none = vi.fn();
    const updates = controller();
    await expect(updates.checkForUpdate({ manual: true, onMessage: none })).resolves.toEqual({ available: false });
    expect(none.mock.calls).toEqual([['You are on the latest version.', 'ok']]);
    // The answer stays in the banner, without an update button, until the next action.
    expect(banner()).toEqual({ shown: true, text: 'You are on the latest version.', phase: 'idle' });
    expect($('app-update-banner-update-btn').hidden).toBe(true);
    expect(progress()).toBeNull();
    updates.clearAnswer();
    expect(banner()).toMatchObject({ shown: false, phase: 'idle' });
    expect($('app-update-banner-update-btn').hidden).toBe(false);

    // A check found nothing before an update appears: the button is back.
    await controller({ check: () => Promise.resolve(UPDATE) }).checkForUpdate({ manual: true });
    expect($('app-update-banner-update-btn').hidden).toBe(false);
  });

  test('a manual check shows "Checking…" while it waits', async () => {
    let answer;
    const updates = controller({ check: () => new Promise((resolve) => (answer = resolve)) });
    const pending = updates.checkForUpdate({ manual: true, onMessage: () => {} });
    expect(banner()).toEqual({ shown: true, text: 'Checking for updates…', phase: 'checking' });
    expect(buttons()).toEqual({ update: ['Update', true], dismiss: true, check: ['Checking…', true] });
    answer(null);
    await pending;
    expect(buttons()).toEqual({ update: ['Update', false], dismiss: false, check: ['Check for updates', false] });
  });

  test('a failed check', async () => {
    const updates = controller({ check: () => Promise.reject('Command plugin:updater|check not found') });
    const onMessage = vi.fn();
    await expect(updates.checkForUpdate({ manual: true, onMessage })).resolves.toEqual({
      available: false,
      error: 'Command plugin:updater|check not found',
    });
    expect(banner()).toEqual({ shown: true, text: 'Update check failed: Command plugin:updater|check not found', phase: 'error' });
    expect(onMessage.mock.calls).toEqual([['Update check failed: Command plugin:updater|check not found', 'error']]);
    expect(updates.state.lastError).toBe('Command plugin:updater|check not found');
    expect(warn).toHaveBeenCalledWith('[App Update] check failed:', 'Command plugin:updater|check not found');
  });

  test('a check that shows no banner leaves it alone', async () => {
    const updates = controller({ check: () => Promise.reject(new Error('offline')) });
    await updates.checkForUpdate({ showBanner: false });
    expect(banner().shown).toBe(false);
    expect(updates.state.phase).toBe('error');
  });

  test('a dismissed banner stays hidden on a later start-up check but returns on a manual one', async () => {
    const updates = controller({ check: () => Promise.resolve(UPDATE) });
    await updates.checkForUpdate({});
    updates.dismiss();
    expect([banner().shown, updates.state.phase, updates.state.dismissed]).toEqual([false, 'idle', true]);
    await updates.checkForUpdate({});
    expect([banner().shown, updates.state.phase]).toEqual([false, 'available']);
    await updates.checkForUpdate({ manual: true, onMessage: () => {} });
    expect([banner().shown, updates.state.dismissed]).toEqual([true, false]);
  });
});

describe('installing', () => {
  test('progress by chunks, then install and restart', async () => {
    const seen = [];
    const restart = vi.fn(() => Promise.resolve());
    const updates = controller({
      check: () => Promise.resolve(UPDATE),
      restart,
      downloadAndInstall: vi.fn(async (update, onEvent) => {
        expect(update).toBe(UPDATE);
        seen.push([banner().text, progress(), buttons().update]);
        onEvent({ event: 'Started', data: { contentLength: 1000 } });
        seen.push([banner().text, progress()]);
        onEvent({ event: 'Progress', data: { chunkLength: 500 } });
        seen.push([banner().text, progress()]);
        onEvent({ event: 'Progress', data: { chunkLength: 500 } });
        seen.push([banner().text, progress()]);
        onEvent({ event: 'Finished' });
        seen.push([banner().text, progress(), buttons().check]);
      }),
    });
    await updates.checkForUpdate({});
    const onMessage = vi.fn();
    await updates.installUpdate(onMessage);
    expect(seen).toEqual([
      ['Downloading v0.2.0…', '0%', ['Working…', true]],
      ['Downloading v0.2.0…', '0%'],
      ['Downloading v0.2.0… 50%', '50%'],
      ['Downloading v0.2.0… 99%', '99%'],
      ['Installing update…', '100%', ['Updating…', true]],
    ]);
    expect(banner()).toEqual({ shown: true, text: 'Update installed — relaunching…', phase: 'relaunching' });
    expect(onMessage.mock.calls).toEqual([['Update installed — relaunching…', 'ok']]);
    expect(restart).toHaveBeenCalledOnce();
  });

  test('an unknown length shows no percent', async () => {
    const texts = [];
    const updates = controller({
      check: () => Promise.resolve(UPDATE),
      downloadAndInstall: async (_u, onEvent) => {
        onEvent({ event: 'Started', data: {} });
        onEvent({ event: 'Progress', data: { chunkLength: 4096 } });
        texts.push([banner().text, progress()]);
        onEvent({ event: 'Started', data: { contentLength: 'lots' } });
        onEvent({ event: 'Progress', data: {} });
        texts.push([banner().text, progress()]);
      },
    });
    await updates.installUpdate();
    expect(texts).toEqual([
      ['Downloading v0.2.0…', '0%'],
      ['Downloading v0.2.0…', '0%'],
    ]);
  });

  test('a failed download', async () => {
    const updates = controller({
      check: () => Promise.resolve(UPDATE),
      downloadAndInstall: async (_u, onEvent) => {
        onEvent({ event: 'Started', data: { contentLength: 100 } });
        onEvent({ event: 'Progress', data: { chunkLength: 30 } });
        throw 'signature verification failed';
      },
    });
    await updates.checkForUpdate({});
    const onMessage = vi.fn();
    await expect(updates.installUpdate(onMessage)).rejects.toBe('signature verification failed');
    expect(banner()).toEqual({ shown: true, text: 'Update failed: signature verification failed', phase: 'error' });
    expect(progress()).toBeNull();
    expect(buttons()).toEqual({ update: ['Update', false], dismiss: false, check: ['Check for updates', false] });
    expect(onMessage.mock.calls).toEqual([['Update failed: signature verification failed', 'error']]);
    expect(updates.state.lastError).toBe('signature verification failed');
  });

  test.each([
    ['no update offered', () => Promise.resolve(null), 'No update available.'],
    ['the check fails', () => Promise.reject('feed unreachable'), 'feed unreachable'],
  ])('install with nothing held checks first: %s', async (_name, check, reason) => {
    const downloadAndInstall = vi.fn();
    const updates = controller({ check, downloadAndInstall });
    await expect(updates.installUpdate()).rejects.toBe(reason);
    expect(downloadAndInstall).not.toHaveBeenCalled();
    expect(banner()).toEqual({ shown: true, text: `Update failed: ${reason}`, phase: 'error' });
  });
});

describe('wiring', () => {
  test('each control is wired once', async () => {
    const check = vi.fn(() => Promise.resolve(UPDATE));
    const updates = controller({ check });
    const onMessage = vi.fn();
    updates.wireUpdateControls(onMessage);
    updates.wireUpdateControls(onMessage);
    for (const id of ['app-update-banner-update-btn', 'app-update-banner-dismiss-btn', 'check-updates-btn', 'app-version']) {
      expect($(id).dataset.wired, id).toBe('1');
    }
    expect([$('app-version').className, $('app-version').title]).toEqual(['version version--clickable', 'Click to check for updates']);

    $('app-version').click();
    await Promise.resolve();
    expect(check).toHaveBeenCalledOnce();
    await vi.waitFor(() => expect(onMessage).toHaveBeenCalledWith('Update available: v0.2.0', 'ok'));
    $('check-updates-btn').click();
    expect(check).toHaveBeenCalledTimes(2);
    await vi.waitFor(() => expect(banner().phase).toBe('available'));

    $('app-update-banner-dismiss-btn').click();
    expect([banner().shown, updates.state.dismissed]).toEqual([false, true]);
  });

  test('a failed install from the banner button is logged', async () => {
    const updates = controller({
      check: () => Promise.resolve(UPDATE),
      downloadAndInstall: () => Promise.reject('disk full'),
    });
    updates.wireUpdateControls(() => {});
    await updates.checkForUpdate({});
    $('app-update-banner-update-btn').click();
    await vi.waitFor(() => expect(error).toHaveBeenCalledWith('[App Update] install failed:', 'disk full'));
  });
});
