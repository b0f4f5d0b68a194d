import { mkdirSync } from 'node:fs';
import { readdir, readFile } from 'node:fs/promises';
import { join } from 'node:path';
import type { Server } from 'node:http';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { calls, distDir, emit, launchChromium, openPage, resultsDir, startPageServer, violations } from './harness';
import { mainAnswers, transferEvents } from './fixtures';

let server: Server;
let origin: string;
let browser: Browser;

beforeAll(async () => {
  ({ server, origin } = await startPageServer());
  browser = await launchChromium();
  mkdirSync(resultsDir, { recursive: true });
});

afterAll(async () => {
  await browser?.close();
  await new Promise((done) => server?.close(done));
});

describe('built files', () => {
  it('are exactly the document, one script, one style sheet and two logos', async () => {
    const files = (await readdir(distDir, { recursive: true, withFileTypes: true }))
      .filter((entry) => entry.isFile())
      .map((entry) => join(entry.parentPath, entry.name).slice(distDir.length + 1));
    const tagged = files.map((file) => file.replace(/^assets\/index-[A-Za-z0-9_-]{8}\.(js|css)$/, 'assets/index-<tag>.$1'));
    expect(tagged.sort()).toEqual([
      'assets/index-<tag>.css',
      'assets/index-<tag>.js',
      'index.html',
      'quillbay-mark.svg',
      'quillbay.svg',
    ]);
  });

  it('have a document with nothing inline and the two logos at their sizes', async () => {
    const html = await readFile(join(distDir, 'index.html'), 'utf8');
    expect(html).toMatch(/<html lang="en">/);
    expect(html).toMatch(/<meta charset="UTF-8"/);
    expect(html).toMatch(/<link rel="icon" type="image\/svg\+xml" href="\/quillbay.svg"/);
    expect(html).toMatch(/<meta name="viewport" content="width=device-width, initial-scale=1.0"/);
    expect(html).toMatch(/<title>Quillbay<\/title>/);
    expect(html).toMatch(/<script type="module" crossorigin src="\/assets\/index-[^"]{8}\.js"><\/script>/);
    expect(html).toMatch(/<link rel="stylesheet" crossorigin href="\/assets\/index-[^"]{8}\.css">/);
    expect(html).toMatch(/<body>\s*<div id="root"><\/div>\s*<\/body>/);
    expect(html.match(/<script/g)).toHaveLength(1);
    expect(html).not.toMatch(/<style|style=|modulepreload/);

    const icon = await readFile(join(distDir, 'quillbay.svg'), 'utf8');
    expect(icon).toMatch(/width="31.88" height="32" viewBox="0 0 256 257"/);
    const spare = await readFile(join(distDir, 'quillbay-mark.svg'), 'utf8');
    expect(spare).toMatch(/width="206" height="231"/);
    for (const logo of [icon, spare]) expect(logo).not.toMatch(/<text|quillbay/i);
  });
});

// Computed-style rules that a broken style sheet would change.
type Expected = string | RegExp | ((value: string) => boolean);
type StyleCheck = [selector: string, property: string, expected: Expected];

function px(value: string): number[] {
  return value.split(' ').map((part) => Number.parseFloat(part));
}

const twoEqualColumns = (value: string) => px(value).length === 2 && Math.abs(px(value)[0]! - px(value)[1]!) < 1;
const oneColumn = (value: string) => px(value).length === 1;
const oneLine = (selector: string): StyleCheck[] => [
  [selector, 'white-space', 'nowrap'],
  [selector, 'text-overflow', 'ellipsis'],
  [selector, 'overflow-x', 'hidden'],
];

