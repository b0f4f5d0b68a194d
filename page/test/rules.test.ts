import { describe, expect, it } from 'vitest';
import { progressPercent, transferForDevice, transferStatusLabel } from '../src/transfers';
import { transferRecord } from './records';
import { platformLabel } from '../src/OnlineDevices';
import { fileBaseName } from '../src/FileSelectionPanel';
import { sendButtonLabel, sendErrorText } from '../src/MainApplication';
import { startupErrorText } from '../src/AppRoot';
import { deviceManagementErrorText, lastSeenLabel } from '../src/managedDevices';
import { removalQuestion } from '../src/SettingsPanel';

describe('progressPercent', () => {
  it.each([
    ['1 of 3 bytes', { transferredBytes: 1, totalBytes: 3 }, 33],
    ['2 of 3 bytes', { transferredBytes: 2, totalBytes: 3 }, 67],
    ['a half rounds up', { transferredBytes: 1, totalBytes: 8 }, 13],
    ['more bytes than the size', { transferredBytes: 5, totalBytes: 3 }, 100],
    ['a zero size while running', { transferredBytes: 0, totalBytes: 0 }, 0],
    ['a completed zero-byte file', { status: 'completed', totalBytes: 0 }, 100],
    ['completed beats the counts', { status: 'completed', transferredBytes: 1, totalBytes: 9 }, 100],
    ['failed keeps its counts', { status: 'failed', transferredBytes: 1, totalBytes: 4 }, 25],
  ] as const)('%s', (_, change, percent) => {
    expect(progressPercent(transferRecord(change))).toBe(percent);
  });
});

describe('transferStatusLabel', () => {
  it.each([
    ['completed', 'incoming', 'Completed'],
    ['failed', 'outgoing', 'Failed'],
    ['in-progress', 'incoming', 'Receiving 42%'],
    ['in-progress', 'outgoing', 'Sending 42%'],
  ] as const)('%s %s', (status, direction, label) => {
    expect(transferStatusLabel(transferRecord({ status, direction }), 42)).toBe(label);
  });
});

describe('transferForDevice', () => {
  const older = transferRecord({ transferId: 'a', status: 'completed' });
  const running = transferRecord({ transferId: 'b' });
  const newer = transferRecord({ transferId: 'c', status: 'failed' });
  const other = transferRecord({ transferId: 'x', deviceId: 'other' });
  it.each([
    ['no record of the device', [other], null],
    ['the running one over a newer finished one', [older, running, newer, other], running],
    ['the last one when none runs', [older, newer, other], newer],
  ] as const)('%s', (_, records, expected) => {
    expect(transferForDevice('laptop', [...records])).toBe(expected);
  });
});

describe('platformLabel', () => {
  it.each([
    ['windows', 'Windows'],
    ['linux', 'Linux'],
    ['macos', 'macOS'],
    ['beos', ''],
  ])('%s', (platform, label) => {
    expect(platformLabel(platform)).toBe(label);
  });
});

describe('fileBaseName', () => {
  it.each([
    ['/home/ada/report.pdf', 'report.pdf'],
    ['C:\\Users\\ada\\report.pdf', 'report.pdf'],
    ['C:\\Users/ada\\mixed.txt', 'mixed.txt'],
    ['plain.txt', 'plain.txt'],
    ['/home/ada/folder/', ''],
  ])('%s', (path, name) => {
    expect(fileBaseName(path)).toBe(name);
  });
});

describe('failure texts', () => {
  const rules = [
    ['startupErrorText', startupErrorText, 'Quillbay could not initialize.'],
    ['sendErrorText', sendErrorText, 'The files could not be sent.'],
    ['deviceManagementErrorText', deviceManagementErrorText, 'Device management failed.'],
  ] as const;
  it.each(rules)('%s', (_, rule, fallback) => {
    expect(rule('Command dialog.save not allowed by ACL')).toBe('Command dialog.save not allowed by ACL');
    expect(rule('')).toBe('');
    expect(rule(new Error('Timed out while connecting to the selected device.'))).toBe(
      'Timed out while connecting to the selected device.',
    );
    for (const other of [null, undefined, 42, { message: 'not an error' }]) expect(rule(other)).toBe(fallback);
  });
});

describe('send button label', () => {
  it.each([
    [false, 0, 'Send 0 Files'],
    [false, 1, 'Send File'],
    [false, 3, 'Send 3 Files'],
    [true, 1, 'Sending...'],
  ])('sending %s with %i files', (sending, count, label) => {
    expect(sendButtonLabel(sending, count)).toBe(label);
  });
});

describe('device panel texts', () => {
  it('words the last sighting and the removal question', () => {
    expect(lastSeenLabel(null)).toBe('Never seen');
    const instant = Date.UTC(2026, 0, 2, 3, 4, 5);
    expect(lastSeenLabel(instant)).toBe(`Last seen ${new Date(instant).toLocaleString()}`);
    expect(removalQuestion(1)).toBe('Remove the selected device?');
    expect(removalQuestion(3)).toBe('Remove 3 selected devices?');
  });
});
