// Reloads the page document: all page state is dropped and start-up runs again.
export function reloadPage(): void {
  window.location.reload();
}
