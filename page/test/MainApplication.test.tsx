import { act, fireEvent, screen } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import { flush, renderSettled, shell } from './fakeShell';
import { MainApplication } from '../src/MainApplication';

vi.mock('../src/shell', () => import('./fakeShell').then((module) => module.shellModule));

const identity = { deviceId: 'self', deviceKeyId: 'key', deviceName: 'Studio Workstation', platform: 'linux' as const };
const laptop = { deviceId: 'laptop', name: 'Travel Laptop', platform: 'macos' };
const tablet = { deviceId: 'tablet', name: 'Kitchen Tablet', platform: 'linux' };

async function mount(peers = [laptop, tablet]) {
  const view = await renderSettled(<MainApplication identity={identity} />);
  await shell.take('get_online_devices').answer(peers);
  return view;
}

async function pick(answer: string | string[] | null) {
  fireEvent.click(screen.getByRole('button', { name: 'Select Files' }));
  const dialog = shell.take('dialog.open');
  expect(dialog.args).toEqual({ multiple: true, directory: false });
  await dialog.answer(answer);
}

function device(name: string): HTMLButtonElement {
  return screen.getByRole('button', { name: new RegExp(name) }) as HTMLButtonElement;
}

function sendButton(): HTMLButtonElement {
  return document.querySelector('.main-application__send-button') as HTMLButtonElement;
}

function fileNames(): string[] {
  return [...document.querySelectorAll('.selected-file__name')].map((name) => name.textContent!);
}

function sendError(): string | null {
  return document.querySelector('.main-application__send-error')?.textContent ?? null;
}

// Starts a send of one file to the laptop with its subscriptions held.
async function sendHeldToLaptop() {
  await mount();
  await pick(['/a']);
  fireEvent.click(device('Travel Laptop'));
  shell.autoConfirm = false;
  fireEvent.click(sendButton());
  await flush();
}

async function ready(name = 'Travel Laptop', deviceId = 'laptop') {
  fireEvent.click(device(name));
  await shell.emit('peer-connection-state-changed', { deviceId, state: 'connected' });
}

