import type { TransferRecord } from '../src/transfers';

export function transferRecord(change: Partial<TransferRecord>): TransferRecord {
  return {
    transferId: 't',
    deviceId: 'laptop',
    fileName: 'a.txt',
    direction: 'outgoing',
    transferredBytes: 0,
    totalBytes: 100,
    status: 'in-progress',
    errorMessage: null,
    ...change,
  };
}
