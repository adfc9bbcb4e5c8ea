// What the page tells the person about the link and the computers: pure rules, no page access.

// Media quiet this long shows "Reconnecting…" (checked four times a second, against pongs twice
// a second); this long ends the session as lost (the agent gives a silent link up after 7 to 17 s).
export const QUIET_MS = 1200;
export const LOST_MS = 10000;
// A session that began with the unattended password is tried again this long after it was lost.
export const RESUME_MS = 120000;
export const RESUME_EVERY_MS = 2000;
// How long such an attempt waits for the computer to go on once it has answered.
export const ANSWER_WAIT_MS = 10000;
// The agent keeps its approval prompt on screen this long (it then answers "denied").
export const PROMPT_MS = 90000;

export type LinkHealth = "live" | "quiet" | "lost";

// Milliseconds since the last new byte on the session's transport.
export class QuietWatch {
  private last = -1;
  private since = 0;

  feed(bytes: number, now: number): number {
    if (bytes !== this.last) {
      this.last = bytes;
      this.since = now;
      return 0;
    }
    return now - this.since;
  }
}

export function linkHealth(quietMs: number): LinkHealth {
  return quietMs >= LOST_MS ? "lost" : quietMs >= QUIET_MS ? "quiet" : "live";
}

// Attempts this viewer abandoned while the computer's prompt was showing: that prompt stays up
// and makes the next attempt "busy" until it is answered or times out.
export class OwnPrompts {
  private abandoned = new Map<string, number>();

  abandon(host: string, now: number): void {
    this.abandoned.set(host, now);
  }

  answered(host: string): void {
    this.abandoned.delete(host);
  }

  // Milliseconds until the abandoned prompt times out; 0 when there is none.
  left(host: string, now: number): number {
    const at = this.abandoned.get(host);
    if (at === undefined || now - at >= PROMPT_MS) return 0;
    return PROMPT_MS - (now - at);
  }
}

export function ownPromptSentence(name: string, leftMs: number): string {
  const seconds = Math.max(1, Math.ceil(leftMs / 1000));
  return `Your earlier request is still on the screen of ${name}. Try again once it is answered there or has timed out (in ${seconds} s at the latest).`;
}

// "Off line", or with when the server last saw it: "Off line · seen 5 minutes ago".
export function offlineText(lastSeen: number, now: number): string {
  if (!(lastSeen > 0)) return "Off line";
  const ago = Math.max(0, Math.floor(now - lastSeen));
  const unit = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"} ago`;
  let when: string;
  if (ago < 60) when = "just now";
  else if (ago < 3600) when = unit(Math.floor(ago / 60), "minute");
  else if (ago < 86400) when = unit(Math.floor(ago / 3600), "hour");
  else if (ago < 86400 * 30) when = unit(Math.floor(ago / 86400), "day");
  else when = `on ${new Date(lastSeen * 1000).toISOString().slice(0, 10)}`;
  return `Off line · seen ${when}`;
}

export interface LinkFigures {
  path: string;
  fps: number;
  kbps: number;
  rttMs: number;
}

export function statsLine(f: LinkFigures): string {
  const rate = Math.round(f.kbps) >= 1000 ? `${(f.kbps / 1000).toFixed(1)} Mbit/s` : `${Math.round(f.kbps)} kbit/s`;
  return [f.path || "…", `${Math.round(f.fps)} fps`, rate, `${Math.round(f.rttMs)} ms round trip`].join(" · ");
}
