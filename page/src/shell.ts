// The page's only way to the native side. The shell installs a frozen entry
// object at document start; everything here goes through it.

interface ShellEntry {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  register(callback: (payload: unknown) => void): number;
  unregister(id: number): void;
  dispatch(id: number, payload: unknown): void;
}

declare global {
  interface Window {
    readonly __QUILLBAY_IPC__?: ShellEntry;
  }
}

export type DialogAnswer = string | string[] | null;

export interface DialogOptions {
  multiple: boolean;
  directory: boolean;
}

function entry(): ShellEntry {
  const found = window.__QUILLBAY_IPC__;
  if (!found) {
    throw 'The Quillbay shell is not available.';
  }
  return found;
}

// Resolves with the native answer; rejects with the native message text.
export function invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return entry().invoke(command, args ?? {}) as Promise<T>;
  } catch (failure) {
    return Promise.reject(failure);
  }
}

// Resolves with an unlisten function once the shell has confirmed the
// subscription. Unlistening drops the handler locally first, so that no late
// delivery reaches it, and then ends the native subscription.
export async function listen<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
  const shell = entry();
  const handlerId = shell.register((payload) => handler(payload as T));
  let eventId: number;
  try {
    eventId = await invoke<number>('event.listen', { event, handler: handlerId });
  } catch (failure) {
    shell.unregister(handlerId);
    throw failure;
  }
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    shell.unregister(handlerId);
    invoke('event.unlisten', { event, eventId }).catch(() => undefined);
  };
}

export function openDialog(options: DialogOptions): Promise<DialogAnswer> {
  return invoke<DialogAnswer>('dialog.open', { multiple: options.multiple, directory: options.directory });
}
