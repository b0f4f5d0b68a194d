import { render, screen } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import { renderSettled, shell } from './fakeShell';
import { SignalingStatus } from '../src/BrandHeader';
import { OnlineDeviceList, useOnlineDevicesFeed, type OnlineDeviceListProps } from '../src/OnlineDevices';
import { transferRecord } from './records';

vi.mock('../src/shell', () => import('./fakeShell').then((module) => module.shellModule));

const laptop = { deviceId: 'laptop', name: 'Travel Laptop', platform: 'macos' as const };
const tablet = { deviceId: 'tablet', name: 'Kitchen Tablet', platform: 'linux' as const };

function status(): string {
  return screen.getByText(/^Signaling server:/).textContent!;
}

describe('SignalingStateFeed', () => {
  it('subscribes first, then shows the fetched state', async () => {
    await renderSettled(<SignalingStatus />);
    expect(status()).toBe('Signaling server: Disconnected');
    expect(shell.callsOf('get_signaling_state')).toHaveLength(1);
    expect(shell.calls[0]!.command).toBe('get_signaling_state');
    expect(shell.listenersOf('signaling-state-changed')).toHaveLength(1);
    await shell.take('get_signaling_state').answer('connecting');
    expect(status()).toBe('Signaling server: Connecting\u2026');
  });

  it('keeps the state of an event that arrived while the fetch ran', async () => {
    await renderSettled(<SignalingStatus />);
    await shell.emit('signaling-state-changed', { state: 'connected' });
    await shell.take('get_signaling_state').answer('disconnected');
    expect(status()).toBe('Signaling server: Connected');
  });

  it('adds an alert on a failed fetch, keeps the last state, and the next event removes it', async () => {
    await renderSettled(<SignalingStatus />);
    await shell.take('get_signaling_state').fail('The signaling connection state is unavailable.');
    expect(status()).toBe('Signaling server: Disconnected');
    expect(screen.getByRole('alert').textContent).toBe(
      'Could not read signaling status: The signaling connection state is unavailable.',
    );
    await shell.emit('signaling-state-changed', { state: 'connecting' });
    expect(screen.queryByRole('alert')).toBeNull();
    expect(status()).toBe('Signaling server: Connecting\u2026');
  });

  it('reports a refused subscription and fetches nothing', async () => {
    shell.autoConfirm = false;
    render(<SignalingStatus />);
    await shell.listenersOf('signaling-state-changed')[0]!.fail('Command event.listen not allowed by ACL');
    expect(screen.getByRole('alert').textContent).toBe(
      'Could not read signaling status: Command event.listen not allowed by ACL',
    );
    expect(shell.callsOf('get_signaling_state')).toHaveLength(0);
  });
});

function FeedList() {
  const feed = useOnlineDevicesFeed();
  return (
    <OnlineDeviceList
      {...feed}
      selectedDeviceId={null}
      connectionStates={{}}
      transfers={[]}
      onDeviceSelected={() => undefined}
    />
  );
}

function names(): string[] {
  return screen.queryAllByRole('heading', { level: 3 }).map((heading) => heading.textContent!);
}

describe('OnlineDevicesFeed', () => {
  it('shows the event list over an older fetch answer, and stops loading with the event', async () => {
    await renderSettled(<FeedList />);
    expect(screen.getByText('Loading online devices...')).toBeTruthy();
    await shell.emit('online-peers-updated', [tablet]);
    expect(screen.queryByText('Loading online devices...')).toBeNull();
    expect(names()).toEqual(['Kitchen Tablet']);
    await shell.take('get_online_devices').answer([laptop, tablet]);
    expect(names()).toEqual(['Kitchen Tablet']);
  });

  it('shows a failed fetch even after an event, and the next event clears it', async () => {
    await renderSettled(<FeedList />);
    await shell.emit('online-peers-updated', [laptop]);
    await shell.take('get_online_devices').fail('The online device list is unavailable.');
    expect(screen.getByRole('alert').textContent).toBe(
      'Could not load online devices: The online device list is unavailable.',
    );
    expect(names()).toEqual([]);
    await shell.emit('online-peers-updated', [tablet]);
    expect(screen.queryByRole('alert')).toBeNull();
    expect(names()).toEqual(['Kitchen Tablet']);
  });

  it('tells when no other device is online', async () => {
    await renderSettled(<FeedList />);
    await shell.take('get_online_devices').answer([laptop]);
    await shell.emit('online-peers-updated', []);
    expect(screen.getByText('No other Quillbay devices are currently online.').className).toBe(
      'online-peer-list__message',
    );
  });

  it('ends a subscription confirmed after the feed was removed, and fetches nothing', async () => {
    shell.autoConfirm = false;
    const { unmount } = render(<FeedList />);
    unmount();
    const [listener] = shell.listenersOf('online-peers-updated');
    await listener!.confirm();
    expect(listener!.ended).toBe(true);
    expect(shell.callsOf('get_online_devices')).toHaveLength(0);
  });

  it('drops an answer that arrives after the feed was removed', async () => {
    const { unmount } = await renderSettled(<FeedList />);
    const fetch = shell.take('get_online_devices');
    unmount();
    await fetch.answer([laptop]);
    expect(shell.activeListeners('online-peers-updated')).toHaveLength(0);
    expect(document.body.textContent).toBe('');
  });
});

