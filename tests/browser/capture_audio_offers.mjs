// Writes the offers headless Chromium makes for the native audio answer's
// fixtures (host/policy/native_audio/testdata), one file a case:
//   node tests/browser/capture_audio_offers.mjs host/policy/native_audio/testdata
// Each offer bundles a data channel beside its media, as the viewer's page does.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchChromium } from './webrtc_peer.mjs';

const out = process.argv[2];
if (!out) throw new Error('usage: capture_audio_offers.mjs <folder>');

// Which transceivers each offer carries, in order: [kind, direction].
const CASES = {
  // The viewer hears the host and watches its video.
  'chromium_offer_audio_recvonly.sdp': [['audio', 'recvonly'], ['video', 'recvonly']],
  // The viewer also offers its microphone.
  'chromium_offer_audio_sendrecv.sdp': [['audio', 'sendrecv'], ['video', 'recvonly']],
  // The viewer only sends audio: the host has nowhere to send its own.
  'chromium_offer_audio_sendonly.sdp': [['audio', 'sendonly'], ['video', 'recvonly']],
  'chromium_offer_no_audio.sdp': [['video', 'recvonly']],
  'chromium_offer_two_audio.sdp': [['audio', 'recvonly'], ['audio', 'recvonly'], ['video', 'recvonly']],
};

const browser = await launchChromium('tavric-audio-offers-');
try {
  const tab = await browser.context.newPage();
  await tab.goto('about:blank');
  for (const [file, transceivers] of Object.entries(CASES)) {
    const sdp = await tab.evaluate(async (list) => {
      const pc = new RTCPeerConnection();
      for (const [kind, direction] of list) pc.addTransceiver(kind, { direction });
      pc.createDataChannel('control');
      const offer = await pc.createOffer();
      pc.close();
      return offer.sdp;
    }, transceivers);
    writeFileSync(join(out, file), sdp);
    console.log(`${file}: ${sdp.length} bytes`);
  }
} finally {
  await browser.close();
}
