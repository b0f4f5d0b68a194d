import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, openDialog } from './shell';
import { lastSeenLabel, useManagedDevicesStore } from './managedDevices';
import { platformLabel } from './OnlineDevices';

export const NAME_MAX_LENGTH = 64;

export interface SettingsPanelProps {
  onClose(): void;
}

export function removalQuestion(count: number): string {
  return count === 1 ? 'Remove the selected device?' : `Remove ${count} selected devices?`;
}

export function SettingsPanel({ onClose }: SettingsPanelProps) {
  const [receiveDirectoryPath, setReceiveDirectoryPath] = useState('');
  const [isChangingDirectory, setIsChangingDirectory] = useState(false);
  const [selectedDeviceIds, setSelectedDeviceIds] = useState<string[]>([]);
  const [editingDeviceId, setEditingDeviceId] = useState<string | null>(null);
  const [editedName, setEditedName] = useState('');
  const [isRemoving, setIsRemoving] = useState(false);
  const store = useManagedDevicesStore();

  // Answers that arrive after the panel was closed are dropped; the guards
  // and the editor are read between awaits, so they are kept in refs as well.
  const shown = useRef(true);
  const changing = useRef(false);
  const removing = useRef(false);
  const editing = useRef<string | null>(null);
  editing.current = editingDeviceId;
  const nameInput = useRef<HTMLInputElement>(null);

  const loadReceiveDirectory = async () => {
    try {
      const path = await invoke<string>('get_receive_directory');
      if (shown.current) setReceiveDirectoryPath(path);
    } catch (failure) {
      console.error('[settings] could not load receive directory:', failure);
    }
  };

  useEffect(() => {
    shown.current = true;
    void loadReceiveDirectory();
    return () => {
      shown.current = false;
    };
  }, []);

  useEffect(() => {
    if (editingDeviceId !== null) nameInput.current?.focus();
  }, [editingDeviceId]);

  const changeReceiveDirectory = async () => {
    if (changing.current) return;
    changing.current = true;
    setIsChangingDirectory(true);
    try {
      const answer = await openDialog({ directory: true, multiple: false });
      if (answer === null || Array.isArray(answer)) return;
      await invoke('set_receive_directory', { path: answer });
      if (shown.current) setReceiveDirectoryPath(answer);
    } catch (failure) {
      console.error('[settings] could not change receive directory:', failure);
    } finally {
      changing.current = false;
      if (shown.current) setIsChangingDirectory(false);
    }
  };

  const toggleDeviceSelection = (deviceId: string) => {
    setSelectedDeviceIds((selected) =>
      selected.includes(deviceId) ? selected.filter((id) => id !== deviceId) : [...selected, deviceId],
    );
  };

  const startRename = (deviceId: string, name: string) => {
    editing.current = deviceId;
    setEditingDeviceId(deviceId);
    setEditedName(name);
  };

  const cancelRename = () => {
    editing.current = null;
    setEditingDeviceId(null);
    setEditedName('');
  };

  const saveRename = async (deviceId: string) => {
    const name = editedName.trim();
    if (name === '') return;
    try {
      await store.renameDevice(deviceId, name);
    } catch {
      return; // the editor stays open with its text; the error line tells
    }
    // Only the editor of the saved row: it may have moved on meanwhile.
    if (shown.current && editing.current === deviceId) cancelRename();
  };

  const removeSelectedDevices = async () => {
    if (selectedDeviceIds.length === 0 || removing.current) return;
    if (!window.confirm(removalQuestion(selectedDeviceIds.length))) return;
    removing.current = true;
    setIsRemoving(true);
    try {
      await store.removeDevices(selectedDeviceIds);
      if (shown.current) setSelectedDeviceIds([]);
    } catch {
      // the selection stays; the error line tells
    } finally {
      removing.current = false;
      if (shown.current) setIsRemoving(false);
    }
  };

  return (
    <section class="settings-panel">
      <header class="settings-panel__header">
        <div>
          <h2>Settings</h2>
          <p>Configure Quillbay and manage the devices of your account.</p>
        </div>
        <button type="button" class="settings-panel__close" aria-label="Close settings" onClick={() => onClose()}>
          <span aria-hidden="true">{'\u00D7'}</span>
        </button>
      </header>
      <div class="settings-panel__content">
        <section class="settings-section">
          <div class="settings-section__header">
            <div>
              <h3>File Storage</h3>
              <p>Choose where incoming files are saved.</p>
            </div>
          </div>
          <div class="settings-save-location">
            <div>
              <span class="settings-label">Save incoming files to</span>
              <span class="settings-save-location__path">{receiveDirectoryPath === '' ? 'Loading...' : receiveDirectoryPath}</span>
            </div>
            <button
              type="button"
              class="settings-button"
              disabled={isChangingDirectory}
              onClick={changeReceiveDirectory}
            >
              {isChangingDirectory ? 'Changing...' : 'Change'}
            </button>
          </div>
        </section>
        <section class="settings-section">
          <div class="settings-section__header">
            <div>
              <h3>Devices</h3>
              <p>Rename or remove the devices of your account.</p>
            </div>
            <button type="button" class="settings-button" disabled={store.isLoading} onClick={() => store.refresh()}>
              {store.isLoading ? 'Refreshing...' : 'Refresh'}
            </button>
          </div>
          {store.error !== null && (
            <p class="settings-error" role="alert">
              {store.error}
            </p>
          )}
          {store.isLoading && store.devices.length === 0 ? (
            <p class="settings-message">Loading devices...</p>
          ) : (
            <div class="managed-device-list">
              {store.devices.map((device) => {
                const isEditing = editingDeviceId === device.deviceId;
                return (
                  <article
                    key={device.deviceId}
                    class={device.current ? 'managed-device managed-device--current' : 'managed-device'}
                  >
                    <input
                      type="checkbox"
                      aria-label={`Select ${device.name}`}
                      checked={selectedDeviceIds.includes(device.deviceId)}
                      onChange={() => toggleDeviceSelection(device.deviceId)}
                    />
                    <div class="managed-device__details">
                      {isEditing ? (
                        <input
                          ref={nameInput}
                          type="text"
                          class="managed-device__name-input"
                          value={editedName}
                          maxLength={NAME_MAX_LENGTH}
                          onInput={(event) => setEditedName(event.currentTarget.value)}
                          onKeyDown={(event) => {
                            if (event.key === 'Enter') {
                              event.preventDefault();
                              void saveRename(device.deviceId);
                            } else if (event.key === 'Escape') {
                              event.preventDefault();
                              cancelRename();
                            }
                          }}
                        />
                      ) : (
                        <div class="managed-device__name-row">
                          <strong>{device.name}</strong>
                          {device.current && <span class="managed-device__current">Current device</span>}
                        </div>
                      )}
                    </div>
                    <div class="managed-device__actions">
                      {isEditing ? (
                        <>
                          <button
                            type="button"
                            class="settings-button settings-button--save"
                            disabled={editedName.trim() === ''}
                            onClick={() => void saveRename(device.deviceId)}
                          >
                            Save
                          </button>
                          <button type="button" class="settings-button settings-button--cancel" onClick={cancelRename}>
                            Cancel
                          </button>
                        </>
                      ) : (
                        <button
                          type="button"
                          class="settings-button"
                          onClick={() => startRename(device.deviceId, device.name)}
                        >
                          Rename
                        </button>
                      )}
                    </div>
                    <div class="managed-device__metadata">
                      <span>{platformLabel(device.platform)}</span>
                      <span>{lastSeenLabel(device.lastSeenAt)}</span>
                    </div>
                  </article>
                );
              })}
            </div>
          )}
          <div class="settings-device-actions">
            <span>
              {selectedDeviceIds.length === 0 ? 'No devices selected' : `${selectedDeviceIds.length} selected`}
            </span>
            <button
              type="button"
              class="settings-remove-button"
              disabled={selectedDeviceIds.length === 0 || isRemoving}
              onClick={removeSelectedDevices}
            >
              {isRemoving ? 'Removing...' : 'Remove Selected'}
            </button>
          </div>
        </section>
      </div>
    </section>
  );
}
