// Records the native side sends to the page.

export type Platform = 'windows' | 'linux' | 'macos';
export type SignalingState = 'disconnected' | 'connecting' | 'connected';
export type PeerConnectionState = 'connecting' | 'connected' | 'disconnected';
export type TransferDirection = 'outgoing' | 'incoming';

export interface DeviceIdentity {
  deviceId: string;
  deviceKeyId: string;
  deviceName: string;
  platform: Platform;
}

export interface OnlineDevice {
  deviceId: string;
  name: string;
  platform: Platform;
}

export interface ManagedDevice {
  deviceId: string;
  name: string;
  platform: Platform;
  lastSeenAt: number | null;
  current: boolean;
}

export interface PeerConnectionStatePayload {
  deviceId: string;
  state: PeerConnectionState;
}

export interface TransferStartedPayload {
  transferId: string;
  deviceId: string;
  fileName: string;
  direction: TransferDirection;
  totalBytes: number;
}

export type TransferCompletedPayload = TransferStartedPayload;

export interface TransferProgressPayload {
  transferId: string;
  deviceId: string;
  direction: TransferDirection;
  transferredBytes: number;
  totalBytes: number;
}

export interface TransferFailedPayload {
  transferId: string;
  deviceId: string;
  fileName: string | null;
  direction: TransferDirection;
  message: string;
}
