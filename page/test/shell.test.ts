import { afterEach, describe, expect, it, vi } from 'vitest';
import { invoke, listen, openDialog } from '../src/shell';

// The entry object as the shell installs it, recording what the page does.
function installEntry(answer: (command: string, args: unknown) => Promise<unknown>) {
  const callbacks = new Map<number, (payload: unknown) => void>();
  const log: string[] = [];
  let next = 1;
  const entry = Object.freeze({
    invoke: vi.fn((command: string, args: unknown) => {
      log.push(`invoke ${command} ${JSON.stringify(args)}`);
      return answer(command, args);
    }),
    register: (callback: (payload: unknown) => void) => {
      const id = next++;
      callbacks.set(id, callback);
      log.push(`register ${id}`);
      return id;
    },
    unregister: (id: number) => {
      callbacks.delete(id);
      log.push(`unregister ${id}`);
    },
    dispatch: (id: number, payload: unknown) => callbacks.get(id)?.(payload),
  });
  Object.defineProperty(window, '__QUILLBAY_IPC__', { value: entry, configurable: true });
  return { entry, log, callbacks };
}

afterEach(() => {
  Reflect.deleteProperty(window, '__QUILLBAY_IPC__');
});

describe('shell', () => {
  it('invokes with an empty argument object and passes answers and rejection texts through', async () => {
    const { entry } = installEntry(async (command) => {
      if (command === 'get_signaling_state') return null;
      throw 'Command dialog.message not allowed by ACL';
    });
    await expect(invoke('get_signaling_state')).resolves.toBeNull();
    expect(entry.invoke).toHaveBeenCalledWith('get_signaling_state', {});
    await expect(invoke('dialog.message', { text: 'x' })).rejects.toBe('Command dialog.message not allowed by ACL');
  });

  it('rejects with a text when no shell is there', async () => {
    await expect(invoke('initialize_application')).rejects.toBe('The Quillbay shell is not available.');
  });

  it('registers the handler before the subscription, and unlistens locally first', async () => {
    const { log, entry, callbacks } = installEntry(async (command) => {
      if (command === 'event.listen') return 7;
      throw 'the shell went away';
    });
    const seen: unknown[] = [];
    const unlisten = await listen('online-peers-updated', (payload) => seen.push(payload));
    entry.dispatch(1, ['first']);
    unlisten();
    entry.dispatch(1, ['late']);
    unlisten();
    await Promise.resolve();
    expect(seen).toEqual([['first']]);
    expect(callbacks.size).toBe(0);
    expect(log).toEqual([
      'register 1',
      'invoke event.listen {"event":"online-peers-updated","handler":1}',
      'unregister 1',
      'invoke event.unlisten {"event":"online-peers-updated","eventId":7}',
    ]);
  });

  it('drops the handler when the subscription is refused', async () => {
    const { callbacks } = installEntry(async () => {
      throw 'Command event.listen not allowed by ACL';
    });
    await expect(listen('current-device-removed', () => undefined)).rejects.toBe(
      'Command event.listen not allowed by ACL',
    );
    expect(callbacks.size).toBe(0);
  });

  it('opens the dialog through its facility command', async () => {
    const { entry } = installEntry(async () => ['/a', '/b']);
    await expect(openDialog({ multiple: true, directory: false })).resolves.toEqual(['/a', '/b']);
    expect(entry.invoke).toHaveBeenCalledWith('dialog.open', { multiple: true, directory: false });
  });
});
