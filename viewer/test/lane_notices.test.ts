// The host's notices about a data-channel lane's picture, read strictly: which lane (and whose source) the
// picture comes from ("dc_media_lane"), and the host giving up on it, after which the page reconnects.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { readLaneGivenUp, readMediaLane, staleOwner, supersedes, type MediaLane } from '../src/session/repair.js';
import type { JsonValue } from '../src/wire/json.js';

// As the host writes them (keys in byte order).
const media = JSON.parse(
  '{"clock":"7","dc_id":3,"epoch":1,"fid":120,"label":"video-0","media_incarnation":"4","media_revision":"2",' +
    '"session":"7","sid":0,"source_gen":"2","source_owner":"5","t":"dc_media_lane"}',
) as { [k: string]: JsonValue };
const exhausted = JSON.parse(
  '{"clock":"7","dc_id":3,"epoch":1,"fid":120,"label":"video-0","lane_inc":"9","media_incarnation":"4",' +
    '"media_revision":"2","reason":"recovery-exhausted","session":"7","sid":0,"source_gen":"2","t":"dc_recovery_exhausted"}',
) as { [k: string]: JsonValue };
const undeliverable = JSON.parse(
  '{"clock":"7","epoch":3,"fid":120,"lane_inc":"9","reason":"key-undeliverable","session":"7","sid":0,' +
    '"source_gen":"2","t":"dc_key_undeliverable"}',
) as { [k: string]: JsonValue };

describe('dc_media_lane', () => {
  test('names the lane and its source owner', () => {
    assert.deepEqual(readMediaLane(media), {
      session: '7',
      dcId: 3,
      label: 'video-0',
      epoch: 1,
      fid: 120,
      sourceGen: '2',
      sourceOwner: '5',
      mediaRevision: '2',
      mediaIncarnation: '4',
    });
    const { source_owner: _owner, ...ownerless } = media;
    assert.equal(readMediaLane(ownerless)?.sourceOwner, undefined);
  });

  test('is refused when a member is wrong', () => {
    const bad: Array<[string, JsonValue]> = [
      ['sid', 1],
      ['clock', '8'],
      ['session', '07'],
      ['source_gen', 2],
      ['source_owner', '-5'],
      ['media_revision', '1e3'],
      ['fid', -1],
      ['dc_id', 70000],
      ['label', 3],
    ];
    for (const [key, value] of bad) assert.equal(readMediaLane({ ...media, [key]: value }), null, key);
    assert.equal(readMediaLane(exhausted), null);
  });
});

describe('the lane owner a notice names', () => {
  const named = readMediaLane(media)!;
  const of = (mediaIncarnation: string, mediaRevision: string): MediaLane => ({ ...named, mediaIncarnation, mediaRevision });

  test('a later physical lane or a later unit of the same one replaces the kept notice; a late one does not', () => {
    const cases: Array<[string, MediaLane | undefined, MediaLane, boolean]> = [
      ['first notice', undefined, of('4', '2'), true],
      ['next unit', of('4', '2'), of('4', '3'), true],
      ['same unit again', of('4', '2'), of('4', '2'), true],
      ['an earlier unit, late', of('4', '3'), of('4', '2'), false],
      ['the next physical lane, its first unit', of('4', '9'), of('5', '1'), true],
      ['the previous physical lane, late', of('5', '1'), of('4', '9'), false],
      // Past what a double holds: compared as integers, not as floats.
      ['beyond 2^53', of('9007199254740993', '1'), of('9007199254740992', '1'), false],
    ];
    for (const [name, held, next, replaces] of cases) assert.equal(supersedes(held, next), replaces, name);
  });

  test("units on a channel other than the named one are the previous owner's, dropped", () => {
    assert.equal(staleOwner(named, 3), false); // the named channel
    assert.equal(staleOwner(named, 5), true); // the lane's previous channel, still draining
    assert.equal(staleOwner(undefined, 5), false); // no notice yet: taken as it comes
    assert.equal(staleOwner(named, null), false); // a channel without an id yet
  });
});

describe('the host giving up on a lane', () => {
  test('an exhausted recovery and an undeliverable key end the connection with a reason', () => {
    assert.equal(readLaneGivenUp(exhausted), 'Picture lost, reconnecting.');
    assert.match(readLaneGivenUp(undeliverable) ?? '', /^Picture lost \(a key frame could not be delivered\), reconnecting\.$/);
  });

  test('other messages and other streams do not', () => {
    assert.equal(readLaneGivenUp(media), null);
    assert.equal(readLaneGivenUp({ ...exhausted, sid: 1 }), null);
    assert.equal(readLaneGivenUp({ ...exhausted, clock: '8' }), null);
    assert.equal(readLaneGivenUp({ ...undeliverable, fid: '120' }), null);
  });
});
