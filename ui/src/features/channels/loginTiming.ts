// How long the dialog shows its success before it closes.
export const SUCCESS_CLOSE_MS = 1500;
