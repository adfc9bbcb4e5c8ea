// One media session with a host: answers its offer, trickles candidates both ways, shows its
// displays, plays its sound and carries input, pointer shapes and clipboard text on "control".
import { SoundPlayer } from "./audio.js";
import { ClipAssembly, clipMessages } from "./clip_parts.js";
import type { Message } from "./envelope.js";
import { QuietWatch, statsLine } from "./view_state.js";

export interface SessionEvents {
  send(message: Message): void; // to the host, inside the signed envelope
  videos(videos: HTMLVideoElement[]): void;
  info(info: { w: number; h: number; name: string; displays: number }): void;
  cursor(css: string): void;
  clipboard(text: string): void;
  controlOpen(): void;
  stats(text: string): void;
  // Milliseconds since anything last arrived from the host, four times a second once control is open.
  quiet(ms: number): void;
}

// Whether this browser can decode the only video the agent sends. Firefox without its OpenH264
// plug-in cannot; a browser that does not say is given the benefit of the doubt.
export function decodesH264(): boolean {
  const codecs = globalThis.RTCRtpReceiver?.getCapabilities?.("video")?.codecs;
  return !codecs || codecs.some((codec) => codec.mimeType.toLowerCase() === "video/h264");
}

export class Session {
  readonly pc: RTCPeerConnection;
  readonly sound = new SoundPlayer();
  private control: RTCDataChannel | null = null;
  private heldCandidates: RTCIceCandidateInit[] = [];
  private haveRemote = false;
  private videos: HTMLVideoElement[] = [];
  private clipParts = new ClipAssembly();
  private pingTimer = 0;
  private statsTimer = 0;
  private lastBytes = 0;
  private lastFrames = 0;
  private lastStatsAt = 0;
  private quietWatch = new QuietWatch();
  rtt = 0;
  injected = 0;
  closed = false;

  constructor(
    readonly sid: string,
    iceServers: RTCIceServer[],
    private readonly events: SessionEvents,
  ) {
    this.pc = new RTCPeerConnection({ iceServers, bundlePolicy: "max-bundle" });
    this.pc.onicecandidate = (event) => {
      if (!event.candidate || event.candidate.candidate === "") return;
      this.events.send({
        t: "ice",
        sid: this.sid,
        candidate: event.candidate.candidate,
        mid: event.candidate.sdpMid ?? "",
        line: event.candidate.sdpMLineIndex ?? 0,
      });
    };
    this.pc.ontrack = () => this.showTracks();
    this.pc.ondatachannel = (event) => this.channel(event.channel);
  }

  async offer(sdp: string): Promise<void> {
    await this.pc.setRemoteDescription({ type: "offer", sdp });
    this.haveRemote = true;
    for (const candidate of this.heldCandidates.splice(0)) {
      await this.pc.addIceCandidate(candidate).catch(() => undefined);
    }
    const answer = await this.pc.createAnswer();
    await this.pc.setLocalDescription(answer);
    this.events.send({ t: "answer", sid: this.sid, sdp: answer.sdp ?? "" });
  }

  async candidate(message: Message): Promise<void> {
    if (typeof message.candidate !== "string" || message.candidate === "") return;
    const init: RTCIceCandidateInit = {
      candidate: message.candidate,
      sdpMid: typeof message.mid === "string" && message.mid !== "" ? message.mid : null,
      sdpMLineIndex: typeof message.line === "number" ? message.line : 0,
    };
    if (!this.haveRemote) {
      this.heldCandidates.push(init);
      return;
    }
    await this.pc.addIceCandidate(init).catch(() => undefined);
  }

  sendControl(message: Message): boolean {
    if (this.control?.readyState !== "open") return false;
    const text = JSON.stringify(message);
    if (text.length > this.maxMessageSize() / 3 && new TextEncoder().encode(text).length > this.maxMessageSize()) return false;
    this.control.send(text);
    return true;
  }

  // Sends a clipboard text whole or in parts; false when it is too long or cannot be sent.
  sendClip(text: string): boolean {
    const messages = clipMessages(text, this.maxMessageSize());
    if (messages.length === 0) return false;
    return messages.every((m) => this.sendControl(m));
  }

  // The largest message the host accepts; 65536 unless the SCTP transport says otherwise.
  maxMessageSize(): number {
    return this.pc.sctp?.maxMessageSize || 65536;
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    clearInterval(this.pingTimer);
    clearInterval(this.statsTimer);
    this.sound.close();
    this.pc.close();
  }

