import { fireEvent, screen } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import { flush, renderSettled, shell } from './fakeShell';
import { SettingsPanel } from '../src/SettingsPanel';
import { lastSeenLabel } from '../src/managedDevices';

vi.mock('../src/shell', () => import('./fakeShell').then((module) => module.shellModule));

const seen = Date.UTC(2026, 2, 14, 9, 30);
const devices = [
  { deviceId: 'self', name: 'Studio Workstation', platform: 'linux', lastSeenAt: seen, current: true },
  { deviceId: 'laptop', name: 'Travel Laptop', platform: 'macos', lastSeenAt: null, current: false },
  { deviceId: 'tablet', name: 'Kitchen Tablet', platform: 'windows', lastSeenAt: seen, current: false },
];

function path(): string {
  return document.querySelector('.settings-save-location__path')!.textContent!;
}

function changeButton(): HTMLButtonElement {
  return document.querySelector('.settings-save-location .settings-button') as HTMLButtonElement;
}

function button(name: string): HTMLButtonElement {
  return screen.getByRole('button', { name }) as HTMLButtonElement;
}

function rows(): string[] {
  return [...document.querySelectorAll('.managed-device')].map(
    (row) => row.querySelector('strong')?.textContent ?? `editing ${(row.querySelector('input[type=text]') as HTMLInputElement).value}`,
  );
}

function editor(): HTMLInputElement {
  return document.querySelector('.managed-device__name-input') as HTMLInputElement;
}

function settingsError(): string | null {
  return document.querySelector('.settings-error')?.textContent ?? null;
}

async function open() {
  const onClose = vi.fn();
  const view = await renderSettled(<SettingsPanel onClose={onClose} />);
  return { ...view, onClose };
}

async function openWithDevices() {
  const view = await open();
  await shell.take('get_receive_directory').answer('/home/ada/Downloads/Quillbay');
  await shell.take('get_managed_devices').answer(devices);
  return view;
}

describe('receive folder', () => {
  it('shows Loading... until the folder arrives, also for an empty answer', async () => {
    await open();
    expect(path()).toBe('Loading...');
    await shell.take('get_receive_directory').answer('');
    expect(path()).toBe('Loading...');
  });

  it('logs a failed load and keeps Loading...', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await open();
    await shell.take('get_receive_directory').fail('The receive directory is unavailable.');
    expect(error).toHaveBeenCalledWith('[settings] could not load receive directory:', 'The receive directory is unavailable.');
    expect(path()).toBe('Loading...');
  });

  it('drops a folder answer that arrives after closing; a new panel loads afresh', async () => {
    const first = await open();
    const late = shell.take('get_receive_directory');
    first.unmount();
    await open();
    await late.answer('/old');
    expect(path()).toBe('Loading...');
    await shell.take('get_receive_directory').answer('/new');
    expect(path()).toBe('/new');
  });

  it('opens one folder dialog for two presses and applies the chosen folder', async () => {
    await openWithDevices();
    fireEvent.click(changeButton());
    fireEvent.click(changeButton());
    await flush();
    expect(shell.callsOf('dialog.open')).toHaveLength(1);
    expect(changeButton().textContent).toBe('Changing...');
    expect(changeButton().disabled).toBe(true);
    await shell.take('dialog.open').answer('/media/usb/Incoming');
    expect(shell.take('set_receive_directory').args).toEqual({ path: '/media/usb/Incoming' });
    expect(path()).toBe('/home/ada/Downloads/Quillbay');
    await shell.take('set_receive_directory').answer(null);
    expect(path()).toBe('/media/usb/Incoming');
    expect(changeButton().textContent).toBe('Change');
    expect(shell.callsOf('dialog.open')[0]!.args).toEqual({ directory: true, multiple: false });
  });

  it.each([
    ['a cancelled dialog', null],
    ['a list of folders', ['/a', '/b']],
  ])('sends nothing for %s', async (_, answer) => {
    await openWithDevices();
    fireEvent.click(changeButton());
    await shell.take('dialog.open').answer(answer);
    expect(shell.callsOf('set_receive_directory')).toHaveLength(0);
    expect(changeButton().textContent).toBe('Change');
    expect(path()).toBe('/home/ada/Downloads/Quillbay');
  });

  it('keeps the old folder when the native side refuses the new one', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await openWithDevices();
    fireEvent.click(changeButton());
    await shell.take('dialog.open').answer('/gone');
    await shell.take('set_receive_directory').fail('The selected receive directory does not exist.');
    expect(path()).toBe('/home/ada/Downloads/Quillbay');
    expect(changeButton().disabled).toBe(false);
    expect(error).toHaveBeenCalledWith('[settings] could not change receive directory:', 'The selected receive directory does not exist.');
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('calls onClose only from the close button', async () => {
    const { onClose } = await openWithDevices();
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(button('Close settings'));
    expect(onClose).toHaveBeenCalledOnce();
  });
});

