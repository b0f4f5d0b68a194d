import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from './shell';
import { failureMessage } from './failure';
import { subscribe } from './subscription';
import { MainApplication } from './MainApplication';
import { reloadPage } from './navigation';
import type { DeviceIdentity } from './types';

export type AppState =
  | { kind: 'loading' }
  | { kind: 'error'; message: string }
  | { kind: 'main'; identity: DeviceIdentity }
  | { kind: 'removed' };

export function startupErrorText(failure: unknown): string {
  return failureMessage(failure) ?? 'Quillbay could not initialize.';
}

function StartupCard({ title, text }: { title: string; text: string }) {
  return (
    <main class="startup-state">
      <section class="startup-error">
        <h1>{title}</h1>
        <p>{text}</p>
        <button type="button" onClick={() => reloadPage()}>
          Try Again
        </button>
      </section>
    </main>
  );
}

export function AppRoot() {
  const [state, setState] = useState<AppState>({ kind: 'loading' });
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    invoke<{ identity: DeviceIdentity }>('initialize_application').then(
      (answer) => {
        if (mounted.current) setState({ kind: 'main', identity: answer.identity });
      },
      (failure: unknown) => {
        if (mounted.current) setState({ kind: 'error', message: startupErrorText(failure) });
      },
    );

    const removal = subscribe('current-device-removed', async () => {
      try {
        await invoke('clear_revoked_runtime');
      } catch (failure) {
        console.error('[application] could not clear                 revoked runtime:', failure);
      }
      if (mounted.current) setState({ kind: 'removed' });
    });
    removal.confirmed.catch(() => undefined);

    return () => {
      mounted.current = false;
      removal.end();
    };
  }, []);

  return (
    <div class="app">
      {state.kind === 'loading' && (
        <main class="startup-state">
          <p>Starting Quillbay...</p>
        </main>
      )}
      {state.kind === 'error' && <StartupCard title="Quillbay could not start" text={state.message} />}
      {state.kind === 'main' && <MainApplication identity={state.identity} />}
      {state.kind === 'removed' && (
        <StartupCard
          title="This device was removed"
          text="It is no longer part of your Quillbay account. Set it up again to use Quillbay on it."
        />
      )}
    </div>
  );
}