function renderList(change: Partial<OnlineDeviceListProps>) {
  const props: OnlineDeviceListProps = {
    peers: [laptop],
    isLoading: false,
    error: null,
    selectedDeviceId: null,
    connectionStates: {},
    transfers: [],
    onDeviceSelected: vi.fn(),
    ...change,
  };
  const view = render(<OnlineDeviceList {...props} />);
  return { ...view, props, button: view.container.querySelector('button')! };
}

describe('OnlineDeviceList', () => {
  it('gives each device a button with its name, platform and selection state', () => {
    const { button, props } = renderList({ peers: [laptop, { ...tablet, platform: 'beos' as never }], selectedDeviceId: 'laptop' });
    const [first, second] = screen.getAllByRole('button');
    expect(first!.className).toBe('online-peer online-peer--selected');
    expect(first!.getAttribute('aria-pressed')).toBe('true');
    expect(second!.className).toBe('online-peer');
    expect(second!.getAttribute('aria-pressed')).toBe('false');
    expect(first!.querySelector('.online-peer__platform')!.textContent).toBe('macOS');
    expect(second!.querySelector('.online-peer__platform')!.textContent).toBe('');
    button.click();
    expect(props.onDeviceSelected).toHaveBeenCalledWith('laptop');
  });

  it('disables every device while a send runs', () => {
    renderList({ peers: [laptop, tablet], disabled: true });
    for (const button of screen.getAllByRole('button')) {
      expect(button.className).toBe('online-peer online-peer--disabled');
      expect((button as HTMLButtonElement).disabled).toBe(true);
    }
  });

  it.each([
    ['no entry', {}, 'online-peer__selection-hint', 'Select device'],
    ['disconnected', { laptop: 'disconnected' }, 'online-peer__selection-hint', 'Select device'],
    ['connecting', { laptop: 'connecting' }, 'online-peer__connection-status', 'Connecting...'],
    ['connected', { laptop: 'connected' }, 'online-peer__connection-status', 'Ready'],
  ] as const)('shows the connection state when no transfer exists: %s', (_, connectionStates, className, text) => {
    const { button } = renderList({ connectionStates });
    const shown = button.querySelector('.online-peer__activity > span')!;
    expect([shown.className, shown.textContent]).toEqual([className, text]);
  });

  it.each([
    ['running', transferRecord({ transferredBytes: 42 }), ['Sending 42%', '42%'], 42, null],
    ['incoming', transferRecord({ direction: 'incoming', transferredBytes: 7 }), ['Receiving 7%', '7%'], 7, null],
    ['completed', transferRecord({ status: 'completed' }), ['Completed'], 100, null],
    ['failed', transferRecord({ status: 'failed', transferredBytes: 50, errorMessage: 'Digest mismatch' }), ['Failed'], 50, 'Digest mismatch'],
    ['failed without a message', transferRecord({ status: 'failed' }), ['Failed'], 0, null],
  ] as const)('shows the transfer block over the connection state: %s', (_, record, spans, value, error) => {
    const { button } = renderList({ transfers: [record], connectionStates: { laptop: 'connecting' } });
    expect(button.querySelector('.online-peer__connection-status')).toBeNull();
    const status = [...button.querySelectorAll('.peer-transfer__status > span')].map((span) => span.textContent);
    expect(status).toEqual(spans);
    const bar = button.querySelector('progress.peer-transfer__progress') as HTMLProgressElement;
    expect([bar.max, bar.value]).toEqual([100, value]);
    expect(button.querySelector('.peer-transfer__error')?.textContent ?? null).toBe(error);
  });
});