describe('device list', () => {
  it('loads the account devices and marks the current one', async () => {
    await open();
    expect(screen.getByText('Loading devices...')).toBeTruthy();
    expect(button('Refreshing...').disabled).toBe(true);
    await shell.take('get_managed_devices').answer(devices);
    expect(rows()).toEqual(['Studio Workstation', 'Travel Laptop', 'Kitchen Tablet']);
    const current = document.querySelectorAll('.managed-device--current');
    expect(current).toHaveLength(1);
    expect(current[0]!.className).toBe('managed-device managed-device--current');
    expect(screen.getAllByText('Current device')).toHaveLength(1);
    const metadata = [...document.querySelectorAll('.managed-device__metadata')].map((row) =>
      [...row.children].map((span) => span.textContent),
    );
    expect(metadata).toEqual([
      ['Linux', lastSeenLabel(seen)],
      ['macOS', 'Never seen'],
      ['Windows', lastSeenLabel(seen)],
    ]);
    expect(button('Refresh').disabled).toBe(false);
  });

  it('shows an empty list without a message', async () => {
    await open();
    await shell.take('get_managed_devices').answer([]);
    expect(document.querySelector('.managed-device-list')!.children).toHaveLength(0);
    expect(document.querySelector('.settings-message')).toBeNull();
  });

  it('keeps the list during a refresh and after a failed one, and the next refresh clears the error', async () => {
    await openWithDevices();
    fireEvent.click(button('Refresh'));
    expect(rows()).toHaveLength(3);
    await shell.take('get_managed_devices').fail('Managed devices could not be retrieved. Server status: 502 Bad Gateway');
    expect(settingsError()).toBe('Managed devices could not be retrieved. Server status: 502 Bad Gateway');
    expect(screen.getByRole('alert')).toBeTruthy();
    expect(rows()).toHaveLength(3);
    fireEvent.click(button('Refresh'));
    expect(settingsError()).toBeNull();
    await shell.take('get_managed_devices').answer(devices.slice(1));
    expect(rows()).toEqual(['Travel Laptop', 'Kitchen Tablet']);
  });
});

