/**
 * The text to show for a failed call. The core rejects with a plain string,
 * shown as it came; anything else is turned into readable text rather than
 * "[object Object]".
 */
export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}
