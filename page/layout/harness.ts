// Serves the built page as the window does (same policy header) and drives it
// in Debian's Chromium with a fake shell entry object installed before load.
import { createServer, type Server } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type Page } from 'playwright-core';

export const distDir = fileURLToPath(new URL('../dist', import.meta.url));
export const resultsDir = fileURLToPath(new URL('../test-results', import.meta.url));

export const contentSecurityPolicy = [
  "base-uri 'self'",
  'connect-src ipc:',
  "default-src 'self'",
  "frame-src 'none'",
  "img-src 'self' data:",
  "object-src 'none'",
  "style-src 'self'",
  "script-src 'self'",
].join('; ');

const contentTypes: Record<string, string> = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
};

export async function startPageServer(): Promise<{ server: Server; origin: string }> {
  const server = createServer(async (request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? '/', 'http://localhost').pathname);
    let file = normalize(join(distDir, path));
    if (!file.startsWith(distDir) || path.endsWith('/')) file = join(distDir, 'index.html');
    let body: Buffer;
    try {
      body = await readFile(file);
    } catch {
      file = join(distDir, 'index.html');
      body = await readFile(file);
    }
    const type = contentTypes[extname(file)] ?? 'application/octet-stream';
    const headers: Record<string, string> = { 'Content-Type': type, 'X-Content-Type-Options': 'nosniff' };
    if (type === 'text/html') headers['Content-Security-Policy'] = contentSecurityPolicy;
    response.writeHead(200, headers);
    response.end(body);
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  const address = server.address();
  if (address === null || typeof address === 'string') throw new Error('no server address');
  return { server, origin: `http://127.0.0.1:${address.port}` };
}

export function launchChromium(): Promise<Browser> {
  // playwright-core gives every launch a fresh, empty profile of its own.
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// What the fake shell answers: a value, a rejection text, or nothing yet
// (the call stays pending until the test releases it).
export type FakeAnswer = { value: unknown } | { error: string } | 'pending';
export type FakeAnswers = Record<string, FakeAnswer>;

export interface FakeCall {
  command: string;
  args: Record<string, unknown>;
}

// Runs in the page before its script: the entry object as the shell
// installs it, answering from the table, plus a control object for the test.
function installFakeShell(answers: FakeAnswers): void {
  type Pending = { command: string; resolve(value: unknown): void; reject(message: string): void };
  const callbacks = new Map<number, (payload: unknown) => void>();
  const listeners = new Map<string, Map<number, number>>();
  const calls: FakeCall[] = [];
  const pending: Pending[] = [];
  const violations: string[] = [];
  let nextHandler = 1;
  let nextEvent = 1;

  const invoke = (command: string, args?: Record<string, unknown>): Promise<unknown> => {
    const given = args ?? {};
    calls.push({ command, args: given });
    if (command === 'event.listen') {
      const eventId = nextEvent++;
      const byEvent = listeners.get(given.event as string) ?? new Map<number, number>();
      byEvent.set(eventId, given.handler as number);
      listeners.set(given.event as string, byEvent);
      return Promise.resolve(eventId);
    }
    if (command === 'event.unlisten') {
      listeners.get(given.event as string)?.delete(given.eventId as number);
      return Promise.resolve(null);
    }
    const answer = answers[command];
    if (answer === undefined || answer === 'pending') {
      return new Promise((resolve, reject) => pending.push({ command, resolve, reject }));
    }
    if ('error' in answer) return Promise.reject(answer.error);
    return Promise.resolve(structuredClone(answer.value));
  };

  const entry = Object.freeze({
    invoke,
    register(callback: (payload: unknown) => void) {
      const id = nextHandler++;
      callbacks.set(id, callback);
      return id;
    },
    unregister(id: number) {
      callbacks.delete(id);
    },
    dispatch(id: number, payload: unknown) {
      callbacks.get(id)?.(payload);
    },
  });
  Object.defineProperty(window, '__QUILLBAY_IPC__', { value: entry, writable: false, configurable: false, enumerable: false });

  document.addEventListener('securitypolicyviolation', (event) => {
    violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });

  Object.defineProperty(window, '__QUILLBAY_FAKE__', {
    value: {
      calls,
      violations,
      emit(event: string, payload: unknown) {
        for (const handler of listeners.get(event)?.values() ?? []) entry.dispatch(handler, payload);
      },
      answer(command: string, answer: FakeAnswer) {
        answers[command] = answer;
      },
      release(command: string, value: unknown) {
        const index = pending.findIndex((call) => call.command === command);
        if (index < 0) throw new Error(`no pending ${command}`);
        pending.splice(index, 1)[0]!.resolve(value);
      },
    },
  });
}

export async function openPage(
  browser: Browser,
  origin: string,
  size: { width: number; height: number },
  answers: FakeAnswers,
): Promise<Page> {
  const context = await browser.newContext({ viewport: size, locale: 'en-GB', timezoneId: 'UTC' });
  const page = await context.newPage();
  await page.addInitScript(installFakeShell, answers);
  await page.goto(`${origin}/`);
  return page;
}

export function emit(page: Page, event: string, payload: unknown): Promise<void> {
  return page.evaluate(([name, value]) => (window as any).__QUILLBAY_FAKE__.emit(name, value), [event, payload] as const);
}

export function violations(page: Page): Promise<string[]> {
  return page.evaluate(() => (window as any).__QUILLBAY_FAKE__.violations as string[]);
}

export function calls(page: Page): Promise<FakeCall[]> {
  return page.evaluate(() => (window as any).__QUILLBAY_FAKE__.calls as FakeCall[]);
}