describe('renaming', () => {
  it('opens a focused editor, refuses a blank name, and sends the trimmed one', async () => {
    await openWithDevices();
    fireEvent.click(screen.getAllByRole('button', { name: 'Rename' })[1]!);
    expect(editor().value).toBe('Travel Laptop');
    expect(editor().maxLength).toBe(64);
    expect(document.activeElement).toBe(editor());

    fireEvent.input(editor(), { target: { value: '   ' } });
    expect(button('Save').disabled).toBe(true);
    fireEvent.keyDown(editor(), { key: 'Enter' });
    expect(shell.callsOf('rename_managed_device')).toHaveLength(0);

    fireEvent.input(editor(), { target: { value: '  Road Laptop  ' } });
    fireEvent.keyDown(editor(), { key: 'Enter' });
    expect(shell.take('rename_managed_device').args).toEqual({ deviceId: 'laptop', name: 'Road Laptop' });
    await shell.take('rename_managed_device').answer({ deviceId: 'laptop', name: 'Road Laptop (2)' });
    expect(rows()).toEqual(['Studio Workstation', 'Road Laptop (2)', 'Kitchen Tablet']);
    expect(editor()).toBeNull();
  });

  it('closes the editor on Escape and on Cancel without a request', async () => {
    await openWithDevices();
    for (const close of [() => fireEvent.keyDown(editor(), { key: 'Escape' }), () => fireEvent.click(button('Cancel'))]) {
      fireEvent.click(screen.getAllByRole('button', { name: 'Rename' })[0]!);
      fireEvent.input(editor(), { target: { value: 'Other' } });
      close();
      expect(editor()).toBeNull();
      expect(rows()[0]).toBe('Studio Workstation');
    }
    expect(shell.callsOf('rename_managed_device')).toHaveLength(0);
  });

  it('moves the editor to another row and drops the text typed on the first', async () => {
    await openWithDevices();
    fireEvent.click(screen.getAllByRole('button', { name: 'Rename' })[0]!);
    fireEvent.input(editor(), { target: { value: 'Typed' } });
    fireEvent.click(screen.getAllByRole('button', { name: 'Rename' })[0]!);
    expect(rows()).toEqual(['Studio Workstation', 'editing Travel Laptop', 'Kitchen Tablet']);
    fireEvent.click(screen.getAllByRole('button', { name: 'Rename' })[0]!);
    expect(rows()).toEqual(['editing Studio Workstation', 'Travel Laptop', 'Kitchen Tablet']);
  });

  it('leaves an editor that moved to another row open when the earlier save finishes', async () => {
    await openWithDevices();
    fireEvent.click(screen.getAllByRole('button', { name: 'Rename' })[1]!);
    fireEvent.input(editor(), { target: { value: 'Road Laptop' } });
    fireEvent.click(button('Save'));
    const save = shell.take('rename_managed_device');
    fireEvent.click(screen.getAllByRole('button', { name: 'Rename' })[1]!);
    fireEvent.input(editor(), { target: { value: 'Half-typed tab' } });
    await save.answer({ deviceId: 'laptop', name: 'Road Laptop' });
    expect(rows()).toEqual(['Studio Workstation', 'Road Laptop', 'editing Half-typed tab']);
  });

  it('keeps the editor and its text when the rename fails, and sends every press', async () => {
    await openWithDevices();
    fireEvent.click(screen.getAllByRole('button', { name: 'Rename' })[2]!);
    fireEvent.input(editor(), { target: { value: 'Tablet' } });
    fireEvent.click(button('Save'));
    fireEvent.click(button('Save'));
    expect(shell.callsOf('rename_managed_device')).toHaveLength(2);
    await shell.take('rename_managed_device').fail('The device could not be renamed. Server status: 409 Conflict');
    expect(settingsError()).toBe('The device could not be renamed. Server status: 409 Conflict');
    expect(editor().value).toBe('Tablet');
    expect(rows()[2]).toBe('editing Tablet');
  });
});

describe('removing', () => {
  function tick(name: string) {
    fireEvent.click(screen.getByRole('checkbox', { name: `Select ${name}` }));
  }

  function count(): string {
    return document.querySelector('.settings-device-actions > span')!.textContent!;
  }

  it('asks with the count, and declining sends nothing', async () => {
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    await openWithDevices();
    expect(count()).toBe('No devices selected');
    expect(button('Remove Selected').disabled).toBe(true);
    tick('Travel Laptop');
    expect(count()).toBe('1 selected');
    fireEvent.click(button('Remove Selected'));
    expect(confirm).toHaveBeenLastCalledWith('Remove the selected device?');
    tick('Kitchen Tablet');
    tick('Studio Workstation');
    fireEvent.click(button('Remove Selected'));
    expect(confirm).toHaveBeenLastCalledWith('Remove 3 selected devices?');
    expect(shell.callsOf('remove_managed_devices')).toHaveLength(0);
    expect(count()).toBe('3 selected');
    expect(rows()).toHaveLength(3);
  });

  it('sends the ids in tick order and drops only the revoked ones', async () => {
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    await openWithDevices();
    tick('Kitchen Tablet');
    tick('Travel Laptop');
    tick('Studio Workstation');
    tick('Studio Workstation');
    fireEvent.click(button('Remove Selected'));
    expect(button('Removing...').disabled).toBe(true);
    const removal = shell.take('remove_managed_devices');
    expect(removal.args).toEqual({ deviceIds: ['tablet', 'laptop'] });
    await removal.answer({ revokedDeviceIds: ['tablet'] });
    expect(rows()).toEqual(['Studio Workstation', 'Travel Laptop']);
    expect(count()).toBe('No devices selected');
    expect(button('Remove Selected').disabled).toBe(true);
  });

  it('keeps the ticks and shows the message when the removal fails', async () => {
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    await openWithDevices();
    tick('Travel Laptop');
    fireEvent.click(button('Remove Selected'));
    await shell.take('remove_managed_devices').fail('Could not remove the selected devices: connection refused');
    expect(settingsError()).toBe('Could not remove the selected devices: connection refused');
    expect((screen.getByRole('checkbox', { name: 'Select Travel Laptop' }) as HTMLInputElement).checked).toBe(true);
    expect(count()).toBe('1 selected');
    expect(rows()).toHaveLength(3);
    expect(button('Remove Selected').disabled).toBe(false);
  });
});
