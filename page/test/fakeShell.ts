// A stand-in for src/shell.ts: every invocation and every subscription stays
// pending until the test answers it, in whatever order the test chooses.
import { act, render, type RenderResult } from '@testing-library/preact';
import type { ComponentChild } from 'preact';
import type { DialogAnswer, DialogOptions } from '../src/shell';

export interface FakeCall {
  command: string;
  args: Record<string, unknown>;
  settled: boolean;
  answer(value?: unknown): Promise<void>;
  fail(failure: unknown): Promise<void>;
}

export interface FakeListener {
  event: string;
  confirmed: boolean;
  ended: boolean;
  confirm(): Promise<void>;
  fail(failure: unknown): Promise<void>;
}

// Lets every promise chain that is ready run, and Preact render.
// Effects run at the end of each act and may start more work, hence rounds.
export async function flush(): Promise<void> {
  for (let round = 0; round < 5; round += 1) {
    await act(async () => {
      for (let turn = 0; turn < 20; turn += 1) await Promise.resolve();
    });
  }
}

export class FakeShell {
  readonly calls: FakeCall[] = [];
  readonly listeners: Array<FakeListener & { handler(payload: unknown): void }> = [];
  // Subscriptions are confirmed at once unless a test holds them.
  autoConfirm = true;

  invoke = (command: string, args?: Record<string, unknown>): Promise<unknown> =>
    new Promise((resolve, reject) => {
      const call: FakeCall = {
        command,
        args: args ?? {},
        settled: false,
        answer: async (value: unknown = null) => {
          if (call.settled) throw new Error(`${command} was already answered`);
          call.settled = true;
          resolve(value);
          await flush();
        },
        fail: async (failure: unknown) => {
          if (call.settled) throw new Error(`${command} was already answered`);
          call.settled = true;
          reject(failure);
          await flush();
        },
      };
      this.calls.push(call);
    });

  listen = <T>(event: string, handler: (payload: T) => void): Promise<() => void> =>
    new Promise((resolve, reject) => {
      const listener = {
        event,
        confirmed: false,
        ended: false,
        handler: handler as (payload: unknown) => void,
        confirm: async () => {
          confirm();
          await flush();
        },
        fail: async (failure: unknown) => {
          listener.ended = true;
          reject(failure);
          await flush();
        },
      };
      const confirm = () => {
        listener.confirmed = true;
        resolve(() => {
          listener.ended = true;
        });
      };
      this.listeners.push(listener);
      if (this.autoConfirm) confirm();
    });

  openDialog = (options: DialogOptions): Promise<DialogAnswer> =>
    this.invoke('dialog.open', { ...options }) as Promise<DialogAnswer>;

  // Every call of a command, answered or not, in order.
  callsOf(command: string): FakeCall[] {
    return this.calls.filter((call) => call.command === command);
  }

  // The oldest unanswered call of a command.
  take(command: string): FakeCall {
    const call = this.calls.find((candidate) => candidate.command === command && !candidate.settled);
    if (!call) {
      const seen = this.calls.map((candidate) => `${candidate.command}${candidate.settled ? ' (answered)' : ''}`);
      throw new Error(`no pending ${command}; calls: ${seen.join(', ') || 'none'}`);
    }
    return call;
  }

  listenersOf(event: string): FakeListener[] {
    return this.listeners.filter((listener) => listener.event === event);
  }

  // Live subscriptions of an event: asked for and not ended.
  activeListeners(event: string): FakeListener[] {
    return this.listenersOf(event).filter((listener) => !listener.ended);
  }

  // Delivers an event as the shell does: to every handler whose
  // subscription has not been ended.
  async emit(event: string, payload: unknown): Promise<void> {
    for (const listener of this.listeners) {
      if (listener.event === event && !listener.ended) listener.handler(payload);
    }
    await flush();
  }
}

export let shell = new FakeShell();

export function resetShell(): FakeShell {
  shell = new FakeShell();
  return shell;
}

// The module that replaces src/shell.ts in component tests.
export const shellModule = {
  invoke: (command: string, args?: Record<string, unknown>) => shell.invoke(command, args),
  listen: <T>(event: string, handler: (payload: T) => void) => shell.listen(event, handler),
  openDialog: (options: DialogOptions) => shell.openDialog(options),
};

// Renders and lets the mounted views start their subscriptions and fetches.
export async function renderSettled(ui: ComponentChild): Promise<RenderResult> {
  const view = render(ui);
  await flush();
  return view;
}
