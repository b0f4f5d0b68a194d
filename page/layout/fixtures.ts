// What the fake shell answers in the browser checks: enough files, devices
// and long names to overflow every list and every one-line text.
import type { FakeAnswers } from './harness';

export const identity = {
  deviceId: 'device-self',
  deviceKeyId: 'key-self',
  deviceName: 'Studio Workstation',
  platform: 'linux',
};

const longName = 'Conference room display behind the reception desk on the third floor of the east wing';

export const onlinePeers = [
  { deviceId: 'device-laptop', name: 'Travel Laptop', platform: 'macos' },
  { deviceId: 'device-long', name: longName, platform: 'windows' },
  { deviceId: 'device-tablet', name: 'Kitchen Tablet', platform: 'linux' },
  { deviceId: 'device-desktop', name: 'Home Desktop', platform: 'windows' },
  { deviceId: 'device-server', name: 'Basement Server', platform: 'linux' },
  { deviceId: 'device-air', name: 'Old MacBook Air', platform: 'macos' },
  { deviceId: 'device-frame', name: 'Photo Frame', platform: 'linux' },
];

export const pickedFiles = [
  '/home/ada/Videos/holiday-2025-the-long-version-with-every-single-clip-we-took-on-the-coast-road.mp4',
  '/home/ada/Documents/tax-return.pdf',
  '/home/ada/Pictures/IMG_0042.jpg',
  '/home/ada/Pictures/IMG_0043.jpg',
  '/home/ada/Music/demo-tape.flac',
  '/home/ada/Documents/notes.txt',
  '/home/ada/Documents/contract-draft.docx',
  '/home/ada/Downloads/installer.iso',
  '/home/ada/Pictures/panorama.png',
];

const day = 24 * 60 * 60 * 1000;
const seen = Date.UTC(2026, 2, 14, 9, 30);

export const managedDevices = [
  { deviceId: 'device-self', name: 'Studio Workstation', platform: 'linux', lastSeenAt: seen, current: true },
  { deviceId: 'device-laptop', name: 'Travel Laptop', platform: 'macos', lastSeenAt: seen - day, current: false },
  {
    deviceId: 'device-long',
    name: `${longName}, next to the coffee machine that never works`,
    platform: 'windows',
    lastSeenAt: seen - 3 * day,
    current: false,
  },
  { deviceId: 'device-tablet', name: 'Kitchen Tablet', platform: 'linux', lastSeenAt: null, current: false },
  { deviceId: 'device-desktop', name: 'Home Desktop', platform: 'windows', lastSeenAt: seen - 9 * day, current: false },
  { deviceId: 'device-server', name: 'Basement Server', platform: 'linux', lastSeenAt: seen - 40 * day, current: false },
];

export const longSendError =
  'Could not rename the device: the connection to the signaling relay was reset while the offer for this device was queued';

export const mainAnswers: FakeAnswers = {
  initialize_application: { value: { identity } },
  get_signaling_state: { value: 'connected' },
  get_online_devices: { value: onlinePeers },
  'dialog.open': { value: pickedFiles },
  connect_to_peer: { error: longSendError },
  disconnect_from_peer: { value: null },
  get_receive_directory: { value: '/home/ada/Downloads/Quillbay' },
  get_managed_devices: { value: managedDevices },
  clear_revoked_runtime: { value: null },
};

// Events that put a transfer block on three device buttons and a connection
// state on a fourth.
export const transferEvents: Array<[string, unknown]> = [
  ['file-transfer-started', { transferId: 't-1', deviceId: 'device-long', fileName: 'a.mp4', direction: 'outgoing', totalBytes: 1000 }],
  ['file-transfer-progress', { transferId: 't-1', deviceId: 'device-long', direction: 'outgoing', transferredBytes: 420, totalBytes: 1000 }],
  ['file-transfer-started', { transferId: 't-2', deviceId: 'device-tablet', fileName: 'b.pdf', direction: 'incoming', totalBytes: 10 }],
  [
    'file-transfer-failed',
    {
      transferId: 't-2',
      deviceId: 'device-tablet',
      fileName: null,
      direction: 'incoming',
      message: 'The received file does not match its SHA-256 digest and was discarded',
    },
  ],
  ['file-transfer-started', { transferId: 't-3', deviceId: 'device-desktop', fileName: 'c.txt', direction: 'outgoing', totalBytes: 0 }],
  ['file-transfer-completed', { transferId: 't-3', deviceId: 'device-desktop', fileName: 'c.txt', direction: 'outgoing', totalBytes: 0 }],
  ['peer-connection-state-changed', { deviceId: 'device-server', state: 'connected' }],
  ['peer-connection-state-changed', { deviceId: 'device-air', state: 'connecting' }],
];
