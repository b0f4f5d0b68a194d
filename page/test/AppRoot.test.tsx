import { fireEvent, render, screen } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import { shell } from './fakeShell';
import { AppRoot } from '../src/AppRoot';
import { reloadPage } from '../src/navigation';

vi.mock('../src/shell', () => import('./fakeShell').then((module) => module.shellModule));
vi.mock('../src/navigation', () => ({ reloadPage: vi.fn() }));

const identity = { deviceId: 'self', deviceKeyId: 'key', deviceName: 'Studio Workstation', platform: 'linux' };

describe('AppRoot start-up', () => {
  it('shows the loading screen, then the main view with the device name', async () => {
    const { container } = render(<AppRoot />);
    expect(screen.getByText('Starting Quillbay...')).toBeTruthy();
    expect(container.querySelector('.app > main.startup-state')).not.toBeNull();
    await shell.take('initialize_application').answer({ identity });
    expect(container.querySelector('.app > section.main-application')).not.toBeNull();
    expect(screen.getByText('Studio Workstation')).toBeTruthy();
    expect(container.querySelector('.startup-state')).toBeNull();
  });

  it.each([
    ['a message text', 'The Quillbay application context is unavailable.', 'The Quillbay application context is unavailable.'],
    ['an error object', new Error('broken entry'), 'broken entry'],
    ['anything else', { code: 3 }, 'Quillbay could not initialize.'],
  ])('shows the error screen for %s, and Try Again reloads', async (_, failure, text) => {
    const { container } = render(<AppRoot />);
    await shell.take('initialize_application').fail(failure);
    const card = container.querySelector('main.startup-state > section.startup-error')!;
    expect(card.querySelector('h1')!.textContent).toBe('Quillbay could not start');
    expect(card.querySelector('p')!.textContent).toBe(text);
    const button = screen.getByRole('button', { name: 'Try Again' });
    expect(button.getAttribute('type')).toBe('button');
    fireEvent.click(button);
    expect(reloadPage).toHaveBeenCalledOnce();
  });

  it('drops the outcome when it arrives after the root was removed', async () => {
    const { unmount } = render(<AppRoot />);
    const call = shell.take('initialize_application');
    unmount();
    await call.answer({ identity });
    expect(document.body.textContent).toBe('');
  });
});

describe('AppRoot removal of this device', () => {
  async function showMain() {
    const view = render(<AppRoot />);
    await shell.take('initialize_application').answer({ identity });
    return view;
  }

  it('clears the revoked runtime, then replaces the main view by the removed card', async () => {
    const { container } = await showMain();
    await shell.emit('current-device-removed', { deviceId: 'self' });
    expect(container.querySelector('.main-application')).not.toBeNull();
    await shell.take('clear_revoked_runtime').answer(null);
    expect(container.querySelector('.main-application')).toBeNull();
    expect(screen.getByRole('heading', { name: 'This device was removed' })).toBeTruthy();
    expect(
      screen.getByText('It is no longer part of your Quillbay account. Set it up again to use Quillbay on it.'),
    ).toBeTruthy();
    expect(container.querySelector('main.startup-state > section.startup-error')).not.toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Try Again' }));
    expect(reloadPage).toHaveBeenCalledOnce();
  });

  it('removes the main view and all its subscriptions even when clearing fails', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { container } = await showMain();
    await shell.take('get_online_devices').answer([]);
    expect(shell.activeListeners('online-peers-updated')).toHaveLength(1);
    await shell.emit('current-device-removed', { deviceId: 'self' });
    await shell.take('clear_revoked_runtime').fail('The Quillbay peer connection manager is unavailable.');
    expect(error).toHaveBeenCalledWith(
      '[application] could not clear                 revoked runtime:',
      'The Quillbay peer connection manager is unavailable.',
    );
    expect(container.querySelector('.main-application')).toBeNull();
    expect(shell.activeListeners('online-peers-updated')).toHaveLength(0);
    expect(shell.activeListeners('file-transfer-progress')).toHaveLength(0);
    expect(shell.activeListeners('current-device-removed')).toHaveLength(1);
  });

  it('clears once for each removal event', async () => {
    await showMain();
    await shell.emit('current-device-removed', { deviceId: 'self' });
    await shell.emit('current-device-removed', { deviceId: 'self' });
    expect(shell.callsOf('clear_revoked_runtime')).toHaveLength(2);
  });

  it('shows the main view when the identity answer comes after a removal', async () => {
    const { container } = render(<AppRoot />);
    await shell.emit('current-device-removed', { deviceId: 'self' });
    await shell.take('clear_revoked_runtime').answer(null);
    expect(screen.getByRole('heading', { name: 'This device was removed' })).toBeTruthy();
    await shell.take('initialize_application').answer({ identity });
    expect(container.querySelector('.main-application')).not.toBeNull();
  });

  it('ends a subscription confirmed after the root was removed', async () => {
    shell.autoConfirm = false;
    const { unmount } = render(<AppRoot />);
    const [listener] = shell.listenersOf('current-device-removed');
    unmount();
    await listener!.confirm();
    expect(listener!.ended).toBe(true);
  });
});
