import { useEffect, useState } from 'preact/hooks';
import { invoke } from './shell';
import { failureText } from './failure';
import { follow } from './subscription';
import { progressPercent, transferForDevice, transferStatusLabel, type TransferRecord } from './transfers';
import type { OnlineDevice, PeerConnectionState } from './types';

export function platformLabel(platform: string): string {
  switch (platform) {
    case 'windows':
      return 'Windows';
    case 'linux':
      return 'Linux';
    case 'macos':
      return 'macOS';
    default:
      return '';
  }
}

export interface OnlineDevicesFeed {
  peers: OnlineDevice[];
  isLoading: boolean;
  error: string | null;
}

export function useOnlineDevicesFeed(): OnlineDevicesFeed {
  const [feed, setFeed] = useState<OnlineDevicesFeed>({ peers: [], isLoading: true, error: null });

  useEffect(
    () =>
      follow<OnlineDevice[], OnlineDevice[]>({
        event: 'online-peers-updated',
        fetch: () => invoke<OnlineDevice[]>('get_online_devices'),
        onEvent: (peers) => setFeed({ peers, error: null, isLoading: false }),
        onAnswer: (peers) => setFeed((current) => ({ ...current, peers, error: null })),
        onFailure: (failure) => setFeed((current) => ({ ...current, error: failureText(failure) })),
        onSettled: () => setFeed((current) => ({ ...current, isLoading: false })),
      }),
    [],
  );

  return feed;
}

export type ConnectionStates = Readonly<Record<string, PeerConnectionState>>;

export interface PeerActivityProps {
  connectionState: string;
  transfer: TransferRecord | null;
}

export function PeerActivity({ connectionState, transfer }: PeerActivityProps) {
  if (transfer !== null) {
    const percent = progressPercent(transfer);
    return (
      <div class="peer-transfer">
        <div class="peer-transfer__status">
          <span>{transferStatusLabel(transfer, percent)}</span>
          {transfer.status === 'in-progress' && <span>{percent}%</span>}
        </div>
        <progress class="peer-transfer__progress" max={100} value={percent} />
        {transfer.status === 'failed' && transfer.errorMessage !== null && (
          <span class="peer-transfer__error">{transfer.errorMessage}</span>
        )}
      </div>
    );
  }
  if (connectionState === 'connecting') return <span class="online-peer__connection-status">Connecting...</span>;
  if (connectionState === 'connected') return <span class="online-peer__connection-status">Ready</span>;
  return <span class="online-peer__selection-hint">Select device</span>;
}

export interface OnlineDeviceListProps {
  peers: OnlineDevice[];
  isLoading: boolean;
  error: string | null;
  selectedDeviceId: string | null;
  connectionStates: ConnectionStates;
  transfers: TransferRecord[];
  disabled?: boolean;
  onDeviceSelected(deviceId: string): void;
}

export function OnlineDeviceList(props: OnlineDeviceListProps) {
  const { peers, isLoading, error, selectedDeviceId, connectionStates, transfers, disabled = false } = props;
  if (isLoading) return <p class="online-peer-list__message">Loading online devices...</p>;
  if (error !== null) {
    return (
      <p class="online-peer-list__error" role="alert">
        Could not load online devices: {error}
      </p>
    );
  }
  if (peers.length === 0) {
    return <p class="online-peer-list__message">No other Quillbay devices are currently online.</p>;
  }
  return (
    <div class="online-peer-list">
      {peers.map((peer) => {
        const selected = peer.deviceId === selectedDeviceId;
        const classes = ['online-peer', selected && 'online-peer--selected', disabled && 'online-peer--disabled'];
        return (
          <button
            key={peer.deviceId}
            type="button"
            class={classes.filter(Boolean).join(' ')}
            aria-pressed={selected ? 'true' : 'false'}
            disabled={disabled}
            onClick={() => props.onDeviceSelected(peer.deviceId)}
          >
            <div class="online-peer__details">
              <h3 class="online-peer__name">{peer.name}</h3>
              <p class="online-peer__platform">{platformLabel(peer.platform)}</p>
            </div>
            <div class="online-peer__activity">
              <PeerActivity
                connectionState={connectionStates[peer.deviceId] ?? 'disconnected'}
                transfer={transferForDevice(peer.deviceId, transfers)}
              />
            </div>
          </button>
        );
      })}
    </div>
  );
}
