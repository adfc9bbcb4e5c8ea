// The viewer's link to the signalling server that served this page: registration with the
// device key, keep-alive, the clock offset, and signed envelopes both ways.
import { toBase64, utf8, type Bytes } from "./bytes.js";
import { open, seal, type Message } from "./envelope.js";
import { sign, type Identity } from "./identity.js";

export interface HostEntry {
  id: string;
  name: string;
  online: boolean;
  lastSeen: number; // Unix seconds by the server's clock; 0 when it does not say
}

export type LinkState = "connecting" | "online" | "offline" | "refused";

export interface SignallingEvents {
  state(state: LinkState, detail: string): void;
  message(from: string, pub: Bytes, body: Message): void;
  hosts(hosts: HostEntry[]): void;
  ice(servers: RTCIceServer[]): void;
}

const PING_MS = 20000;
const NONCE = /^[A-Za-z0-9+/=_-]{16,128}$/;
const RETRY_MS = [1000, 2000, 4000, 8000, 15000];

function iceServers(value: unknown): RTCIceServer[] {
  if (!Array.isArray(value)) return [];
  const out: RTCIceServer[] = [];
  for (const entry of value) {
    if (!entry || typeof entry !== "object") continue;
    const urls = Array.isArray(entry.urls) ? entry.urls.filter((u: unknown) => typeof u === "string") : [];
    if (urls.length === 0) continue;
    const server: RTCIceServer = { urls };
    if (typeof entry.username === "string" && entry.username !== "") server.username = entry.username;
    if (typeof entry.credential === "string" && entry.credential !== "") server.credential = entry.credential;
    out.push(server);
  }
  return out;
}

function hostEntries(value: unknown): HostEntry[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((h) => h && typeof h === "object" && typeof h.id === "string")
    .map((h) => ({ id: h.id, name: typeof h.name === "string" ? h.name : h.id, online: h.online === true, lastSeen: typeof h.lastSeen === "number" ? h.lastSeen : 0 }));
}

export class Signalling {
  private socket: WebSocket | null = null;
  private skew = 0; // server clock minus ours, seconds
  private timer = 0;
  private failures = 0;
  private stopped = false;
  ice: RTCIceServer[] = [];

  constructor(
    private readonly identity: Identity,
    private readonly name: string,
    private readonly events: SignallingEvents,
  ) {}

  // Seconds since 1970 by the server's clock.
  now(): number {
    return Date.now() / 1000 + this.skew;
  }

  async start(): Promise<void> {
    this.stopped = false;
    await this.measureSkew();
    this.dial();
  }

  stop(): void {
    this.stopped = true;
    clearInterval(this.timer);
    this.socket?.close(1000);
    this.socket = null;
  }

  async send(to: string, message: Message): Promise<void> {
    this.raw(await seal(this.identity, to, message, this.now()));
  }

  requestHosts(): void {
    this.raw({ t: "hosts" });
  }

  private raw(message: Message): void {
    if (this.socket?.readyState === WebSocket.OPEN) this.socket.send(JSON.stringify(message));
  }

  // A browser cannot read the WebSocket upgrade's headers, so the clock offset comes from the
  // Date of a plain request to the same server.
  private async measureSkew(): Promise<void> {
    try {
      const before = Date.now();
      const response = await fetch("/", { method: "HEAD", cache: "no-store" });
      const date = Date.parse(response.headers.get("Date") ?? "");
      if (!Number.isNaN(date)) this.skew = (date + 500 - (before + Date.now()) / 2) / 1000;
    } catch {
      // Keep the previous offset.
    }
  }

  private dial(): void {
    if (this.stopped) return;
    this.events.state("connecting", "");
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    const socket = new WebSocket(`${scheme}//${location.host}/ws`);
    this.socket = socket;
    let registered = false;
    let refused = "";
    socket.onmessage = async (event) => {
      let message: Message;
      try {
        message = JSON.parse(typeof event.data === "string" ? event.data : "");
      } catch {
        return;
      }
      if (!message || typeof message !== "object") return;
      switch (message.t) {
        case "hello":
          // Only nonces of a shape no signed envelope text can take are signed.
          if (typeof message.nonce === "string" && NONCE.test(message.nonce)) {
            const sig = await sign(this.identity, utf8(message.nonce));
            this.raw({ t: "register", pub: toBase64(this.identity.pub), name: this.name, host: false, sig: toBase64(sig) });
          }
          break;
        case "registered":
          registered = true;
          this.failures = 0;
          this.ice = iceServers(message.ice);
          this.events.ice(this.ice);
          this.events.state("online", "");
          this.requestHosts();
          break;
        case "ice":
          this.ice = iceServers(message.ice);
          this.events.ice(this.ice);
          break;
        case "hosts":
          this.events.hosts(hostEntries(message.hosts));
          break;
        case "error":
          refused = typeof message.error === "string" && message.error !== "" ? message.error : "refused";
          this.events.state("refused", refused);
          break;
        case "from": {
          const opened = await open(message, this.identity.id, this.now());
          if (opened.ok) this.events.message(opened.from, opened.pub, opened.body);
          break;
        }
      }
    };
    socket.onopen = () => {
      clearInterval(this.timer);
      this.timer = window.setInterval(() => this.raw({ t: "ping" }), PING_MS);
    };
    socket.onclose = () => {
      clearInterval(this.timer);
      if (this.socket !== socket) return;
      this.socket = null;
      if (refused === "not-signed-in") return; // the page asks the user to sign in again
      if (refused === "") this.events.state("offline", "");
      if (this.stopped) return;
      const wait = registered ? 1000 : RETRY_MS[Math.min(this.failures++, RETRY_MS.length - 1)];
      window.setTimeout(() => this.dial(), refused === "bad-access-key" ? 15000 : wait);
    };
  }
}
