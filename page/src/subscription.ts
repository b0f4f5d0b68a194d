import { listen } from './shell';

export interface Subscription {
  // True once the shell confirmed it and it was not ended meanwhile; false
  // when it was ended first (it is then ended on the native side at once).
  // Rejects with the failure of the subscription.
  readonly confirmed: Promise<boolean>;
  end(): void;
}

// A subscription that belongs to a view or a wait: once ended, no event
// reaches the handler, whenever the shell confirms or delivers.
export function subscribe<T>(event: string, handler: (payload: T) => void): Subscription {
  let ended = false;
  let unlisten: (() => void) | null = null;
  const confirmed = listen<T>(event, (payload) => {
    if (!ended) handler(payload);
  }).then((stop) => {
    if (ended) {
      stop();
      return false;
    }
    unlisten = stop;
    return true;
  });
  return {
    confirmed,
    end() {
      if (ended) return;
      ended = true;
      unlisten?.();
    },
  };
}

export interface FollowOptions<E, A> {
  event: string;
  fetch(): Promise<A>;
  onEvent(payload: E): void;
  // Only when no event arrived while the fetch ran.
  onAnswer(answer: A): void;
  onFailure(failure: unknown): void;
  // After the fetch or a failure, whatever the outcome.
  onSettled?(): void;
}

// Keeps a value current: subscribe to its event first, then fetch it once the
// subscription is confirmed. An event that arrives while the fetch runs is
// newer than its answer, which is then dropped. Returns the function that
// ends it; nothing is reported after that.
export function follow<E, A>(options: FollowOptions<E, A>): () => void {
  let removed = false;
  let events = 0;
  const subscription = subscribe<E>(options.event, (payload) => {
    events += 1;
    options.onEvent(payload);
  });
  const failed = (failure: unknown) => {
    if (removed) return;
    options.onFailure(failure);
    options.onSettled?.();
  };
  subscription.confirmed.then((live) => {
    if (!live) return;
    const noted = events;
    options.fetch().then((answer) => {
      if (removed) return;
      if (events === noted) options.onAnswer(answer);
      options.onSettled?.();
    }, failed);
  }, failed);
  return () => {
    removed = true;
    subscription.end();
  };
}
