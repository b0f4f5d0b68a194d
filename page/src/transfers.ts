import { useEffect, useRef, useState } from 'preact/hooks';
import { subscribe } from './subscription';
import type {
  TransferCompletedPayload,
  TransferDirection,
  TransferFailedPayload,
  TransferProgressPayload,
  TransferStartedPayload,
} from './types';

export type TransferStatus = 'in-progress' | 'completed' | 'failed';

export interface TransferRecord {
  transferId: string;
  deviceId: string;
  fileName: string;
  direction: TransferDirection;
  transferredBytes: number;
  totalBytes: number;
  status: TransferStatus;
  errorMessage: string | null;
}

export interface TransferEventHandlers {
  onStarted(payload: TransferStartedPayload): void;
  onProgress(payload: TransferProgressPayload): void;
  onCompleted(payload: TransferCompletedPayload): void;
  onFailed(payload: TransferFailedPayload): void;
}

const transferEvents = [
  ['file-transfer-started', 'started', 'onStarted'],
  ['file-transfer-progress', 'progress', 'onProgress'],
  ['file-transfer-completed', 'completed', 'onCompleted'],
  ['file-transfer-failed', 'failed', 'onFailed'],
] as const;

// TransferEventsFeed: the four file-transfer subscriptions for the life of
// the view that uses it.
export function useTransferEventsFeed(handlers: TransferEventHandlers): void {
  const current = useRef(handlers);
  current.current = handlers;

  useEffect(() => {
    let removed = false;
    const subscriptions = transferEvents.map(([event, word, handler]) =>
      subscribe<never>(event, (payload) => {
        console.log(`[file-transfer] event ${word}:`, payload);
        current.current[handler](payload);
      }),
    );
    Promise.all(subscriptions.map((subscription) => subscription.confirmed)).then(
      () => {
        if (!removed) console.log('[file-transfer] listeners ready');
      },
      (failure: unknown) => {
        console.error('[file-transfer] listener registration failed:', failure);
      },
    );
    return () => {
      removed = true;
      for (const subscription of subscriptions) subscription.end();
    };
  }, []);
}

function updateRecord(
  records: TransferRecord[],
  transferId: string,
  change: (record: TransferRecord) => TransferRecord,
): TransferRecord[] {
  const index = records.findIndex((record) => record.transferId === transferId);
  if (index < 0) return records;
  const next = records.slice();
  next[index] = change(records[index]!);
  return next;
}

// TransferList: every transfer of this view, in the order they first started.
// Progress is shown at most this often. Each change of the page costs the
// web view a frame, and where the compositor runs in software (no GPU) a
// frame takes tens of milliseconds of several cores: at the native side's
// ten events a second per transfer that competes with the transfer itself.
export const PROGRESS_DISPLAY_INTERVAL_MS = 250;

function withProgress(records: TransferRecord[], payloads: Iterable<TransferProgressPayload>): TransferRecord[] {
  let next = records;
  for (const payload of payloads) {
    next = updateRecord(next, payload.transferId, (record) => ({
      ...record,
      transferredBytes: payload.transferredBytes,
      totalBytes: payload.totalBytes,
    }));
  }
  return next;
}

export function useTransferList(): TransferRecord[] {
  const [transfers, setTransfers] = useState<TransferRecord[]>([]);
  // The latest progress of each transfer not shown yet, the timer that will
  // show it, and when progress was last shown.
  const pending = useRef(new Map<string, TransferProgressPayload>());
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const lastShown = useRef(Number.NEGATIVE_INFINITY);

  const showPending = () => {
    if (timer.current !== null) {
      clearTimeout(timer.current);
      timer.current = null;
    }
    if (pending.current.size === 0) return;
    const payloads = [...pending.current.values()];
    pending.current.clear();
    lastShown.current = Date.now();
    setTransfers((records) => withProgress(records, payloads));
  };

  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );

  useTransferEventsFeed({
    onStarted(payload) {
      showPending();
      const record: TransferRecord = {
        transferId: payload.transferId,
        deviceId: payload.deviceId,
        fileName: payload.fileName,
        direction: payload.direction,
        transferredBytes: 0,
        totalBytes: payload.totalBytes,
        status: 'in-progress',
        errorMessage: null,
      };
      setTransfers((records) => {
        const index = records.findIndex((existing) => existing.transferId === record.transferId);
        if (index < 0) return [...records, record];
        const next = records.slice();
        next[index] = record;
        return next;
      });
    },
    onProgress(payload) {
      pending.current.set(payload.transferId, payload);
      if (timer.current !== null) return;
      const wait = lastShown.current + PROGRESS_DISPLAY_INTERVAL_MS - Date.now();
      if (wait <= 0) showPending();
      else timer.current = setTimeout(showPending, wait);
    },
    onCompleted(payload) {
      showPending();
      setTransfers((records) =>
        updateRecord(records, payload.transferId, (record) => ({
          ...record,
          fileName: payload.fileName,
          transferredBytes: payload.totalBytes,
          totalBytes: payload.totalBytes,
          status: 'completed',
          errorMessage: null,
        })),
      );
    },
    onFailed(payload) {
      showPending();
      setTransfers((records) =>
        updateRecord(records, payload.transferId, (record) => ({
          ...record,
          fileName: payload.fileName ?? record.fileName,
          status: 'failed',
          errorMessage: payload.message,
        })),
      );
    },
  });

  return transfers;
}

export function transferForDevice(deviceId: string, records: TransferRecord[]): TransferRecord | null {
  const own = records.filter((record) => record.deviceId === deviceId);
  if (own.length === 0) return null;
  const running = own.filter((record) => record.status === 'in-progress');
  return running.length > 0 ? running[running.length - 1]! : own[own.length - 1]!;
}

export function progressPercent(record: TransferRecord): number {
  if (record.status === 'completed') return 100;
  if (record.totalBytes <= 0) return 0;
  return Math.min(100, Math.round((record.transferredBytes / record.totalBytes) * 100));
}

export function transferStatusLabel(record: TransferRecord, percent: number): string {
  switch (record.status) {
    case 'completed':
      return 'Completed';
    case 'failed':
      return 'Failed';
    case 'in-progress':
      return record.direction === 'incoming' ? `Receiving ${percent}%` : `Sending ${percent}%`;
  }
}