describe('file selection', () => {
  it('merges picked files by path and words the summary and the send button', async () => {
    await mount();
    expect(screen.getByText('No files selected')).toBeTruthy();
    expect(sendButton().textContent).toBe('Send 0 Files');
    await pick('/home/ada/a.txt');
    expect(screen.getByText('1 file selected')).toBeTruthy();
    expect(sendButton().textContent).toBe('Send File');
    await pick(['C:\\Users\\ada\\b.txt', '/home/ada/a.txt', '/home/ada/c/']);
    expect(fileNames()).toEqual(['a.txt', 'b.txt', '']);
    expect(screen.getByText('3 files selected')).toBeTruthy();
    expect(sendButton().textContent).toBe('Send 3 Files');
    expect(screen.getByRole('button', { name: 'Remove b.txt' })).toBeTruthy();

    await pick(null);
    expect(fileNames()).toHaveLength(3);
    fireEvent.click(screen.getByRole('button', { name: 'Remove a.txt' }));
    expect(fileNames()).toEqual(['b.txt', '']);
    fireEvent.click(screen.getByRole('button', { name: 'Clear' }));
    expect(fileNames()).toEqual([]);
  });

  it('only logs a failed dialog', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await mount();
    fireEvent.click(screen.getByRole('button', { name: 'Select Files' }));
    await shell.take('dialog.open').fail('Command dialog.open not allowed by ACL');
    expect(error).toHaveBeenCalledWith('[file-selection] could not select files:', 'Command dialog.open not allowed by ACL');
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('device selection', () => {
  it('enables Send only with files and a device, and a second press deselects', async () => {
    await mount();
    await pick(['/a']);
    expect(sendButton().disabled).toBe(true);
    fireEvent.click(device('Travel Laptop'));
    expect(device('Travel Laptop').getAttribute('aria-pressed')).toBe('true');
    expect(sendButton().disabled).toBe(false);
    fireEvent.click(device('Travel Laptop'));
    expect(device('Travel Laptop').getAttribute('aria-pressed')).toBe('false');
    expect(sendButton().disabled).toBe(true);
  });

  it('deselects a device that leaves the online list', async () => {
    await mount();
    await pick(['/a']);
    fireEvent.click(device('Travel Laptop'));
    await shell.emit('online-peers-updated', [tablet]);
    await shell.emit('online-peers-updated', [laptop, tablet]);
    expect(device('Travel Laptop').getAttribute('aria-pressed')).toBe('false');
    expect(sendButton().disabled).toBe(true);
  });
});

describe('sendSelectedFiles', () => {
  it('connects, waits for the connection, sends each file in order, then empties the selection and disconnects', async () => {
    await mount();
    await pick(['/home/ada/a.txt', '/home/ada/b.txt']);
    fireEvent.click(device('Travel Laptop'));
    fireEvent.click(sendButton());
    await flush();

    expect(sendButton().textContent).toBe('Sending...');
    expect(screen.getByText('Connecting...')).toBeTruthy();
    const disabled = ['Select Files', 'Clear', 'Remove a.txt', 'Travel Laptop', 'Kitchen Tablet'];
    for (const name of disabled) expect(device(name).disabled, name).toBe(true);
    expect(sendButton().disabled).toBe(true);
    expect(device('Settings').disabled).toBe(false);

    expect(shell.take('connect_to_peer').args).toEqual({ deviceId: 'laptop' });
    await shell.take('connect_to_peer').answer(null);
    expect(shell.callsOf('send_file')).toHaveLength(0);
    await shell.emit('peer-connection-state-changed', { deviceId: 'tablet', state: 'connected' });
    expect(shell.callsOf('send_file')).toHaveLength(0);
    await shell.emit('peer-connection-state-changed', { deviceId: 'laptop', state: 'connected' });
    expect(device('Travel Laptop').textContent).toContain('Ready');

    const first = shell.take('send_file');
    expect(first.args).toEqual({ deviceId: 'laptop', filePath: '/home/ada/a.txt' });
    expect(shell.callsOf('send_file')).toHaveLength(1);
    await first.answer('transfer-1');
    expect(shell.take('send_file').args).toEqual({ deviceId: 'laptop', filePath: '/home/ada/b.txt' });
    await shell.take('send_file').answer('transfer-2');

    expect(fileNames()).toEqual([]);
    expect(shell.take('disconnect_from_peer').args).toEqual({ deviceId: 'laptop' });
    expect(sendButton().textContent).toBe('Sending...');
    await shell.take('disconnect_from_peer').answer(null);
    expect(sendButton().textContent).toBe('Send 0 Files');
    expect(device('Travel Laptop').textContent).toContain('Select device');
    expect(sendError()).toBeNull();
    // The wait's own subscription is over; the view's stays.
    expect(shell.activeListeners('peer-connection-state-changed')).toHaveLength(1);
  });

  it('sends to a connected device without connecting again', async () => {
    await mount();
    await pick(['/a']);
    await ready();
    fireEvent.click(sendButton());
    await flush();
    expect(shell.callsOf('connect_to_peer')).toHaveLength(0);
    await shell.take('send_file').answer('t');
    await shell.take('disconnect_from_peer').answer(null);
    expect(device('Travel Laptop').textContent).toContain('Select device');
  });

  it('times out 15 s after the subscription was confirmed, and still disconnects', async () => {
    await sendHeldToLaptop();
    const [, wait] = shell.listenersOf('peer-connection-state-changed');
    // connect_to_peer goes out at once, without waiting for the confirmation.
    await shell.take('connect_to_peer').answer(null);
    await act(() => {
      vi.advanceTimersByTime(60_000);
    });
    expect(sendError()).toBeNull();

    await wait!.confirm();
    await act(() => {
      vi.advanceTimersByTime(14_999);
    });
    await flush();
    expect(sendError()).toBeNull();
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await act(() => {
      vi.advanceTimersByTime(1);
    });
    await flush();
    expect(sendError()).toBe('Timed out while connecting to the selected device.');
    expect(console.error).toHaveBeenCalledWith('[file-transfer] could not send files:', expect.any(Error));
    expect(wait!.ended).toBe(true);
    await shell.take('disconnect_from_peer').answer(null);
    expect(sendButton().textContent).toBe('Send File');
    expect(fileNames()).toEqual(['a']);
  });

  it.each([
    ['a closed connection', async () => {
      await shell.take('connect_to_peer').answer(null);
      await shell.emit('peer-connection-state-changed', { deviceId: 'laptop', state: 'disconnected' });
    }, 'The peer connection closed before it became ready.'],
    ['a refused connect', async () => {
      await shell.take('connect_to_peer').fail('A connection to laptop already exists');
    }, 'A connection to laptop already exists'],
    ['a refused wait', async () => {
      await shell.listenersOf('peer-connection-state-changed')[1]!.fail('Command event.listen not allowed by ACL');
      await shell.take('connect_to_peer').answer(null);
    }, 'Command event.listen not allowed by ACL'],
  ])('ends the wait on %s', async (_, happen, message) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await sendHeldToLaptop();
    await happen();
    expect(sendError()).toBe(message);
    expect(shell.callsOf('send_file')).toHaveLength(0);
    await shell.take('disconnect_from_peer').answer(null);
    expect(device('Travel Laptop').textContent).toContain('Select device');
    // A late "connected" for the ended wait changes nothing.
    await shell.emit('peer-connection-state-changed', { deviceId: 'laptop', state: 'connected' });
    expect(shell.callsOf('send_file')).toHaveLength(0);
  });

  it('stops at the second of three files and keeps all three selected', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await mount();
    await pick(['/a', '/b', '/c']);
    await ready();
    fireEvent.click(sendButton());
    await flush();
    await shell.take('send_file').answer('t-a');
    await shell.take('send_file').fail('The data channel for laptop is not available yet');
    expect(shell.callsOf('send_file').map((call) => call.args.filePath)).toEqual(['/a', '/b']);
    await shell.take('disconnect_from_peer').fail('No connection to laptop exists');
    expect(shell.callsOf('send_file')).toHaveLength(2);
    expect(fileNames()).toEqual(['a', 'b', 'c']);
    expect(sendError()).toBe('The data channel for laptop is not available yet');
    expect(screen.getByRole('alert').textContent).toBe('The data channel for laptop is not available yet');
    expect(error.mock.calls).toEqual([
      ['[file-transfer] could not send files:', 'The data channel for laptop is not available yet'],
      ['[peer-connection] could not disconnect after transfer:', 'No connection to laptop exists'],
    ]);
    expect(sendButton().textContent).toBe('Send 3 Files');
  });

  it('runs one send for two presses in the same turn', async () => {
    await mount();
    await pick(['/a']);
    await ready();
    act(() => {
      sendButton().click();
      sendButton().click();
    });
    await flush();
    expect(shell.callsOf('send_file')).toHaveLength(1);
  });

  it('clears a shown error on picking files or selecting a device, not on removing or clearing', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await mount();
    const fail = async () => {
      fireEvent.click(sendButton());
      await flush();
      await shell.take('send_file').fail('Could not read /a');
      await shell.take('disconnect_from_peer').answer(null);
      expect(sendError()).toBe('Could not read /a');
    };
    await pick(['/a', '/b', '/c']);
    fireEvent.click(device('Travel Laptop'));
    await shell.emit('peer-connection-state-changed', { deviceId: 'laptop', state: 'connected' });
    await fail();
    fireEvent.click(screen.getByRole('button', { name: 'Remove c' }));
    expect(sendError()).not.toBeNull();
    await pick(['/d']);
    expect(sendError()).toBeNull();

    await shell.emit('peer-connection-state-changed', { deviceId: 'laptop', state: 'connected' });
    await fail();
    fireEvent.click(screen.getByRole('button', { name: 'Clear' }));
    expect(sendError()).not.toBeNull();
    fireEvent.click(device('Kitchen Tablet'));
    expect(sendError()).toBeNull();
  });
});

describe('settings overlay', () => {
  it('opens from the device bar, also during a send, and closes only by its button', async () => {
    const { container } = await mount();
    await pick(['/a']);
    await ready();
    fireEvent.click(sendButton());
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    const overlay = container.querySelector('.main-application > .settings-overlay:last-child')!;
    expect(overlay.children).toHaveLength(1);
    expect(overlay.firstElementChild!.className).toBe('settings-panel');
    fireEvent.click(overlay);
    fireEvent.keyDown(overlay, { key: 'Escape' });
    expect(container.querySelector('.settings-overlay')).not.toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Close settings' }));
    expect(container.querySelector('.settings-overlay')).toBeNull();
    expect(sendButton().textContent).toBe('Sending...');
  });
});
