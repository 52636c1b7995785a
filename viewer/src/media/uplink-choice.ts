// What the page decides around the microphone and camera it sends, kept free
// of the DOM so Node tests it: whether the host can take them at all (its
// "camcaps" on this connection), which of the browser's devices the person
// picked, the capture constraints for that pick, the words for a capture that
// could not start or was stopped, and the live mark.
//
//   const offer = new HostDeviceOffer((o) => showSendRow(o));
//   offer.opened();          // a connection just went live: unknown until "camcaps" or the wait ends
//   offer.camcaps(['avc1']); // the host's virtual microphone and camera are there
//   offer.camcaps(['avc1'], false); // the camera only: the host has no virtual microphone
//   const options = deviceOptions(await navigator.mediaDevices.enumerateDevices(), 'audioinput', chosen);

/** How long after a connection opens the page waits for "camcaps" before it says the host takes neither. */
export const CAMCAPS_WAIT_MS = 2_000;

/** The camera tags the page can encode, as the host names them. */
const CAMERA_TAGS = new Set(['av01', 'hvc1', 'avc1']);

export const NO_DEVICES_MIC = 'This computer has no virtual microphone for this viewer, so the microphone is not offered.';
export const NO_DEVICES_CAMERA = 'This computer takes no camera from this viewer, so the camera is not offered.';
export const NO_MIC_DRIVER = "This computer's virtual microphone is not installed, so the microphone is not offered.";
export const NO_CAMERA_CODEC = 'This computer decodes none of the camera formats this page sends, so the camera is not offered.';

/** Where the host stands on each device: null offered, else why it is not. */
export interface DeviceOffer {
  /** False until the host's "camcaps" came or the wait for it ended; nothing is offered or sent before. */
  known: boolean;
  mic: string | null;
  camera: string | null;
  /** The host's camera tags, best first. */
  cameraCodecs: string[];
}

/**
 * The host's offer from its "camcaps" (null: none came). The host sends it with its virtual
 * microphone and camera, to a viewer that may control; without it the host takes neither. A host
 * whose virtual microphone is missing says so (`mic` false) and takes only the camera.
 */
export function deviceOffer(camcaps: readonly string[] | null, mic = true): DeviceOffer {
  if (camcaps === null) return { known: true, mic: NO_DEVICES_MIC, camera: NO_DEVICES_CAMERA, cameraCodecs: [] };
  const codecs = camcaps.filter((t) => CAMERA_TAGS.has(t));
  return { known: true, mic: mic ? null : NO_MIC_DRIVER, camera: codecs.length > 0 ? null : NO_CAMERA_CODEC, cameraCodecs: codecs };
}

export const UNKNOWN_OFFER: DeviceOffer = { known: false, mic: null, camera: null, cameraCodecs: [] };

interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const realTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

/**
 * The host's offer on the current connection. The host queues "camcaps" before anything its
 * session writes after the opening frames, so a connection without it by `waitMs` has none.
 */
export class HostDeviceOffer {
  private current: DeviceOffer = UNKNOWN_OFFER;
  private timer: unknown = null;

  constructor(
    private readonly changed: (offer: DeviceOffer) => void,
    private readonly waitMs = CAMCAPS_WAIT_MS,
    private readonly timers: Timers = realTimers,
  ) {}

  get offer(): DeviceOffer {
    return this.current;
  }

  /** A new connection: nothing is known of it until its "camcaps" or the end of the wait. */
  opened(): void {
    this.stopWaiting();
    this.set(UNKNOWN_OFFER);
    this.timer = this.timers.set(() => {
      this.timer = null;
      if (!this.current.known) this.set(deviceOffer(null));
    }, this.waitMs);
  }

  /** The host's "camcaps" (a late one still counts: the host has the devices after all). */
  camcaps(tags: readonly string[], mic = true): void {
    this.stopWaiting();
    this.set(deviceOffer(tags, mic));
  }

  /** The connection went: unknown again, and no decision is taken while there is none. */
  closed(): void {
    this.stopWaiting();
    this.set(UNKNOWN_OFFER);
  }

  private stopWaiting(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
  }

