import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  CAMCAPS_WAIT_MS,
  cameraConstraints,
  deviceOffer,
  deviceOptions,
  HostDeviceOffer,
  liveMark,
  micConstraints,
  NO_CAMERA_CODEC,
  NO_DEVICES_CAMERA,
  NO_DEVICES_MIC,
  NO_MIC_DRIVER,
  startFailure,
  stopNotice,
  type DeviceOffer,
} from '../src/media/uplink-choice.js';

describe('what the host takes, from its "camcaps"', () => {
  const cases: Array<[string, string[] | null, boolean, string | null, string | null, string[]]> = [
    ['no "camcaps": neither, each with its reason', null, true, NO_DEVICES_MIC, NO_DEVICES_CAMERA, []],
    ['codecs: both', ['hvc1', 'avc1'], true, null, null, ['hvc1', 'avc1']],
    ['an empty list: the microphone only', [], true, null, NO_CAMERA_CODEC, []],
    ['only tags this page cannot encode: the microphone only', ['vp09', 'mjpg'], true, null, NO_CAMERA_CODEC, []],
    ['unknown tags are dropped, the order kept', ['av01', 'xxxx', 'avc1'], true, null, null, ['av01', 'avc1']],
    ['no virtual microphone: the camera only', ['avc1'], false, NO_MIC_DRIVER, null, ['avc1']],
    ['no virtual microphone and no codec: neither, each with its reason', [], false, NO_MIC_DRIVER, NO_CAMERA_CODEC, []],
  ];
  for (const [what, camcaps, hasMic, mic, camera, codecs] of cases) {
    test(what, () => {
      assert.deepEqual(deviceOffer(camcaps, hasMic), { known: true, mic, camera, cameraCodecs: codecs });
    });
  }
});

/** Timers the test runs by hand. */
function handTimers() {
  const pending = new Map<number, () => void>();
  let next = 1;
  return {
    set: (fn: () => void, ms: number) => {
      assert.equal(ms, CAMCAPS_WAIT_MS);
      pending.set(next, fn);
      return next++;
    },
    clear: (h: unknown) => pending.delete(h as number),
    fire() {
      const fns = [...pending.values()];
      pending.clear();
      for (const f of fns) f();
    },
    get count() {
      return pending.size;
    },
  };
}

describe('the host offer over a connection', () => {
  test('unknown until "camcaps"; none by the end of the wait hides both; a late one offers them', () => {
    const timers = handTimers();
    const seen: DeviceOffer[] = [];
    const offer = new HostDeviceOffer((o) => seen.push(o), CAMCAPS_WAIT_MS, timers);
    offer.opened();
    assert.equal(offer.offer.known, false);
    assert.deepEqual(seen, [], 'nothing known yet, nothing said');
    timers.fire();
    assert.deepEqual(offer.offer, deviceOffer(null));
    offer.camcaps(['avc1']);
    assert.deepEqual(offer.offer, deviceOffer(['avc1']));
    assert.equal(seen.length, 2);
  });

  test('"camcaps" before the wait ends stops the wait; a repeat says nothing new', () => {
    const timers = handTimers();
    const seen: DeviceOffer[] = [];
    const offer = new HostDeviceOffer((o) => seen.push(o), CAMCAPS_WAIT_MS, timers);
    offer.opened();
    offer.camcaps(['hvc1']);
    assert.equal(timers.count, 0, 'the wait is over');
    offer.camcaps(['hvc1']);
    assert.deepEqual(seen, [deviceOffer(['hvc1'])]);
  });

  test('a host without its virtual microphone offers the camera alone; the next host with one offers both', () => {
    const timers = handTimers();
    const seen: DeviceOffer[] = [];
    const offer = new HostDeviceOffer((o) => seen.push(o), CAMCAPS_WAIT_MS, timers);
    offer.opened();
    offer.camcaps(['avc1'], false);
    assert.equal(offer.offer.mic, NO_MIC_DRIVER);
    assert.equal(offer.offer.camera, null);
    offer.closed();
    offer.opened();
    offer.camcaps(['avc1']);
    assert.deepEqual(seen.map((o) => [o.known, o.mic]), [[true, NO_MIC_DRIVER], [false, null], [true, null]]);
  });

  test('each connection asks again: the old answer does not carry over, a wait of a closed one never fires', () => {
    const timers = handTimers();
    const seen: DeviceOffer[] = [];
    const offer = new HostDeviceOffer((o) => seen.push(o), CAMCAPS_WAIT_MS, timers);
    offer.opened();
    offer.camcaps(['avc1']);
    offer.closed();
    assert.equal(offer.offer.known, false);
    offer.opened();
    assert.equal(timers.count, 1, 'one wait, the new connection’s');
    offer.closed();
    assert.equal(timers.count, 0);
    timers.fire();
    assert.equal(offer.offer.known, false, 'no decision without a connection');
    assert.deepEqual(seen.map((o) => o.known), [true, false]);
  });
});

