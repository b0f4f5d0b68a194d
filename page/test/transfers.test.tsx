import { render } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import { flush, renderSettled, shell } from './fakeShell';
import { PROGRESS_DISPLAY_INTERVAL_MS, useTransferList, type TransferRecord } from '../src/transfers';

vi.mock('../src/shell', () => import('./fakeShell').then((module) => module.shellModule));

let shown: TransferRecord[] = [];
function Probe() {
  shown = useTransferList();
  return null;
}

const started = (transferId: string, fileName = 'report.pdf') => ({
  transferId,
  deviceId: 'laptop',
  fileName,
  direction: 'incoming',
  totalBytes: 300,
});

const events = ['file-transfer-started', 'file-transfer-progress', 'file-transfer-completed', 'file-transfer-failed'];

describe('TransferList', () => {
  it('folds the four events into one record per transfer, in the order they started', async () => {
    await renderSettled(<Probe />);
    await shell.emit('file-transfer-started', started('a'));
    await shell.emit('file-transfer-started', started('b', 'photo.jpg'));
    await shell.emit('file-transfer-progress', { transferId: 'a', deviceId: 'laptop', direction: 'incoming', transferredBytes: 120, totalBytes: 310 });
    expect(shown.map((record) => [record.transferId, record.transferredBytes, record.totalBytes, record.status])).toEqual([
      ['a', 120, 310, 'in-progress'],
      ['b', 0, 300, 'in-progress'],
    ]);

    await shell.emit('file-transfer-completed', { ...started('a', 'report (1).pdf'), totalBytes: 305 });
    expect(shown[0]).toMatchObject({ fileName: 'report (1).pdf', transferredBytes: 305, totalBytes: 305, status: 'completed' });

    await shell.emit('file-transfer-failed', { transferId: 'b', deviceId: 'laptop', fileName: null, direction: 'incoming', message: 'Digest mismatch' });
    expect(shown[1]).toMatchObject({ fileName: 'photo.jpg', status: 'failed', errorMessage: 'Digest mismatch', transferredBytes: 0 });

    // A repeated start puts the record back in its place, from zero.
    await shell.emit('file-transfer-started', started('a', 'again.pdf'));
    expect(shown.map((record) => [record.transferId, record.fileName, record.status])).toEqual([
      ['a', 'again.pdf', 'in-progress'],
      ['b', 'photo.jpg', 'failed'],
    ]);
  });

  it('shows the latest progress of each transfer at most once per interval, and other events at once', async () => {
    const progress = (transferId: string, transferredBytes: number) =>
      shell.emit('file-transfer-progress', { transferId, deviceId: 'laptop', direction: 'incoming', transferredBytes, totalBytes: 300 });
    const bytes = () => shown.map((record) => [record.transferId, record.transferredBytes, record.status]);
    const wait = async (ms: number) => {
      vi.advanceTimersByTime(ms);
      await flush();
    };
    await renderSettled(<Probe />);
    await shell.emit('file-transfer-started', started('a'));
    await shell.emit('file-transfer-started', started('b'));

    await progress('a', 10);
    expect(bytes()).toEqual([['a', 10, 'in-progress'], ['b', 0, 'in-progress']]);
    await progress('a', 20);
    await progress('b', 5);
    await progress('a', 30);
    await wait(PROGRESS_DISPLAY_INTERVAL_MS - 1);
    expect(bytes()).toEqual([['a', 10, 'in-progress'], ['b', 0, 'in-progress']]);
    await wait(1);
    expect(bytes()).toEqual([['a', 30, 'in-progress'], ['b', 5, 'in-progress']]);

    // Held progress goes ahead of a completion, and never comes after it.
    await progress('b', 200);
    await progress('a', 40);
    await shell.emit('file-transfer-completed', { ...started('a'), totalBytes: 300 });
    expect(bytes()).toEqual([['a', 300, 'completed'], ['b', 200, 'in-progress']]);
    await wait(PROGRESS_DISPLAY_INTERVAL_MS);
    expect(bytes()).toEqual([['a', 300, 'completed'], ['b', 200, 'in-progress']]);

    // After a quiet interval the next progress shows at once again.
    await progress('b', 250);
    expect(bytes()).toEqual([['a', 300, 'completed'], ['b', 250, 'in-progress']]);
  });

  it('ignores events of a transfer whose start it never saw', async () => {
    await renderSettled(<Probe />);
    await shell.emit('file-transfer-progress', { transferId: 'x', deviceId: 'laptop', direction: 'outgoing', transferredBytes: 1, totalBytes: 2 });
    await shell.emit('file-transfer-completed', started('x'));
    await shell.emit('file-transfer-failed', { transferId: 'x', deviceId: 'laptop', fileName: 'x', direction: 'outgoing', message: 'm' });
    expect(shown).toEqual([]);
  });
});

describe('TransferEventsFeed', () => {
  it('logs each event and says when all four listeners are ready', async () => {
    shell.autoConfirm = false;
    render(<Probe />);
    expect(shell.listeners.map((listener) => listener.event)).toEqual(events);
    for (const listener of shell.listeners.slice(0, 3)) await listener.confirm();
    expect(console.log).not.toHaveBeenCalledWith('[file-transfer] listeners ready');
    await shell.listeners[3]!.confirm();
    expect(console.log).toHaveBeenCalledWith('[file-transfer] listeners ready');
    const payload = started('a');
    await shell.emit('file-transfer-started', payload);
    expect(console.log).toHaveBeenCalledWith('[file-transfer] event started:', payload);
  });

  it('ends every subscription when removed, also those confirmed later', async () => {
    shell.autoConfirm = false;
    const { unmount } = render(<Probe />);
    await shell.listeners[0]!.confirm();
    unmount();
    for (const listener of shell.listeners.slice(1)) await listener.confirm();
    expect(shell.listeners.every((listener) => listener.ended)).toBe(true);
    expect(console.log).not.toHaveBeenCalledWith('[file-transfer] listeners ready');
  });

  it('logs a refused subscription and keeps the others', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    shell.autoConfirm = false;
    const { unmount } = render(<Probe />);
    await shell.listeners[0]!.confirm();
    await shell.listeners[1]!.fail('Command event.listen not allowed by ACL');
    expect(error).toHaveBeenCalledWith('[file-transfer] listener registration failed:', 'Command event.listen not allowed by ACL');
    await shell.emit('file-transfer-started', started('a'));
    expect(shown).toHaveLength(1);
    unmount();
    expect(shell.listeners[0]!.ended).toBe(true);
  });
});
