// A viewer page: sign in, then show the host's screen over one transport
// (WebTransport on "/", WebRTC data channels on "webrtc"). The page, its
// controls, input, sound and statistics are the same whichever carries it.
//
// States (on <body data-state>): "checking" (asking session-info),
// "signin", "connecting", "live" (session open; "picture" once the first
// frame is painted), "reconnecting", "taken-over" (another viewer took the
// session over; "Take it back" connects again), "unsupported".

import type { PageConfig } from '../config.js';
import { detectDecodeCaps } from '../media/codec.js';
import { CameraUplink, MicUplink } from '../media/uplink-capture.js';
import {
  deviceOptions,
  HostDeviceOffer,
  liveMark,
  startFailure,
  stopNotice,
  type DeviceOffer,
  type StopCause,
} from '../media/uplink-choice.js';
import { DictationCapture } from '../media/dictation-capture.js';
import { DICTATION_INTERRUPTED, DictationRun } from '../media/dictation.js';
import { claim, text, type DecodeCaps, type StreamSource } from '../control/codec.js';
import { sessionInfo, signIn, signInMessage, signOut, formatWait, type Account, type FetchLike } from '../net/api.js';
import { SoundPlayer } from '../audio/player.js';
import { InputCapture } from '../input/capture.js';
import { GamepadPoller } from '../input/gamepad.js';
import { isTouchDevice, NO_TEXT_FOCUS, OnScreenKeyboard } from '../input/onscreen.js';
import { rememberSharpText } from '../session/chroma-gl.js';
import { reconnectingText, type SessionHooks, type SessionState, type ViewerSession } from '../session/shared.js';
import { pageIdentity, SourceDiscovery } from '../session/sources.js';
import { formatRate } from '../stats/stats.js';
import { byId, setPageState, show } from '../ui/dom.js';
import { fitRect } from '../ui/layout.js';
import { VisibilityReport } from '../ui/visibility.js';
import { ScreenChooser } from './choose-screen.js';
import { FilesUi } from './files-ui.js';
import type { RemoteSignInPort } from './remote-signin.js';
import { StreamsUi } from './streams-ui.js';

export const fetchFn: FetchLike = (url: string, init?: RequestInit) => fetch(url, init);

/** How long the edge's page waits before it asks again for a capability from a kept grant the edge could not serve. */
const REMOTE_RETRY_MS = 3000;

/** What differs between the pages: which transport carries the session. */
export interface Transport {
  /** Why this browser cannot use the transport, or null when it can. */
  unsupported(): string | null;
  session(config: PageConfig | null, decodeCaps: DecodeCaps, canvas: HTMLCanvasElement, hooks: SessionHooks): ViewerSession;
  /** Called when the person signs out (the page forgets what it kept for resuming). */
  signedOut?(): void;
}

export class ViewerPage {
  private session: ViewerSession | null = null;
  private picture = { width: 0, height: 0 };
  private blockedUntil = 0;
  private statsTimer: ReturnType<typeof setInterval> | undefined;
  private shellLoading: Promise<void> | null = null;
  private wakeLock: WakeLockSentinel | null = null;
  private capture: InputCapture | null = null;
  private keyboard: OnScreenKeyboard | null = null;
  private pads: GamepadPoller | null = null;
  private readonly sound = new SoundPlayer();
  /** The person's sound wish, whichever way the sound arrives. */
  private soundOn = false;
  /** Plays a session's sound track (the WebRTC page's); none while the sound is off. */
  private soundEl: HTMLAudioElement | null = null;
  private readonly streamsUi = new StreamsUi();
  /** Drops and pasted images to the Mac, and the files it shares saved as downloads. */
  private readonly files = new FilesUi(
    () => this.session?.uplink,
    () => this.picture,
    (text, kind) => window.TavricUI?.toast(text, kind),
  );
  /** The viewer's microphone and camera while the person sends them. */
  private mic: MicUplink | null = null;
  private camera: CameraUplink | null = null;
  /** A capture asking for its device (a second press waits for it). */
  private readonly starting = { mic: false, camera: false };
  /** Whether this connection's host takes them ("camcaps"); nothing is sent while unknown. */
  private readonly hostDevices = new HostDeviceOffer((offer) => this.onDeviceOffer(offer));
  /** Whether the host gives this page control: only the controller sends its microphone and camera. */
  private controlling = false;
  /** The person's device choice for each, kept for the page's life ('' the browser's default). */
  private readonly chosen = { mic: { id: '', label: '' }, camera: { id: '', label: '' } };
  /** The dictation attempt under way and its microphone; a new id for each attempt. */
  private dictation: { run: DictationRun; mic: DictationCapture } | null = null;
  private dictationId = 0;
  private dictationHide: ReturnType<typeof setTimeout> | undefined;
  /** The host hears whether the page can be seen, so a hidden controller passes control on. */
  private readonly visibility = new VisibilityReport(document, (m) => this.session?.sendInput(m));