describe('device choice', () => {
  test('before the page may use them, the browser names no device: the default only', () => {
    const hidden = [
      { kind: 'audioinput', deviceId: '', label: '' },
      { kind: 'videoinput', deviceId: '', label: '' },
    ];
    assert.deepEqual(deviceOptions(hidden, 'audioinput', ''), [{ id: '', label: 'Default microphone' }]);
  });

  test('by label, the browser’s own default entries folded into the first, repeats and other kinds left out', () => {
    const devices = [
      { kind: 'audioinput', deviceId: 'default', label: 'Default - USB Mic' },
      { kind: 'audioinput', deviceId: 'communications', label: 'Communications - USB Mic' },
      { kind: 'audioinput', deviceId: 'a1', label: 'USB Mic' },
      { kind: 'audiooutput', deviceId: 'o1', label: 'Speakers' },
      { kind: 'audioinput', deviceId: 'a1', label: 'USB Mic' },
      { kind: 'audioinput', deviceId: 'a2', label: '  ' },
      { kind: 'videoinput', deviceId: 'v1', label: 'Front camera' },
    ];
    assert.deepEqual(deviceOptions(devices, 'audioinput', 'a1'), [
      { id: '', label: 'Default microphone' },
      { id: 'a1', label: 'USB Mic' },
      { id: 'a2', label: 'Microphone 2' },
    ]);
    assert.deepEqual(deviceOptions(devices, 'videoinput', ''), [
      { id: '', label: 'Default camera' },
      { id: 'v1', label: 'Front camera' },
    ]);
  });

  test('a chosen device that went stays listed as not connected, so the choice is not silently lost', () => {
    assert.deepEqual(deviceOptions([], 'videoinput', 'v9', 'Desk camera'), [
      { id: '', label: 'Default camera' },
      { id: 'v9', label: 'Desk camera (not connected)' },
    ]);
    assert.deepEqual(deviceOptions([], 'audioinput', 'a9').at(-1), { id: 'a9', label: 'Microphone (not connected)' });
  });

  test('the chosen device is asked for exactly; the default asks for none; the microphone unprocessed', () => {
    assert.deepEqual(micConstraints('a1'), {
      channelCount: 1,
      echoCancellation: false,
      noiseSuppression: false,
      autoGainControl: false,
      deviceId: { exact: 'a1' },
    });
    assert.equal('deviceId' in micConstraints(''), false);
    assert.deepEqual(cameraConstraints('v1').deviceId, { exact: 'v1' });
    assert.equal('deviceId' in cameraConstraints(''), false);
  });
});

describe('words for the person', () => {
  test('a start that failed, by what the browser threw', () => {
    const named = (name: string, message = '') => Object.assign(new Error(message), { name });
    const cases: Array<[unknown, RegExp]> = [
      [named('NotAllowedError'), /microphone was not allowed/],
      [named('OverconstrainedError'), /chosen microphone is not connected/],
      [named('NotFoundError'), /chosen microphone is not connected/],
      [named('NotReadableError'), /in use by another program/],
      [new Error('This browser cannot read the microphone frame by frame.'), /could not start \(This browser cannot read/],
      ['odd', /could not start \(odd\)/],
      [null, /could not start \(null\)/],
    ];
    for (const [e, want] of cases) assert.match(startFailure('microphone', e), want, String(e));
    assert.match(startFailure('camera', named('NotAllowedError')), /^The camera was not allowed/);
  });

  test('a stop the page made, naming what stopped and why; the live mark', () => {
    assert.equal(stopNotice('control', true, true), 'The microphone and camera stopped: this viewer no longer controls the computer.');
    assert.match(stopNotice('hidden', true, false), /^The microphone stopped while this page was hidden/);
    assert.match(stopNotice('ended', false, true), /^The camera stopped: the device was disconnected/);
    assert.match(stopNotice('host', true, false), /does not take them/);
    assert.deepEqual(
      [liveMark(true, true), liveMark(true, false), liveMark(false, true), liveMark(false, false)],
      ['● Mic · Camera', '● Mic', '● Camera', ''],
    );
  });
});
