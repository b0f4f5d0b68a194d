import { useEffect, useState } from 'preact/hooks';
import { invoke } from './shell';
import { failureText } from './failure';
import { follow } from './subscription';
import type { SignalingState } from './types';

export interface SignalingStateFeed {
  state: SignalingState;
  error: string | null;
}

export function useSignalingStateFeed(): SignalingStateFeed {
  const [feed, setFeed] = useState<SignalingStateFeed>({ state: 'disconnected', error: null });

  useEffect(
    () =>
      follow<{ state: SignalingState }, SignalingState>({
        event: 'signaling-state-changed',
        fetch: () => invoke<SignalingState>('get_signaling_state'),
        onEvent: (payload) => setFeed({ state: payload.state, error: null }),
        onAnswer: (state) => setFeed((current) => ({ ...current, state })),
        onFailure: (failure) => setFeed((current) => ({ ...current, error: failureText(failure) })),
      }),
    [],
  );

  return feed;
}

const signalingLabels: Record<SignalingState, string> = {
  disconnected: 'Disconnected',
  connecting: 'Connecting…',
  connected: 'Connected',
};

export function SignalingStatus() {
  const { state, error } = useSignalingStateFeed();
  return (
    <section aria-live="polite">
      <p>
        Signaling server: <strong>{signalingLabels[state] ?? state}</strong>
      </p>
      {error !== null && <p role="alert">Could not read signaling status: {error}</p>}
    </section>
  );
}

export function BrandHeader() {
  return (
    <header class="brand">
      <div class="brand-mark">Q</div>
      <div>
        <h1>Quillbay</h1>
        <p>Private peer-to-peer file transfer</p>
        <SignalingStatus />
      </div>
    </header>
  );
}