  constructor(
    private readonly config: PageConfig | null,
    private readonly transport: Transport,
    /** On the edge's page: the remote sign-in in place of the computer's password. */
    private readonly remote: RemoteSignInPort | null = null,
  ) {}

  async start(): Promise<void> {
    this.wire();
    const missing = this.transport.unsupported();
    if (missing) {
      this.view('unsupported');
      byId('unsupported-text').textContent = missing;
      return;
    }
    this.view('checking');
    if (this.remote) {
      await this.resumeRemote();
      return;
    }
    const info = await sessionInfo(fetchFn);
    if ('authed' in info && info.authed) {
      void this.begin(info.account);
    } else {
      this.showSignIn('error' in info ? 'The host did not answer. Sign in to try again.' : '');
    }
  }

  private view(state: string): void {
    setPageState(state);
    show(byId('signin'), state === 'signin');
    show(byId('stage'), ['connecting', 'live', 'picture', 'reconnecting', 'taken-over'].includes(state));
    show(byId('unsupported'), state === 'unsupported');
    show(byId('checking'), state === 'checking');
    show(byId('choose'), state === 'choose');
    this.capture?.showing(state === 'picture');
  }

  private wire(): void {
    byId<HTMLFormElement>('signin-form').addEventListener('submit', (e) => {
      e.preventDefault();
      void this.submit();
    });
    byId('btn-signout').addEventListener('click', () => void this.signOut());
    byId('btn-fullscreen').addEventListener('click', () => void this.fullscreen());
    byId('btn-stats').addEventListener('click', () => this.toggleStats());
    byId('btn-panel').addEventListener('click', () => window.TavricUI?.togglePanel(byId('panel'), byId('btn-panel')));
    byId('retry').addEventListener('click', () => this.session?.retryNow());
    byId('btn-claim').addEventListener('click', () => this.session?.sendInput(claim()));
    this.streamsUi.wire(() => this.session?.streams);
    this.files.wire(byId<HTMLCanvasElement>('screen'));
    byId('btn-sound').addEventListener('click', () => void this.toggleSound());
    byId('btn-sharp').addEventListener('click', () => this.toggleSharpText());
    byId('btn-mic').addEventListener('click', () => void this.toggleMic());
    byId('btn-camera').addEventListener('click', () => void this.toggleCamera());
    byId<HTMLSelectElement>('mic-device').addEventListener('change', (e) => void this.choose('mic', e.target as HTMLSelectElement));
    byId<HTMLSelectElement>('camera-device').addEventListener('change', (e) => void this.choose('camera', e.target as HTMLSelectElement));
    // The browser names the devices once the page may use them, and lists them again as they come and go.
    navigator.mediaDevices?.addEventListener('devicechange', () => void this.refreshDevices());
    void this.refreshDevices();
    // A hidden page sends neither: the person cannot see that it still does.
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'hidden') this.stopSending('hidden');
    });
    byId('btn-dictate').addEventListener('click', () => void this.toggleDictation());
    byId<HTMLInputElement>('volume').addEventListener('input', (e) => {
      this.sound.volume = Number((e.target as HTMLInputElement).value) / 100;
      if (this.soundEl) this.soundEl.volume = this.sound.volume;
    });
    byId('btn-lock').addEventListener('click', () => {
      this.capture?.armPointerLock();
      window.TavricUI?.toast('Click the picture to capture the pointer. Esc lets it go.', 'info');
    });
    new ResizeObserver(() => this.layout()).observe(byId('stage'));
    document.addEventListener('fullscreenchange', () => {
      byId('btn-fullscreen').textContent = document.fullscreenElement ? 'Exit full screen' : 'Full screen';
    });
  }

  /** The edge's page: signs in from a kept grant or the issuer's answer, and tries a kept grant again while it stands. */
  private async resumeRemote(): Promise<void> {
    if (!this.remote) return;
    const r = await this.remote.resume();
    if ('account' in r) {
      void this.begin(r.account);
      return;
    }
    if (!r.retry) {
      this.showSignIn(r.note);
      return;
    }
    this.showSignIn(`${r.note} Trying again in ${REMOTE_RETRY_MS / 1000} s.`);
    setTimeout(() => {
      // Unless the person has gone on meanwhile.
      if (document.body.dataset.state === 'signin') void this.resumeRemote();
    }, REMOTE_RETRY_MS);
  }

  private showSignIn(note: string): void {
    this.view('signin');
    const err = byId('signin-error');
    err.textContent = note;
    err.dataset.kind = note ? 'info' : '';
    if (this.remote) {
      // No password here: the person signs in with their account at the edge's issuer.
      show(byId('password'), false);
      const label = document.querySelector<HTMLElement>('label[for="password"]');
      if (label) show(label, false);
      const lead = document.querySelector('#signin .tv-lead');
      if (lead) lead.textContent = 'Sign in with your account to reach this computer from anywhere.';
      byId<HTMLButtonElement>('signin-submit').focus();
      return;
    }
    byId<HTMLInputElement>('password').focus();
  }

  private async submit(): Promise<void> {
    const input = byId<HTMLInputElement>('password');
    const button = byId<HTMLButtonElement>('signin-submit');
    const err = byId('signin-error');
    if (Date.now() < this.blockedUntil) return;
    if (this.remote) {
      window.TavricUI?.busy(button, 'Signing in…');
      const note = await this.remote.signIn();
      window.TavricUI?.busy(button, null);
      err.dataset.kind = note ? 'error' : '';
      err.textContent = note;
      return;
    }
    if (input.value === '') {
      err.textContent = 'Enter the password of this computer’s account.';
      err.dataset.kind = 'error';
      return;
    }
    window.TavricUI?.busy(button, 'Signing in…');
    const r = await signIn(fetchFn, input.value);
    window.TavricUI?.busy(button, null);
    if (r.ok) {
      input.value = '';
      err.textContent = '';
      void this.begin(r.account);
      return;
    }
    err.dataset.kind = 'error';
    err.dataset.reason = r.kind;
    err.textContent = signInMessage(r);
    input.select();
    if (r.kind === 'blocked') this.countDown(r.retryAfter);
  }

  /** While blocked, the button stays off and the message counts down. */
  private countDown(seconds: number): void {
    const button = byId<HTMLButtonElement>('signin-submit');
    const err = byId('signin-error');
    this.blockedUntil = Date.now() + seconds * 1000;
    button.disabled = true;
    const tick = () => {
      const left = Math.ceil((this.blockedUntil - Date.now()) / 1000);
      if (left <= 0) {
        button.disabled = false;
        err.textContent = 'You can try again now.';
        err.dataset.kind = 'info';
        return;
      }
      err.textContent = `Too many wrong passwords. Try again in ${formatWait(left)}.`;
      setTimeout(tick, 1000);
    };
    tick();
  }

  private async begin(account: Account): Promise<void> {
    if (account.host) document.title = `${account.host} — Tavric`;
    byId('who').textContent = account.host ? `${account.fullName} · ${account.host}` : account.fullName;
    byId('panel-host').textContent = account.host || location.hostname;
    this.capture?.dispose();
    this.keyboard?.dispose();
    this.pads?.dispose();
    const pads = new GamepadPoller({ send: (m) => this.session?.sendInput(m) });
    this.pads = pads;
    const keyboard = new OnScreenKeyboard(byId<HTMLCanvasElement>('screen'), byId<HTMLTextAreaElement>('keys'), {
      touch: isTouchDevice(),
    });
    this.keyboard = keyboard;
    const capture = new InputCapture(byId<HTMLCanvasElement>('screen'), byId<HTMLTextAreaElement>('keys'), {
      send: (m) => this.session?.sendInput(m),
      frame: () => (this.picture.width > 0 ? { w: this.picture.width, h: this.picture.height } : null),
      touched: () => keyboard.touched(),
      tapped: (x, y) => keyboard.tapped(x, y),
      scrollsAt: (x, y) => keyboard.inScrollArea(x, y),
      touch: isTouchDevice(),
    });
    this.capture = capture;
    // A viewer signed in with an ID token chooses a screen first (Skip: the host's main display).
    const chosen = await this.chooseScreen();
    // The capture exists before the sign-in form goes, so keys typed at once are held, not lost in it.
    this.view('connecting');
    this.status('Connecting…');
    const decodeCaps = await detectDecodeCaps(async (c) => (await VideoDecoder.isConfigSupported(c)).supported === true);
    const session = this.transport.session(
      this.config,
      decodeCaps,
      byId<HTMLCanvasElement>('screen'),
      {
        state: (s) => this.onState(s),
        bulkIn: (bytes) => this.files.bulkIn(bytes),
        role: (role) => {
          byId('panel-role').textContent = role === 'controller' ? 'Controller' : 'Watching';
          show(byId('btn-claim'), role !== 'controller');
          capture.setController(role === 'controller');
          pads.setController(role === 'controller');
          this.files.setController(role === 'controller');
          if (role !== 'controller') this.endDictation();
          if (role !== 'controller') keyboard.focus(NO_TEXT_FOCUS);
          this.setControlling(role === 'controller');
        },
        cursor: (shape) => capture.hostCursor(shape),
        clipboard: (text) => capture.hostClipboard(text),
        typedPaste: () => capture.typedPaste(),
        rumble: (r) => pads.rumble(r),
        textFocus: (focus) => keyboard.focus(focus),
        controlLost: () => {
          show(byId('btn-claim'), false);
          capture.setController(false);
          pads.setController(false);
          this.files.setController(false);
          this.endDictation();
          keyboard.focus(NO_TEXT_FOCUS);
          // The connection went: what is being captured stays on, and is announced again on the next
          // connection once its host says it takes it.
          this.hostDevices.closed();
          this.showControlling(false);
        },
        sound: (opus) => this.sound.packet(opus),
        ladder: (text) => (byId('panel-quality').textContent = text),
        problem: (text) => window.TavricUI?.toast(text, 'error'),
        notice: (text) => window.TavricUI?.toast(text, 'info'),
        picture: (w, h) => this.onPicture(w, h),
        streamCanvas: (sid) => this.streamsUi.canvas(sid),
        streamClosed: (sid) => this.streamsUi.closed(sid),
        workspace: (rows) => this.streamsUi.workspace(rows),
        streamsOffered: (on) => show(byId('btn-streams'), on),
        streamRefused: (_what, reason) => this.streamsUi.refused(reason),
        webData: (reply) => this.streamsUi.sourcesReply(reply),
        camcaps: (caps) => this.hostDevices.camcaps(caps.codecs, caps.mic),
        dictation: (frame) => {
          // The button says where the attempt stands ("ready" while the Mac listens).
          if (frame.id === this.dictation?.run.id) byId('btn-dictate').dataset.state = frame.state;
          this.dictation?.run.frame(frame);
        },
      },
    );
    // The chosen screen is the session's first stream request.
    session.streams?.choose(chosen);
    this.session = session;
    this.offerSharpText(session);
    void this.loadShell();
    await session.run();
  }

  /** The host's list of screens, for a viewer with an ID token; null (the main display) for the others. */
  private async chooseScreen(): Promise<StreamSource | null> {
    const identity = pageIdentity(window as { TavricIdentity?: unknown });
    if (!identity) return null;
    this.view('choose');
    let chooser: ScreenChooser | null = null;
    const discovery = new SourceDiscovery({ identity, fetch: fetchFn }, (s) => chooser?.update(s));
    chooser = new ScreenChooser(byId('choose'), discovery);
    void discovery.start();
    return chooser.choice();
  }

  private onState(s: SessionState): void {
    const retry = byId('retry');
    switch (s.kind) {
      case 'connecting':
        if (s.attempt > 1) this.connectionGone();
        this.view(s.attempt > 1 ? 'reconnecting' : 'connecting');
        this.status(s.attempt > 1 ? 'Reconnecting…' : 'Connecting…');
        show(retry, false);
        break;
      case 'live':
        this.visibility.opened();
        // The bulk lane opens with the session, so the files the Mac shares can come at once.
        this.session?.uplink?.openBulk();
        this.files.reset();
        // The microphone and camera wait for this connection's "camcaps".
        this.hostDevices.opened();
        void this.keepAwake(true);
        this.view(this.picture.width > 0 ? 'picture' : 'live');
        this.status(this.picture.width > 0 ? '' : 'Waiting for the picture…');
        show(retry, false);
        break;
      case 'reconnecting':
        this.connectionGone();
        this.view('reconnecting');
        this.status(reconnectingText(s.reason, s.retryInMs));
        retry.textContent = 'Try now';
        show(retry, true);
        break;
      case 'taken-over':
        // The page connects again only when the person takes the session back.
        this.connectionGone();
        this.view('taken-over');
        this.status(s.reason);
        retry.textContent = 'Take it back';
        show(retry, true);
        break;
      case 'signed-out':
        this.connectionGone();
        show(byId('btn-claim'), false);
        this.capture?.dispose();
        this.capture = null;
        this.pads?.dispose();
        this.pads = null;
        this.stopUplink();
        this.hostDevices.closed();
        this.controlling = false;
        this.stopSound();
        this.soundOn = false;
        this.showSoundState(false);
        void this.keepAwake(false);
        document.title = 'Tavric';
        this.session = null;
        this.streamsUi.reset();
        this.picture = { width: 0, height: 0 };
        this.showSignIn(s.reason);
        break;
    }
  }

  /** The person's microphone to the Mac ("miccap", then one datagram per audio frame). */
  private async toggleMic(): Promise<void> {
    if (this.mic) {
      this.stopMic(true);
      this.showUplink();
      return;
    }
    await this.startMic();
  }

  /** Whether `which` may start now: the host takes it on this connection and the page controls. */
  private mayStart(which: 'mic' | 'camera'): boolean {
    const offer = this.hostDevices.offer;
    return !!this.session?.uplink && offer.known && offer[which] === null && this.controlling && document.visibilityState !== 'hidden';
  }

  private async startMic(): Promise<void> {
    const session = this.session;
    if (!session?.uplink || this.starting.mic || !this.mayStart('mic')) return;
    const uplink = session.uplink;
    const mic = new MicUplink((d) => uplink.datagram(d));
    this.starting.mic = true;
    try {
      await mic.start(this.chosen.mic.id, () => this.deviceEnded('mic', mic));
    } catch (e) {
      mic.stop();
      this.problem(startFailure('microphone', e));
      return;
    } finally {
      this.starting.mic = false;
    }
    // Control, the page's visibility or the host's offer may have changed while the browser asked.
    if (this.session !== session || !this.mayStart('mic')) {
      mic.stop();
      return;
    }
    this.mic = mic;
    this.remember('mic', mic.device);
    session.sendInput({ t: 'miccap', on: true });
    this.showUplink();
    void this.refreshDevices();
  }

  /** The person's camera to the Mac ("camcap", then its configuration and frames on the bulk lane). */
  private async toggleCamera(): Promise<void> {
    if (this.camera) {
      this.stopCamera(true);
      this.showUplink();
      return;
    }
    await this.startCamera();
  }

  private async startCamera(): Promise<void> {
    const session = this.session;
    if (!session?.uplink || this.starting.camera || !this.mayStart('camera')) return;
    const uplink = session.uplink;
    const camera = new CameraUplink((m) => uplink.bulk(m));
    this.starting.camera = true;
    let announced = false;
    // The host turns frame intake on first, so the configuration finds it on; a start abandoned
    // below never tells the host.
    try {
      await camera.start(
        this.hostDevices.offer.cameraCodecs,
        (tag) => {
          if (this.session !== session || !this.mayStart('camera')) throw new Error('stopped while starting');
          announced = true;
          session.sendInput({ t: 'camcap', on: true, codec: tag });
        },
        this.chosen.camera.id,
        () => this.deviceEnded('camera', camera),
      );
    } catch (e) {
      camera.stop();
      if (announced) session.sendInput({ t: 'camcap', on: false, codec: camera.tag ?? '' });
      if (this.session === session && this.mayStart('camera')) this.problem(startFailure('camera', e));
      return;
    } finally {
      this.starting.camera = false;
    }
    if (this.session !== session || !this.mayStart('camera')) {
      camera.stop();
      session.sendInput({ t: 'camcap', on: false, codec: camera.tag ?? '' });
      return;
    }
    this.camera = camera;
    this.remember('camera', camera.device);
    this.showUplink();
    void this.refreshDevices();
  }

  private stopMic(tellHost: boolean): void {
    if (!this.mic) return;
    this.mic.stop();
    this.mic = null;
    if (tellHost) this.session?.sendInput({ t: 'miccap', on: false });
  }

  private stopCamera(tellHost: boolean): void {
    if (!this.camera) return;
    this.camera.stop();
    if (tellHost) this.session?.sendInput({ t: 'camcap', on: false, codec: this.camera.tag ?? '' });
    this.camera = null;
  }

  /** Stops what is being sent, for `cause`, and says so under the buttons and in a toast. */
  private stopSending(cause: StopCause): void {
    const mic = this.mic !== null;
    const camera = this.camera !== null;
    if (!mic && !camera) return;
    // A host that takes neither hears nothing of them.
    const tellHost = cause !== 'host';
    this.stopMic(tellHost);
    this.stopCamera(tellHost);
    this.showUplink();
    const note = stopNotice(cause, mic, camera);
    byId('send-note').textContent = note;
    window.TavricUI?.toast(note, 'info');
  }

  /** A device that went while it was sent (unplugged, taken by another program) stops that capture. */
  private deviceEnded(which: 'mic' | 'camera', capture: MicUplink | CameraUplink): void {
    if (which === 'mic' ? this.mic !== capture : this.camera !== capture) return;
    if (which === 'mic') this.stopMic(true);
    else this.stopCamera(true);
    this.showUplink();
    const note = stopNotice('ended', which === 'mic', which === 'camera');
    byId('send-note').textContent = note;
    window.TavricUI?.toast(note, 'error');
    void this.refreshDevices();
  }

  private problem(text: string): void {
    byId('send-note').textContent = text;
    window.TavricUI?.toast(text, 'error');
  }

  /** Control given or taken: only the controller sends; losing it stops both at once. */
  private setControlling(on: boolean): void {
    this.controlling = on;
    if (!on) this.stopSending('control');
    this.showControlling(on);
  }

  private showControlling(on: boolean): void {
    for (const id of ['btn-mic', 'btn-camera', 'mic-device', 'camera-device']) {
      const el = byId<HTMLButtonElement | HTMLSelectElement>(id);
      el.disabled = !on;
    }
    const why = on ? '' : 'Only the viewer in control sends its microphone and camera.';
    byId('btn-mic').title = why || "Let the computer hear this device's microphone";
    byId('btn-camera').title = why || "Let the computer see this device's camera";
  }

  /**
   * This connection's host said whether it takes the microphone and camera: each it does not is
   * hidden with the reason (and stopped, telling that host nothing); each it does, if still being
   * captured from before the connection opened, is announced to it again, as its session knows of
   * neither.
   */
  private onDeviceOffer(offer: DeviceOffer): void {
    if (!offer.known) return;
    show(byId('btn-mic'), offer.mic === null);
    show(byId('mic-device'), offer.mic === null);
    show(byId('btn-camera'), offer.camera === null);
    show(byId('camera-device'), offer.camera === null);
    byId('btn-mic').dataset.reason = offer.mic ?? '';
    byId('btn-camera').dataset.reason = offer.camera ?? '';
    byId('send-why').textContent = [...new Set([offer.mic, offer.camera].filter((r) => r !== null))].join(' ');
    const session = this.session;
    if (this.mic) {
      if (offer.mic !== null) this.stopSending('host');
      else session?.sendInput({ t: 'miccap', on: true });
    }
    if (this.camera) {
      const tag = this.camera.tag;
      if (offer.camera !== null || !tag || !offer.cameraCodecs.includes(tag)) {
        // The camera alone: the microphone's fate was decided above.
        const note = stopNotice('host', false, true);
        this.stopCamera(false);
        byId('send-note').textContent = note;
        window.TavricUI?.toast(note, 'info');
      } else {
        this.camera.resume();
        session?.sendInput({ t: 'camcap', on: true, codec: tag });
      }
    }
    this.showUplink();
  }

  /** The pressed buttons and the live mark follow what is sent. */
  private showUplink(): void {
    this.showPressed('btn-mic', this.mic !== null);
    this.showPressed('btn-camera', this.camera !== null);
    byId('btn-mic').dataset.live = String(this.mic !== null);
    byId('btn-camera').dataset.live = String(this.camera !== null);
    const mark = liveMark(this.mic !== null, this.camera !== null);
    const el = byId('uplink-live');
    el.textContent = mark;
    show(el, mark !== '');
  }

  /** The device a capture got, kept as the choice's label (the browser may name it only now). */
  private remember(which: 'mic' | 'camera', device: { id: string; label: string } | null): void {
    if (device && this.chosen[which].id !== '' && device.id === this.chosen[which].id) this.chosen[which].label = device.label;
  }

  /** A device chosen: kept for the page's life; one being sent switches to it at once. */
  private async choose(which: 'mic' | 'camera', select: HTMLSelectElement): Promise<void> {
    const label = select.selectedOptions[0]?.textContent ?? '';
    this.chosen[which] = { id: select.value, label: label.replace(/ \(not connected\)$/, '') };
    if (which === 'mic' && this.mic) {
      this.stopMic(false);
      this.showUplink();
      await this.startMic();
      if (!this.mic) this.session?.sendInput({ t: 'miccap', on: false });
    } else if (which === 'camera' && this.camera) {
      this.stopCamera(true);
      this.showUplink();
      await this.startCamera();
    }
  }

  /** The browser's microphones and cameras in the two lists, the person's choice selected. */
  private async refreshDevices(): Promise<void> {
    let devices: MediaDeviceInfo[] = [];
    try {
      devices = (await navigator.mediaDevices?.enumerateDevices()) ?? [];
    } catch {
      // not offered here (an insecure page): the lists keep the default only
    }
    for (const [which, id, kind] of [
      ['mic', 'mic-device', 'audioinput'],
      ['camera', 'camera-device', 'videoinput'],
    ] as const) {
      const chosen = this.chosen[which];
      const select = byId<HTMLSelectElement>(id);
      const options = deviceOptions(devices, kind, chosen.id, chosen.label);
      select.replaceChildren(...options.map((o) => new Option(o.label, o.id, false, o.id === chosen.id)));
      select.value = chosen.id;
    }
  }

  /**
   * Dictation: the first press starts listening, the second stops; the
   * Mac's helper recognises the speech and its final text is typed there.
   */
  private async toggleDictation(): Promise<void> {
    const session = this.session;
    if (this.dictation) {
      this.dictation.mic.finish();
      return;
    }
    if (!session) return;
    const id = ++this.dictationId;
    const mic = new DictationCapture();
    const run = new DictationRun(
      id,
      (m) => session.sendInput(m),
      (t) => session.sendInput(text(t)),
      (reason) => {
        if (this.dictation?.run !== run) return;
        mic.stop();
        this.dictation = null;
        this.showPressed('btn-dictate', false);
        if (reason) {
          this.showHeard(reason, 'error');
          window.TavricUI?.toast(reason, 'error');
        } else {
          this.showHeard(null, 'done');
        }
      },
      (heard, final) => {
        if (this.dictation?.run === run) this.showHeard(heard || 'Listening…', final ? 'final' : 'interim');
      },
    );
    this.dictation = { run, mic };
    this.showPressed('btn-dictate', true);
    this.showHeard('Listening…', 'interim');
    run.start();
    try {
      await mic.start(id, (pcm) => run.audio(pcm), () => run.finish());
    } catch (e) {
      run.cancel(`The microphone could not start (${(e as Error).message}).`);
    }
  }

  /**
   * The words under the picture while the person dictates: what the Mac
   * heard so far, then why it stopped; a finished attempt's text stays a
   * moment and goes.
   */
  private showHeard(text: string | null, state: 'interim' | 'final' | 'error' | 'done'): void {
    const el = byId('dictation');
    clearTimeout(this.dictationHide);
    if (text !== null) el.textContent = text;
    el.dataset.state = state;
    show(el, true);
    if (state === 'error' || state === 'done') this.dictationHide = setTimeout(() => show(el, false), state === 'error' ? 8_000 : 2_000);
  }

  /** A dictation the host can no longer finish (the connection or control went) ends with words. */
  private endDictation(): void {
    this.dictation?.run.cancel(DICTATION_INTERRUPTED);
  }

  /** The connection went: uploads sending and share-outs arriving fail with words, dictation too. */
  private connectionGone(): void {
    this.files.offline();
    this.endDictation();
  }

  private stopUplink(): void {
    if (this.dictation) {
      this.dictation.run.cancel();
      this.dictation = null;
    }
    this.showPressed('btn-dictate', false);
    this.mic?.stop();
    this.mic = null;
    this.camera?.stop();
    this.camera = null;
    this.showUplink();
  }

  private showPressed(id: string, on: boolean): void {
    byId(id).setAttribute('aria-pressed', String(on));
  }

  /** While a session is open the screen stays on, as it would for a video. */
  private async keepAwake(on: boolean): Promise<void> {
    try {
      if (on && !this.wakeLock) {
        const lock = await navigator.wakeLock.request('screen');
        // The browser lets go when the tab is hidden; the next live state asks again.
        lock.addEventListener('release', () => {
          if (this.wakeLock === lock) this.wakeLock = null;
        });
        this.wakeLock = lock;
      } else if (!on && this.wakeLock) {
        await this.wakeLock.release();
        this.wakeLock = null;
      }
    } catch {
      // not offered (an insecure page, a hidden tab): the session works without it
    }
  }

  /** "Sharp text" is offered, on, where this browser can show 4:4:4 (WebGL2 and the chroma decoder). */
  private offerSharpText(session: ViewerSession): void {
    const lane = session.sharpText;
    const b = byId('btn-sharp');
    show(b, false);
    if (!lane) return;
    void lane.ready.then(() => {
      if (this.session !== session) return;
      show(b, lane.state.possible);
      b.setAttribute('aria-pressed', String(lane.wanted));
      if (!lane.state.possible) b.title = lane.text();
    });
  }

  private toggleSharpText(): void {
    const lane = this.session?.sharpText;
    if (!lane || !lane.state.possible) return;
    lane.setSwitch(!lane.state.switchedOn);
    rememberSharpText(lane.state.switchedOn);
    byId('btn-sharp').setAttribute('aria-pressed', String(lane.wanted));
  }

  /** Sound is off until the person asks for it: browsers let a page play only after a gesture. */
  private async toggleSound(): Promise<void> {
    const on = !this.soundOn;
    if (on) {
      const track = this.soundTrack();
      try {
        if (track) this.playTrack(track);
        else await this.sound.start();
      } catch (e) {
        window.TavricUI?.toast((e as Error).message, 'error');
        return;
      }
    } else {
      this.stopSound();
    }
    this.soundOn = on;
    this.session?.setSound(on);
    this.showSoundState(on);
  }

  /** A session whose sound comes as a media track (WebRTC) has it here; others send Opus packets. */
  private soundTrack(): MediaStream | null {
    const s = this.session as (ViewerSession & { readonly soundStream?: MediaStream | null }) | null;
    return s?.soundStream ?? null;
  }

  /** The track's sound through an audio element, started from the person's click. */
  private playTrack(stream: MediaStream): void {
    const el = document.createElement('audio');
    el.autoplay = true;
    el.srcObject = stream;
    el.volume = this.sound.volume;
    this.soundEl = el;
    void el.play().catch(() => undefined);
  }

  private stopSound(): void {
    this.sound.close();
    if (this.soundEl) {
      this.soundEl.pause();
      this.soundEl.srcObject = null;
      this.soundEl = null;
    }
  }

  private showSoundState(on: boolean): void {
    const b = byId('btn-sound');
    b.setAttribute('aria-pressed', String(on));
    b.textContent = on ? 'Mute' : 'Sound';
    show(byId('volume'), on);
  }

  private status(text: string): void {
    byId('status-text').textContent = text;
    show(byId('status'), text !== '');
  }

  private onPicture(width: number, height: number): void {
    const first = this.picture.width === 0;
    this.picture = { width, height };
    this.layout();
    if (first && document.body.dataset.state === 'live') {
      this.view('picture');
      this.status('');
    }
  }

  /** Fits the canvas to the stage, keeping the picture's aspect: a screen that fits shows a device pixel a pixel, a larger one scaled down smoothly. */
  private layout(): void {
    const stage = byId('stage');
    const canvas = byId<HTMLCanvasElement>('screen');
    const r = fitRect(stage.clientWidth, stage.clientHeight, this.picture.width, this.picture.height, 1 / (window.devicePixelRatio || 1));
    canvas.style.left = `${r.x}px`;
    canvas.style.top = `${r.y}px`;
    canvas.style.width = `${r.width}px`;
    canvas.style.height = `${r.height}px`;
  }

  private toggleStats(): void {
    const box = byId('stats');
    const on = box.hidden !== false;
    show(box, on);
    byId('btn-stats').setAttribute('aria-pressed', String(on));
    clearInterval(this.statsTimer);
    if (!on) return;
    const update = () => {
      const s = this.session?.stats.snapshot(performance.now());
      if (!s) return;
      const size = this.picture.width ? `${this.picture.width}×${this.picture.height}` : '—';
      box.textContent = [
        this.session?.transport ?? '',
        `${s.fps} fps · ${formatRate(s.kbps)}`,
        `decode ${s.decodeMs.toFixed(1)} ms`,
        `arrival→paint p50 ${s.latencyP50.toFixed(1)} ms · p99 ${s.latencyP99.toFixed(1)} ms`,
        `${size} · painted ${s.framesPainted} · dropped ${s.framesDropped}`,
        ...(this.session?.sharpText ? [this.session.sharpText.text()] : []),
        ...(this.session?.statsLines?.() ?? []),
      ].join('\n');
    };
    update();
    this.statsTimer = setInterval(update, 500);
  }

  /** Loads the stream shell (full screen and idle pointer) through the asset configuration. */
  private loadShell(): Promise<void> {
    if (window.TavricStreamShell) return Promise.resolve();
    const assets = this.config?.assets;
    if (!assets?.streamShell) return Promise.resolve();
    this.shellLoading ??= new Promise<void>((resolve) => {
      const s = document.createElement('script');
      s.src = assets.streamShell;
      s.integrity = assets.integrity.streamShell;
      s.defer = true;
      s.onload = () => resolve();
      s.onerror = () => resolve();
      document.head.append(s);
    });
    return this.shellLoading;
  }

  private async fullscreen(): Promise<void> {
    const stage = byId('stage');
    try {
      if (window.TavricStreamShell) await window.TavricStreamShell.toggle(stage);
      else if (document.fullscreenElement) await document.exitFullscreen();
      else await stage.requestFullscreen();
    } catch {
      window.TavricUI?.toast('Full screen is not available here.', 'error');
    }
  }

  private async signOut(): Promise<void> {
    const button = byId<HTMLButtonElement>('btn-signout');
    window.TavricUI?.busy(button, 'Signing out…');
    if (document.fullscreenElement) await document.exitFullscreen().catch(() => undefined);
    if (this.session) {
      await this.session.logout();
    } else {
      await signOut(fetchFn);
      this.showSignIn('You have signed out.');
    }
    window.TavricUI?.busy(button, null);
    this.transport.signedOut?.();
  }
}
