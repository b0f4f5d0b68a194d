import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from './shell';
import { failureMessage } from './failure';
import type { ManagedDevice } from './types';

export function deviceManagementErrorText(failure: unknown): string {
  return failureMessage(failure) ?? 'Device management failed.';
}

export function lastSeenLabel(lastSeenAt: number | null): string {
  if (lastSeenAt === null) return 'Never seen';
  return `Last seen ${new Date(lastSeenAt).toLocaleString()}`;
}

export interface ManagedDevicesStore {
  devices: ManagedDevice[];
  isLoading: boolean;
  error: string | null;
  refresh(): Promise<void>;
  renameDevice(deviceId: string, name: string): Promise<void>;
  removeDevices(deviceIds: string[]): Promise<void>;
}

interface StoreState {
  devices: ManagedDevice[];
  isLoading: boolean;
  error: string | null;
}

// The account's devices for as long as the settings panel is shown: answers
// that arrive after it was closed change nothing.
export function useManagedDevicesStore(): ManagedDevicesStore {
  const [state, setState] = useState<StoreState>({ devices: [], isLoading: true, error: null });
  const shown = useRef(true);

  const update = (change: (current: StoreState) => StoreState) => {
    if (shown.current) setState(change);
  };

  // Sets the error line and passes the failure on to the caller.
  const failed = (failure: unknown): never => {
    update((current) => ({ ...current, error: deviceManagementErrorText(failure) }));
    throw failure;
  };

  const refresh = async () => {
    update((current) => ({ ...current, isLoading: true, error: null }));
    try {
      const devices = await invoke<ManagedDevice[]>('get_managed_devices');
      update((current) => ({ ...current, devices }));
    } catch (failure) {
      update((current) => ({ ...current, error: deviceManagementErrorText(failure) }));
    } finally {
      update((current) => ({ ...current, isLoading: false }));
    }
  };

  const renameDevice = async (deviceId: string, name: string) => {
    update((current) => ({ ...current, error: null }));
    const renamed = await invoke<{ deviceId: string; name: string }>('rename_managed_device', { deviceId, name }).catch(
      failed,
    );
    update((current) => ({
      ...current,
      devices: current.devices.map((device) =>
        device.deviceId === renamed.deviceId ? { ...device, name: renamed.name } : device,
      ),
    }));
  };

  const removeDevices = async (deviceIds: string[]) => {
    update((current) => ({ ...current, error: null }));
    const removed = await invoke<{ revokedDeviceIds: string[] }>('remove_managed_devices', { deviceIds }).catch(failed);
    const revoked = new Set(removed.revokedDeviceIds);
    update((current) => ({
      ...current,
      devices: current.devices.filter((device) => !revoked.has(device.deviceId)),
    }));
  };

  useEffect(() => {
    shown.current = true;
    void refresh();
    return () => {
      shown.current = false;
    };
  }, []);

  return { ...state, refresh, renameDevice, removeDevices };
}
