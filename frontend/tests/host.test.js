// The page-side interface over the host object that the desktop shell injects.
import { afterEach, describe, expect, test, vi } from 'vitest';
import {
  checkUpdate,
  downloadAndInstall,
  getVersion,
  hasHost,
  invoke,
  listen,
  restartApp,
} from '../src/host.js';

afterEach(() => {
  delete window.__VOXHAVEN__;
});

function fakeHost(overrides = {}) {
  const host = {
    invoke: vi.fn(() => Promise.resolve('answer')),
    listen: vi.fn(() => () => {}),
    ...overrides,
  };
  window.__VOXHAVEN__ = host;
  return host;
}

describe('invoke', () => {
  test('passes the command and its arguments, empty by default', async () => {
    const host = fakeHost();
    await expect(invoke('set_engine_config', { engine: { hold_ms: 150 } })).resolves.toBe('answer');
    await invoke('get_status');
    expect(host.invoke.mock.calls).toEqual([
      ['set_engine_config', { engine: { hold_ms: 150 } }],
      ['get_status', {}],
    ]);
  });

  test.each([
    ['rejects with the command error text', { invoke: () => Promise.reject('Engine is not running') }, 'Engine is not running'],
    ['turns a throwing host into a rejection', { invoke: () => { throw 'boom'; } }, 'boom'],
    ['accepts a plain value from the host', { invoke: () => 42 }, 42],
  ])('%s', async (_name, overrides, outcome) => {
    fakeHost(overrides);
    const result = invoke('x');
    if (typeof outcome === 'string') await expect(result).rejects.toBe(outcome);
    else await expect(result).resolves.toBe(outcome);
  });

  test('without the host object every call rejects and hasHost says so', async () => {
    expect(hasHost()).toBe(false);
    await expect(invoke('get_status')).rejects.toBe('Not running inside Quellora Voxhaven');
    await expect(listen('engine-status', () => {})).rejects.toBe('Not running inside Quellora Voxhaven');
    window.__VOXHAVEN__ = {};
    expect(hasHost()).toBe(false);
    fakeHost();
    expect(hasHost()).toBe(true);
  });
});

describe('listen', () => {
  test('registers the callback and resolves with the host unlisten', async () => {
    const unlisten = vi.fn();
    const host = fakeHost({ listen: vi.fn(() => unlisten) });
    const callback = () => {};
    const stop = await listen('engine-status', callback);
    expect(host.listen).toHaveBeenCalledWith('engine-status', callback);
    stop();
    expect(unlisten).toHaveBeenCalledOnce();
  });

  test.each([
    ['a promise of an unlisten', (u) => Promise.resolve(u), 1],
    ['nothing', () => undefined, 0],
  ])('accepts %s from the host', async (_name, answer, calls) => {
    const unlisten = vi.fn();
    fakeHost({ listen: () => answer(unlisten) });
    const stop = await listen('config-changed', () => {});
    expect(typeof stop).toBe('function');
    stop();
    expect(unlisten).toHaveBeenCalledTimes(calls);
  });
});

test('getVersion asks the shell for the application version', async () => {
  const host = fakeHost({ invoke: vi.fn(() => Promise.resolve('0.1.3')) });
  await expect(getVersion()).resolves.toBe('0.1.3');
  expect(host.invoke).toHaveBeenCalledWith('plugin:app|version', {});
});

describe('updater and process calls', () => {
  test.each([
    [null, null],
    [undefined, null],
    [{ version: '0.2.0', currentVersion: '0.1.3' }, { version: '0.2.0', currentVersion: '0.1.3' }],
  ])('checkUpdate answers %j as %j', async (answer, update) => {
    const host = fakeHost({ invoke: vi.fn(() => Promise.resolve(answer)) });
    await expect(checkUpdate()).resolves.toEqual(update);
    expect(host.invoke).toHaveBeenCalledWith('plugin:updater|check', {});
  });

  test('downloadAndInstall hands the progress channel to the shell and forwards its messages', async () => {
    const host = fakeHost({
      invoke: vi.fn(async (_command, args) => {
        args.onEvent({ event: 'Started', data: { contentLength: 10 } });
        args.onEvent(null);
        args.onEvent({ event: 'Finished' });
        return null;
      }),
    });
    const events = [];
    await expect(downloadAndInstall({ version: '0.2.0' }, (e) => events.push(e))).resolves.toBeUndefined();
    expect(host.invoke.mock.calls[0][0]).toBe('plugin:updater|download_and_install');
    expect(Object.keys(host.invoke.mock.calls[0][1])).toEqual(['onEvent']);
    expect(events).toEqual([{ event: 'Started', data: { contentLength: 10 } }, { event: 'Finished' }]);
  });

  test('a failed download rejects with its text', async () => {
    fakeHost({ invoke: () => Promise.reject('signature mismatch') });
    await expect(downloadAndInstall({}, () => {})).rejects.toBe('signature mismatch');
  });

  test('restartApp asks the process service', async () => {
    const host = fakeHost();
    await restartApp();
    expect(host.invoke).toHaveBeenCalledWith('plugin:process|restart', {});
  });
});