  private set(offer: DeviceOffer): void {
    const same = offer.known === this.current.known && offer.mic === this.current.mic && offer.camera === this.current.camera &&
      offer.cameraCodecs.join() === this.current.cameraCodecs.join();
    this.current = offer;
    if (!same) this.changed(offer);
  }
}

/** What `enumerateDevices` gives, as far as the choice needs it. */
export interface DeviceInfo {
  kind: string;
  deviceId: string;
  label: string;
}

export interface DeviceOption {
  /** '' for the browser's default device. */
  id: string;
  label: string;
}

const NOUN: Record<'audioinput' | 'videoinput', string> = { audioinput: 'Microphone', videoinput: 'Camera' };

/**
 * The choices for one kind: the browser's default first, then each device by its label (the
 * browser names them only once the page may use them; until then a number stands in). The
 * browser's own "default" and "communications" entries are the first choice already; a chosen
 * device no longer there stays listed, said to be unplugged, so the choice is not silently lost.
 */
export function deviceOptions(devices: readonly DeviceInfo[], kind: 'audioinput' | 'videoinput', chosen: string, chosenLabel = ''): DeviceOption[] {
  const out: DeviceOption[] = [{ id: '', label: `Default ${NOUN[kind].toLowerCase()}` }];
  const seen = new Set<string>();
  for (const d of devices) {
    if (d.kind !== kind || d.deviceId === '' || d.deviceId === 'default' || d.deviceId === 'communications') continue;
    if (seen.has(d.deviceId)) continue;
    seen.add(d.deviceId);
    out.push({ id: d.deviceId, label: d.label.trim() || `${NOUN[kind]} ${out.length}` });
  }
  if (chosen !== '' && !seen.has(chosen)) out.push({ id: chosen, label: `${chosenLabel || NOUN[kind]} (not connected)` });
  return out;
}

/** The microphone as the host wants it (no processing), from the chosen device. */
export function micConstraints(deviceId: string): MediaTrackConstraints {
  return {
    channelCount: 1,
    echoCancellation: false,
    noiseSuppression: false,
    autoGainControl: false,
    ...(deviceId ? { deviceId: { exact: deviceId } } : {}),
  };
}

/** The camera at 1280 x 720, 30 fps where it can, from the chosen device. */
export function cameraConstraints(deviceId: string): MediaTrackConstraints {
  return { width: 1280, height: 720, frameRate: 30, ...(deviceId ? { deviceId: { exact: deviceId } } : {}) };
}

/** Why a capture did not start, in words, from the error `getUserMedia` or the capture threw. */
export function startFailure(what: 'microphone' | 'camera', e: unknown): string {
  const name = (e as { name?: unknown } | null)?.name;
  switch (name) {
    case 'NotAllowedError':
    case 'SecurityError':
      return `The ${what} was not allowed. Let this page use it in the browser’s site settings, then try again.`;
    case 'OverconstrainedError':
    case 'NotFoundError':
      return `The chosen ${what} is not connected. Choose another, or plug it in.`;
    case 'NotReadableError':
    case 'AbortError':
      return `The ${what} is in use by another program or could not be opened.`;
    default: {
      const message = (e as { message?: unknown } | null)?.message;
      return `The ${what} could not start (${typeof message === 'string' && message ? message : String(e)}).`;
    }
  }
}

export type StopCause = 'control' | 'hidden' | 'ended' | 'host';

/** What the page says when it stops what it was sending on its own. */
export function stopNotice(cause: StopCause, mic: boolean, camera: boolean): string {
  const what = mic && camera ? 'The microphone and camera' : mic ? 'The microphone' : 'The camera';
  switch (cause) {
    case 'control':
      return `${what} stopped: this viewer no longer controls the computer.`;
    case 'hidden':
      return `${what} stopped while this page was hidden. Press the button again to send.`;
    case 'ended':
      return `${what} stopped: the device was disconnected or taken by another program.`;
    case 'host':
      return `${what} stopped: this connection to the computer does not take them.`;
  }
}

/** The toolbar's mark while something is sent; '' when nothing is. */
export function liveMark(mic: boolean, camera: boolean): string {
  if (mic && camera) return '● Mic · Camera';
  if (mic) return '● Mic';
  if (camera) return '● Camera';
  return '';
}