const everySize: StyleCheck[] = [
  ['html', 'overflow-y', 'hidden'],
  ['body', 'margin-top', '0px'],
  ['.main-application', 'display', 'grid'],
  ['.main-application', 'overflow-y', 'hidden'],
  ['.main-application__send-area', 'display', 'grid'],
  ['.main-application__send-area', 'grid-template-columns', (value) => px(value).length === 3 && px(value)[0] === px(value)[2]],
  ['.main-application__send-button', 'grid-row-start', '1'],
  ['.main-application__send-error', 'grid-row-start', '2'],
  ['.file-selection-panel__list', 'overflow-y', 'auto'],
  ['.file-selection-panel__list', 'overflow-x', 'hidden'],
  ['.online-peer-list', 'overflow-y', 'auto'],
  ['.online-peer-list', 'overflow-x', 'hidden'],
  ...oneLine('.online-peer__name'),
  ...oneLine('.selected-file__name'),
  ...oneLine('.main-application__send-error'),
  ...oneLine('.peer-transfer__error'),
  ...oneLine('.peer-transfer__status > span:first-child'),
  ['.online-peer--selected', 'border-top-color', 'rgb(34, 139, 78)'],
  ['.online-peer--selected', 'box-shadow', /2px/],
  ['.main-application__send-button', 'transition-duration', /0\.15s/],
];

const wide: StyleCheck[] = [
  ['.app', 'align-items', 'center'],
  ['.app', 'padding-top', '20px'],
  ['.main-application', 'min-height', '520px'],
  ['.main-application__workspace', 'grid-template-columns', twoEqualColumns],
  ['.main-application__workspace', 'column-gap', '20px'],
];

const narrow: StyleCheck[] = [
  ['.app', 'align-items', 'flex-start'],
  ['.app', 'padding-top', '12px'],
  ['.main-application', 'min-height', '0px'],
  ['.main-application__workspace', 'grid-template-columns', oneColumn],
  ['.main-application__workspace', 'grid-template-rows', twoEqualColumns],
  ['.main-application__workspace', 'row-gap', '13.6px'],
  ['.main-application__device-bar', 'padding-left', '16px'],
  ['.main-application__send-area', 'padding-right', '16px'],
];

const overlay: StyleCheck[] = [
  ['.settings-overlay', 'position', 'fixed'],
  ...['top', 'right', 'bottom', 'left'].map((edge): StyleCheck => ['.settings-overlay', edge, '0px']),
  ['.settings-overlay', 'z-index', '20'],
  ['.settings-overlay', 'background-color', 'rgba(23, 32, 51, 0.35)'],
  ['.settings-panel__content', 'overflow-y', 'auto'],
  ['.managed-device-list', 'overflow-y', 'auto'],
  ['.managed-device-list', 'max-height', '300px'],
  ['.managed-device__details', 'overflow-wrap', 'anywhere'],
  ['.managed-device__details', 'white-space', 'normal'],
  ['.managed-device--current', 'border-top-color', 'rgb(34, 139, 78)'],
];

async function checkStyles(page: Page, checks: StyleCheck[]): Promise<void> {
  await settled(page);
  const found = await page.evaluate(
    (wanted) =>
      wanted.map(([selector, property]) => {
        const element = document.querySelector(selector);
        return element ? getComputedStyle(element).getPropertyValue(property) : `missing ${selector}`;
      }),
    checks.map(([selector, property]) => [selector, property] as const),
  );
  const failures = checks.flatMap(([selector, property, expected], index) => {
    const value = found[index]!;
    const ok =
      typeof expected === 'string' ? value === expected : expected instanceof RegExp ? expected.test(value) : expected(value);
    return ok ? [] : [`${selector} ${property}: ${value}`];
  });
  expect(failures).toEqual([]);
}

interface Box {
  top: number;
  bottom: number;
  left: number;
  right: number;
  width: number;
  height: number;
}

function box(page: Page, selector: string): Promise<Box> {
  return page.locator(selector).first().evaluate((element) => {
    const { top, bottom, left, right, width, height } = element.getBoundingClientRect();
    return { top, bottom, left, right, width, height };
  });
}

function overflows(page: Page, selector: string): Promise<{ vertical: boolean; horizontal: boolean }> {
  return page.locator(selector).first().evaluate((element) => ({
    vertical: element.scrollHeight > element.clientHeight + 1,
    horizontal: element.scrollWidth > element.clientWidth + 1,
  }));
}

// Transitions finish before anything is measured or pictured.
function settled(page: Page): Promise<unknown> {
  return page.waitForFunction(() => document.getAnimations().length === 0);
}

async function screenshot(page: Page, name: string, size: { width: number; height: number }) {
  await settled(page);
  await page.screenshot({ path: join(resultsDir, `${name}-${size.width}x${size.height}.png`) });
}

