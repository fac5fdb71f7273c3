// A request whose answer was lost: what the service client reports in place of sending a
// request that changes state a second time.
import { errorText } from "../../../lib/errors/errorText";

export const RESULT_UNKNOWN_TEXT = "The result is unknown; check your balance before trying again";

// A request that changes state went out and its answer was lost: the service may or may not
// have acted on it. It is never sent again by the client; the caller refreshes what it may
// have changed and lets the user decide.
export class ResultUnknownError extends Error {
  constructor(readonly detail: string) {
    super(RESULT_UNKNOWN_TEXT);
    this.name = "ResultUnknownError";
  }
}

const reads = (method: string) => method.toUpperCase() === "GET" || method.toUpperCase() === "HEAD";

// A failure of the exchange itself (no answer came): for a read the failure as it is, for
// anything else the result is unknown.
export function lostAnswer(method: string, error: unknown): unknown {
  if (reads(method) || error instanceof ResultUnknownError) return error;
  return new ResultUnknownError(errorText(error));
}
