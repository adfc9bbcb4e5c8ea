// Sound of the "audio" channel: Opus packets decoded by WebCodecs and played through an
// AudioWorklet that keeps a short queue, so that sound stays within about 100 ms of the picture.
import { GapCounter, parseSoundPacket } from "./audio_packet.js";

export class SoundPlayer {
  private context: AudioContext | null = null;
  private node: AudioWorkletNode | null = null;
  private decoder: AudioDecoder | null = null;
  private gain: GainNode | null = null;
  readonly gaps = new GapCounter();
  decoded = 0;
  // The last second of the left channel, read by the whole-system tests through the page.
  readonly recent = new Float32Array(48000);

  // Must run from a user gesture: browsers start audio contexts only then.
  async start(): Promise<void> {
    if (this.context) return;
    const context = new AudioContext({ sampleRate: 48000, latencyHint: "interactive" });
    this.context = context;
    await context.audioWorklet.addModule("audio-worklet.js");
    if (this.context !== context) return; // the session ended while the module loaded
    this.node = new AudioWorkletNode(context, "wayfern-sound", { outputChannelCount: [2] });
    this.gain = context.createGain();
    this.node.connect(this.gain).connect(context.destination);
    this.decoder = new AudioDecoder({
      output: (data) => this.play(data),
      error: () => this.resetDecoder(),
    });
    this.resetDecoder();
  }

  setMuted(muted: boolean): void {
    if (this.gain) this.gain.gain.value = muted ? 0 : 1;
  }

  push(data: ArrayBuffer): void {
    const packet = parseSoundPacket(data);
    if (!packet || !this.decoder || this.decoder.state !== "configured") return;
    if (!this.gaps.accept(packet.counter)) return;
    this.decoder.decode(
      new EncodedAudioChunk({ type: "key", timestamp: packet.counter * 20000, data: packet.opus }),
    );
  }

  close(): void {
    this.decoder?.state !== "closed" && this.decoder?.close();
    void this.context?.close();
    this.context = null;
    this.decoder = null;
    this.node = null;
  }

  private keepRecent(samples: Float32Array): void {
    const kept = samples.subarray(Math.max(0, samples.length - this.recent.length));
    this.recent.copyWithin(0, kept.length);
    this.recent.set(kept, this.recent.length - kept.length);
  }

  private resetDecoder(): void {
    if (!this.decoder) return;
    if (this.decoder.state === "configured") this.decoder.reset();
    this.decoder.configure({ codec: "opus", sampleRate: 48000, numberOfChannels: 2 });
  }

  private play(data: AudioData): void {
    const frames = data.numberOfFrames;
    const left = new Float32Array(frames);
    const right = new Float32Array(frames);
    const planar = data.format?.endsWith("-planar");
    if (planar) {
      data.copyTo(left, { planeIndex: 0, format: "f32-planar" });
      data.copyTo(right, { planeIndex: data.numberOfChannels > 1 ? 1 : 0, format: "f32-planar" });
    } else {
      const both = new Float32Array(frames * data.numberOfChannels);
      data.copyTo(both, { planeIndex: 0, format: "f32" });
      for (let i = 0; i < frames; i++) {
        left[i] = both[i * data.numberOfChannels];
        right[i] = both[i * data.numberOfChannels + (data.numberOfChannels > 1 ? 1 : 0)];
      }
    }
    data.close();
    this.keepRecent(left);
    this.decoded += frames;
    this.node?.port.postMessage({ left, right }, [left.buffer, right.buffer]);
  }
}