  // Video tracks in the order of the offer's media sections: display 0, 1, 2.
  private showTracks(): void {
    const receivers = this.pc
      .getTransceivers()
      .filter((t) => t.receiver.track.kind === "video")
      .map((t) => t.receiver.track);
    while (this.videos.length < receivers.length) {
      const video = document.createElement("video");
      video.autoplay = true;
      video.muted = true;
      video.playsInline = true;
      video.dataset.display = String(this.videos.length);
      this.videos.push(video);
    }
    receivers.forEach((track, i) => {
      const video = this.videos[i];
      const current = video.srcObject as MediaStream | null;
      if (!current || current.getVideoTracks()[0] !== track) video.srcObject = new MediaStream([track]);
    });
    for (const receiver of this.pc.getReceivers()) {
      // No jitter buffer: show each picture as soon as it is decoded.
      (receiver as RTCRtpReceiver & { playoutDelayHint?: number }).playoutDelayHint = 0;
    }
    this.events.videos(this.videos);
  }

  private channel(channel: RTCDataChannel): void {
    channel.binaryType = "arraybuffer";
    if (channel.label === "audio") {
      channel.onmessage = (event) => {
        if (event.data instanceof ArrayBuffer) this.sound.push(event.data);
      };
      return;
    }
    if (channel.label !== "control") return;
    this.control = channel;
    channel.onopen = () => {
      this.sendControl({ t: "caps", localCursor: true, clipParts: true });
      // Pongs twice a second keep an idle link from reading as quiet (view_state.ts QUIET_MS).
      this.pingTimer = window.setInterval(() => this.sendControl({ t: "ping", ts: performance.now() }), 500);
      this.statsTimer = window.setInterval(() => void this.updateStats(), 250);
      this.events.controlOpen();
    };
    channel.onmessage = (event) => {
      if (typeof event.data !== "string") return;
      let message: Message;
      try {
        message = JSON.parse(event.data);
      } catch {
        return;
      }
      if (message && typeof message === "object") this.controlMessage(message);
    };
  }

  private controlMessage(message: Message): void {
    switch (message.t) {
      case "pong":
        if (typeof message.ts === "number") this.rtt = performance.now() - message.ts;
        if (typeof message.n === "number") this.injected = message.n;
        break;
      case "info":
        this.events.info({
          w: Number(message.w) || 0,
          h: Number(message.h) || 0,
          name: typeof message.name === "string" ? message.name : "",
          displays: Number(message.displays) || 0,
        });
        break;
      case "cur": {
        if (typeof message.png !== "string") break;
        const hx = Math.round(Number(message.hx) || 0);
        const hy = Math.round(Number(message.hy) || 0);
        this.events.cursor(`url("data:image/png;base64,${message.png}") ${hx} ${hy}, default`);
        break;
      }
      case "clip":
        this.clipParts.reset();
        if (typeof message.s === "string") this.events.clipboard(message.s);
        break;
      case "clipPart": {
        const text = this.clipParts.add(message);
        if (text !== null) this.events.clipboard(text);
        break;
      }
    }
  }

  private async updateStats(): Promise<void> {
    const report = await this.pc.getStats();
    let bytes = 0;
    let frames = 0;
    let path = "";
    let transportBytes = 0;
    const candidates = new Map<string, string>();
    let pair: { local: string; remote: string } | null = null;
    report.forEach((entry) => {
      if (entry.type === "inbound-rtp" && entry.kind === "video") {
        bytes += entry.bytesReceived ?? 0;
        frames += entry.framesDecoded ?? 0;
      }
      if (entry.type === "local-candidate" || entry.type === "remote-candidate") {
        candidates.set(entry.id, entry.candidateType);
      }
      if (entry.type === "transport") transportBytes += entry.bytesReceived ?? 0;
      if (entry.type === "transport" && entry.selectedCandidatePairId) {
        const selected = report.get(entry.selectedCandidatePairId);
        if (selected) pair = { local: selected.localCandidateId, remote: selected.remoteCandidateId };
      }
    });
    if (pair) {
      const { local, remote } = pair;
      const types = [candidates.get(local), candidates.get(remote)];
      path = types.includes("relay") ? "relayed" : types.every((t) => t === "host") ? "direct (same network)" : "direct";
    }
    const now = performance.now();
    if (this.closed) return;
    this.events.quiet(this.quietWatch.feed(transportBytes, now));
    const seconds = this.lastStatsAt ? (now - this.lastStatsAt) / 1000 : 0;
    if (this.lastStatsAt && seconds < 0.9) return;
    if (seconds > 0) {
      const fps = (frames - this.lastFrames) / seconds;
      const kbps = ((bytes - this.lastBytes) * 8) / seconds / 1000;
      this.events.stats(statsLine({ path, fps, kbps, rttMs: this.rtt }));
    }
    this.lastStatsAt = now;
    this.lastBytes = bytes;
    this.lastFrames = frames;
  }
}