async function openMainWithActivity(size: { width: number; height: number }): Promise<Page> {
  const page = await openPage(browser, origin, size, { ...mainAnswers });
  await page.getByRole('button', { name: 'Travel Laptop' }).waitFor();
  for (const [event, payload] of transferEvents) await emit(page, event, payload);
  await page.getByRole('button', { name: 'Select Files' }).click();
  await page.getByRole('button', { name: 'Travel Laptop' }).click();
  await page.getByRole('button', { name: 'Send 9 Files' }).click();
  await page.getByRole('alert').filter({ hasText: 'Could not rename' }).waitFor();
  await page.mouse.move(0, 0);
  return page;
}

for (const size of [
  { width: 1000, height: 820 },
  { width: 700, height: 700 },
]) {
  const isNarrow = size.width <= 760;

  describe(`at ${size.width} × ${size.height}`, () => {
    it('shows the start-up states', async () => {
      const loading = await openPage(browser, origin, size, { initialize_application: 'pending' });
      await loading.getByText('Starting Quillbay...').waitFor();
      await screenshot(loading, 'loading', size);
      await checkStyles(loading, [['.startup-state', 'overflow-y', 'auto']]);

      const failed = await openPage(browser, origin, size, {
        initialize_application: { error: 'The Quillbay application context is unavailable.' },
      });
      await failed.getByRole('heading', { name: 'Quillbay could not start' }).waitFor();
      await screenshot(failed, 'startup-error', size);
      const card = await box(failed, '.startup-error');
      expect(card.width).toBeLessThanOrEqual(42 * 16 + 0.5);
      await checkStyles(failed, [
        ['.startup-error button', 'cursor', 'default'],
        ['.startup-error button', 'border-top-style', 'none'],
      ]);
      for (const page of [loading, failed]) expect(await violations(page)).toEqual([]);
      await loading.context().close();
      await failed.context().close();
    });

    it('lays out the main view: columns, one-line names, lists that scroll inside their panels', async () => {
      const empty = await openPage(browser, origin, size, { ...mainAnswers, get_online_devices: { value: [] } });
      await empty.getByText('No other Quillbay devices are currently online.').waitFor();
      await screenshot(empty, 'main-empty', size);
      await empty.context().close();

      const page = await openMainWithActivity(size);
      await screenshot(page, 'main', size);
      await checkStyles(page, [...everySize, ...(isNarrow ? narrow : wide)]);

      // The activity column: at least 135 px and at most 42 % of the row
      // (110 px and 40 % in a narrow window).
      const row = await page.locator('.online-peer').first().evaluate((element) => {
        const style = getComputedStyle(element);
        const content = element.clientWidth - Number.parseFloat(style.paddingLeft) - Number.parseFloat(style.paddingRight);
        return { content, columns: style.gridTemplateColumns };
      });
      const activity = px(row.columns)[1]!;
      const [least, share] = isNarrow ? [110, 0.4] : [135, 0.42];
      expect(activity).toBeCloseTo(Math.max(least, share * row.content), 0);

      // Long texts are cut, not wrapped.
      for (const selector of ['.online-peer:nth-child(2) .online-peer__name', '.selected-file:first-child .selected-file__name', '.main-application__send-error', '.peer-transfer__error']) {
        expect((await overflows(page, selector)).horizontal, selector).toBe(true);
        const lines = await page.locator(selector).first().evaluate((element) => element.getClientRects().length);
        expect(lines, selector).toBe(1);
      }

      // Side by side in a wide window, file panel above devices in a narrow one.
      const files = await box(page, '.file-selection-panel');
      const devices = await box(page, '.online-devices-panel');
      if (isNarrow) {
        expect(devices.top).toBeGreaterThan(files.bottom);
        expect(Math.abs(devices.height - files.height)).toBeLessThan(1);
      } else {
        expect(devices.left).toBeGreaterThan(files.right);
        expect(Math.abs(devices.width - files.width)).toBeLessThan(1);
      }

      // The send button sits above the error, both centred in the send area.
      const area = await box(page, '.main-application__send-area');
      const button = await box(page, '.main-application__send-button');
      const error = await box(page, '.main-application__send-error');
      expect(button.bottom).toBeLessThanOrEqual(error.top);
      for (const part of [button, error]) {
        expect(Math.abs(part.left + part.width / 2 - (area.left + area.width / 2))).toBeLessThan(1);
      }
      expect(area.bottom).toBeLessThanOrEqual(size.height);

      // Both lists overflow and scroll inside their panels; the headers, the
      // device bar and the send area stay where they are.
      for (const list of ['.file-selection-panel__list', '.online-peer-list']) {
        expect((await overflows(page, list)).vertical, list).toBe(true);
      }
      const fixed = ['.main-panel__header', '.main-application__device-bar', '.main-application__send-area'];
      const before = await Promise.all(fixed.map((selector) => box(page, selector)));
      await page.locator('.file-selection-panel__list').evaluate((element) => element.scrollBy(0, 400));
      await page.locator('.online-peer-list').evaluate((element) => element.scrollBy(0, 400));
      expect(await page.locator('.file-selection-panel__list').evaluate((element) => element.scrollTop)).toBeGreaterThan(0);
      expect(await Promise.all(fixed.map((selector) => box(page, selector)))).toEqual(before);
      expect(await page.evaluate(() => document.scrollingElement!.scrollTop)).toBe(0);

      expect(await violations(page)).toEqual([]);
      await page.context().close();
    });

    it('lays the settings overlay over the whole window', async () => {
      const page = await openMainWithActivity(size);
      await page.getByRole('button', { name: 'Settings' }).click();
      await page.getByText('/home/ada/Downloads/Quillbay').waitFor();
      await page.getByRole('checkbox', { name: 'Select Kitchen Tablet' }).check();
      await page.getByRole('button', { name: 'Rename' }).nth(1).click();
      await page.mouse.move(0, 0);
      await screenshot(page, 'settings', size);
      await checkStyles(page, overlay);

      const tint = await box(page, '.settings-overlay');
      expect(tint).toEqual({ top: 0, left: 0, bottom: size.height, right: size.width, width: size.width, height: size.height });
      const card = await box(page, '.settings-panel');
      const inner = { width: size.width - 48, height: size.height - 48 };
      expect(card.width).toBeCloseTo(Math.min(760, inner.width), 0);
      expect(card.height).toBeLessThanOrEqual(Math.min(680, 0.9 * inner.height) + 0.5);
      expect(Math.abs(card.left + card.width / 2 - size.width / 2)).toBeLessThan(1);

      // A long managed name wraps inside its row instead of overflowing it.
      const name = page.locator('.managed-device:nth-child(3) .managed-device__name-row strong');
      expect(await name.evaluate((element) => element.getClientRects()[0]!.height)).toBeGreaterThan(30);
      const details = await box(page, '.managed-device:nth-child(3) .managed-device__details');
      expect((await box(page, '.managed-device:nth-child(3) .managed-device__name-row strong')).right).toBeLessThanOrEqual(details.right + 0.5);

      // The device list scrolls inside its 300 px; the panel header stays.
      expect((await overflows(page, '.managed-device-list')).vertical).toBe(true);
      const header = await box(page, '.settings-panel__header');
      await page.locator('.settings-panel__content').evaluate((element) => element.scrollBy(0, 400));
      expect(await box(page, '.settings-panel__header')).toEqual(header);
      await screenshot(page, 'settings-scrolled', size);

      expect(await violations(page)).toEqual([]);
      await page.context().close();
    });

    it('shows the card after this device was removed', async () => {
      const page = await openPage(browser, origin, size, { ...mainAnswers });
      await page.getByRole('button', { name: 'Travel Laptop' }).waitFor();
      await emit(page, 'current-device-removed', { deviceId: 'device-self' });
      await page.getByRole('heading', { name: 'This device was removed' }).waitFor();
      await screenshot(page, 'removed', size);
      expect((await calls(page)).filter((call) => call.command === 'clear_revoked_runtime')).toHaveLength(1);
      expect(await page.locator('.main-application').count()).toBe(0);
      expect(await violations(page)).toEqual([]);
      await page.context().close();
    });
  });
}
