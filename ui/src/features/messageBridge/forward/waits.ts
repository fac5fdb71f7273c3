// The forward's waits from the page settings `BRIDGE_FIRST_CONTENT_WAIT_MS` (30 s) and
// `BRIDGE_QUEUE_PROBE_MS` (5 s): a value that is not a positive whole number of
// milliseconds counts as the default.
import { millisecondsSetting as milliseconds, pageSettings, type PageSettings } from "../../account/service/pageSettings";
import { FIRST_CONTENT_WAIT_MS, QUEUE_PROBE_MS, type ForwardWaits } from "./types";

export function forwardWaits(settings: Pick<PageSettings, "BRIDGE_FIRST_CONTENT_WAIT_MS" | "BRIDGE_QUEUE_PROBE_MS"> = pageSettings()): ForwardWaits {
  return {
    firstContentMs: milliseconds(settings.BRIDGE_FIRST_CONTENT_WAIT_MS, FIRST_CONTENT_WAIT_MS),
    queueProbeMs: milliseconds(settings.BRIDGE_QUEUE_PROBE_MS, QUEUE_PROBE_MS),
  };
}
