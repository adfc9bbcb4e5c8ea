// Page-side checks for the media session tests, evaluated in the test viewer page
// (tests/e2e/peer_page.js) once its channels are open: sound packets decoded with WebCodecs,
// clipboard texts in parts, and a record of the control messages.
(() => {
  const control = viewer.channels.control;
  const audio = viewer.channels.audio;
  const now = () => performance.timeOrigin + performance.now();

  const checks = {
    packets: [],  // {counter, at} in arrival order
    decoded: new Map(),  // counter -> {rms, samples (left channel)}
    decodeErrors: 0,
    clip: null,  // the last whole text from "clip" or "clipPart"
    clipCount: 0,
    parts: '',
    control: [],  // every other control message, parsed
  };

  const decoder = new AudioDecoder({
    output: (data) => {
      const samples = new Float32Array(data.numberOfFrames);
      data.copyTo(samples, { planeIndex: 0, format: 'f32-planar' });
      let square = 0;
      for (const s of samples) square += s * s;
      checks.decoded.set(Math.round(data.timestamp / 20000), {
        rms: Math.sqrt(square / samples.length),
        samples,
      });
      data.close();
    },
    error: () => { checks.decodeErrors++; },
  });
  decoder.configure({ codec: 'opus', sampleRate: 48000, numberOfChannels: 2 });

  if (audio) {
    audio.addEventListener('message', (message) => {
      const bytes = new Uint8Array(message.data);
      const counter = new DataView(bytes.buffer).getUint32(0);
      checks.packets.push({ counter, at: now() });
      decoder.decode(new EncodedAudioChunk({
        type: 'key', timestamp: counter * 20000, data: bytes.subarray(4) }));
    });
  }

  control.addEventListener('message', (message) => {
    const parsed = JSON.parse(message.data);
    if (parsed.t === 'clip') {
      checks.clip = parsed.s;
      checks.clipCount++;
    } else if (parsed.t === 'clipPart') {
      if (parsed.i === 0) checks.parts = '';
      checks.parts += parsed.s;
      if (!parsed.more) {
        checks.clip = checks.parts;
        checks.clipCount++;
        checks.parts = '';
      }
    } else {
      checks.control.push(parsed);
    }
  });

  // Sends the text as "clipPart" messages of at most `budget` UTF-16 units each, cut between
  // characters.
  checks.sendClipParts = (text, budget = 60000) => {
    const pieces = [];
    for (let at = 0; at < text.length;) {
      let end = Math.min(text.length, at + budget);
      const code = text.charCodeAt(end - 1);
      if (end < text.length && code >= 0xd800 && code <= 0xdbff) end--;  // a surrogate pair
      pieces.push(text.slice(at, end));
      at = end;
    }
    pieces.forEach((s, i) =>
      control.send(JSON.stringify({ t: 'clipPart', i, s, more: i + 1 < pieces.length })));
    return pieces.length;
  };

  // The sound since `since` (epoch ms): gaps in the counter, when the first loud packet arrived,
  // its pitch, and the spacing of packets.
  checks.sound = async (since) => {
    await decoder.flush();
    const packets = checks.packets.filter((p) => p.at >= since);
    let gaps = 0;
    for (let i = 1; i < packets.length; i++) {
      if (packets[i].counter !== packets[i - 1].counter + 1) gaps++;
    }
    let firstLoud = null;
    const loud = [];
    for (const p of packets) {
      const frame = checks.decoded.get(p.counter);
      if (frame && frame.rms > 0.05) {
        if (firstLoud === null) firstLoud = p.at;
        loud.push(frame.samples);
      }
    }
    // Pitch from the rising zero crossings of the loud frames after the first few.
    let crossings = 0;
    let samples = 0;
    for (const frame of loud.slice(3, -3)) {
      for (let i = 1; i < frame.length; i++) if (frame[i - 1] < 0 && frame[i] >= 0) crossings++;
      samples += frame.length;
    }
    const quietGaps = [];
    for (let i = 1; i < packets.length; i++) {
      if (firstLoud === null || packets[i].at < firstLoud) {
        quietGaps.push(packets[i].at - packets[i - 1].at);
      }
    }
    quietGaps.sort((a, b) => a - b);
    return {
      packets: packets.length,
      gaps,
      firstLoud,
      loudFrames: loud.length,
      hertz: samples ? crossings / (samples / 48000) : 0,
      quietMedianMs: quietGaps.length ? quietGaps[Math.floor(quietGaps.length / 2)] : 0,
      quietSpanMs: packets.length > 1 ? packets[packets.length - 1].at - packets[0].at : 0,
      decodeErrors: checks.decodeErrors,
    };
  };

  window.checks = checks;
  return true;
})()
