import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from './shell';
import { failureMessage } from './failure';
import { subscribe } from './subscription';
import { BrandHeader } from './BrandHeader';
import { FileSelectionPanel, type SelectedFile } from './FileSelectionPanel';
import { OnlineDeviceList, useOnlineDevicesFeed, type ConnectionStates } from './OnlineDevices';
import { SettingsPanel } from './SettingsPanel';
import { useTransferList } from './transfers';
import type { DeviceIdentity, PeerConnectionState, PeerConnectionStatePayload } from './types';

export const CONNECT_TIMEOUT_MS = 15_000;

export function sendErrorText(failure: unknown): string {
  return failureMessage(failure) ?? 'The files could not be sent.';
}

export function sendButtonLabel(isSending: boolean, fileCount: number): string {
  if (isSending) return 'Sending...';
  return fileCount === 1 ? 'Send File' : `Send ${fileCount} Files`;
}

type SetConnectionState = (deviceId: string, state: PeerConnectionState) => void;

// Asks the native side to connect and waits until the connection is ready:
// the first of a "connected" event, another state for the device, or the
// timeout (counted from the subscription's confirmation) decides.
export async function connectAndWait(deviceId: string, setConnectionState: SetConnectionState): Promise<void> {
  setConnectionState(deviceId, 'connecting');
  let timer: ReturnType<typeof setTimeout> | undefined;
  let settle: (failure?: unknown) => void = () => undefined;
  const ready = new Promise<void>((resolve, reject) => {
    let settled = false;
    settle = (failure?: unknown) => {
      if (settled) return;
      settled = true;
      if (failure === undefined) resolve();
      else reject(failure);
    };
  });
  ready.catch(() => undefined);
  const subscription = subscribe<PeerConnectionStatePayload>('peer-connection-state-changed', (payload) => {
    if (payload.deviceId !== deviceId) return;
    if (payload.state === 'connected') settle();
    else settle(new Error('The peer connection closed before it became ready.'));
  });
  subscription.confirmed.then(
    (live) => {
      if (!live) return;
      timer = setTimeout(
        () => settle(new Error('Timed out while connecting to the selected device.')),
        CONNECT_TIMEOUT_MS,
      );
    },
    (failure: unknown) => settle(failure),
  );
  try {
    await invoke('connect_to_peer', { deviceId });
    await ready;
  } catch (failure) {
    setConnectionState(deviceId, 'disconnected');
    throw failure;
  } finally {
    clearTimeout(timer);
    subscription.end();
  }
}

export interface MainApplicationProps {
  identity: DeviceIdentity;
}

export function MainApplication({ identity }: MainApplicationProps) {
  const [selectedFiles, setSelectedFiles] = useState<SelectedFile[]>([]);
  const [selectedDeviceId, setSelectedDeviceId] = useState<string | null>(null);
  const [connectionStates, setConnectionStates] = useState<ConnectionStates>({});
  const [isSending, setIsSending] = useState(false);
  const [sendError, setSendError] = useState<string | null>(null);
  const [isSettingsOpen, setIsSettingsOpen] = useState(false);
  const { peers, isLoading, error } = useOnlineDevicesFeed();
  const transfers = useTransferList();

  // The send loop reads these between awaits, so it needs their latest values.
  const sending = useRef(false);
  const latestConnectionStates = useRef(connectionStates);
  latestConnectionStates.current = connectionStates;

  const setConnectionState: SetConnectionState = (deviceId, state) => {
    setConnectionStates((states) => {
      const next = { ...states, [deviceId]: state };
      latestConnectionStates.current = next;
      return next;
    });
  };

  useEffect(() => {
    const subscription = subscribe<PeerConnectionStatePayload>('peer-connection-state-changed', (payload) =>
      setConnectionState(payload.deviceId, payload.state),
    );
    subscription.confirmed.catch(() => undefined);
    return () => subscription.end();
  }, []);

  useEffect(() => {
    if (selectedDeviceId !== null && !peers.some((peer) => peer.deviceId === selectedDeviceId)) {
      setSelectedDeviceId(null);
    }
  }, [peers, selectedDeviceId]);

  const onFilesSelected = (picked: SelectedFile[]) => {
    setSelectedFiles((files) => {
      const next = files.slice();
      for (const file of picked) {
        const index = next.findIndex((existing) => existing.path === file.path);
        if (index >= 0) next[index] = file;
        else next.push(file);
      }
      return next;
    });
    setSendError(null);
  };

  const onDeviceSelected = (deviceId: string) => {
    setSelectedDeviceId((selected) => (selected === deviceId ? null : deviceId));
    setSendError(null);
  };

  const sendSelectedFiles = async () => {
    if (selectedDeviceId === null || selectedFiles.length === 0 || sending.current) return;
    const deviceId = selectedDeviceId;
    const files = selectedFiles;
    sending.current = true;
    setIsSending(true);
    setSendError(null);
    try {
      if ((latestConnectionStates.current[deviceId] ?? 'disconnected') !== 'connected') {
        await connectAndWait(deviceId, setConnectionState);
      }
      for (const file of files) {
        await invoke('send_file', { deviceId, filePath: file.path });
      }
      setSelectedFiles([]);
    } catch (failure) {
      console.error('[file-transfer] could not send files:', failure);
      setSendError(sendErrorText(failure));
    }
    try {
      await invoke('disconnect_from_peer', { deviceId });
    } catch (failure) {
      console.error('[peer-connection] could not disconnect after transfer:', failure);
    }
    setConnectionState(deviceId, 'disconnected');
    sending.current = false;
    setIsSending(false);
  };

  const canSend = selectedFiles.length > 0 && selectedDeviceId !== null && !isSending;

  return (
    <section class="main-application">
      <BrandHeader />
      <div class="main-application__device-bar">
        <div class="main-application__current-device">
          <span>Current device</span>
          <strong>{identity.deviceName}</strong>
        </div>
        <button type="button" class="main-application__settings-button" onClick={() => setIsSettingsOpen(true)}>
          Settings
        </button>
      </div>
      <div class="main-application__workspace">
        <FileSelectionPanel
          selectedFiles={selectedFiles}
          disabled={isSending}
          onFilesSelected={onFilesSelected}
          onFileRemoved={(path) => setSelectedFiles((files) => files.filter((file) => file.path !== path))}
          onFilesCleared={() => setSelectedFiles([])}
        />
        <section class="online-devices-panel">
          <div class="main-panel__header">
            <div>
              <h2>Online Devices</h2>
              <p class="description">Select a device to receive the files.</p>
            </div>
          </div>
          <OnlineDeviceList
            peers={peers}
            isLoading={isLoading}
            error={error}
            selectedDeviceId={selectedDeviceId}
            connectionStates={connectionStates}
            transfers={transfers}
            disabled={isSending}
            onDeviceSelected={onDeviceSelected}
          />
        </section>
      </div>
      <div class="main-application__send-area">
        {sendError !== null && (
          <p class="main-application__send-error" role="alert">
            {sendError}
          </p>
        )}
        <button type="button" class="main-application__send-button" disabled={!canSend} onClick={sendSelectedFiles}>
          {sendButtonLabel(isSending, selectedFiles.length)}
        </button>
      </div>
      {isSettingsOpen && (
        <div class="settings-overlay">
          <SettingsPanel onClose={() => setIsSettingsOpen(false)} />
        </div>
      )}
    </section>
  );
}
