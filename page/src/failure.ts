// The text of a failure: the native side rejects with a plain message, the
// page's own code with error objects.
export function failureMessage(failure: unknown): string | null {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  return null;
}

// For feeds: a failure that is neither is shown as its value.
export function failureText(failure: unknown): string {
  return failureMessage(failure) ?? String(failure);
}
