// The text of a rejection or a thrown value, whatever was thrown: an error's message, else
// the value as text.
export function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}
