// Sound packets of the "audio" channel: a 4-byte big-endian counter, then one 20 ms Opus packet.
import type { Bytes } from "./bytes.js";
export interface SoundPacket {
  counter: number;
  opus: Bytes;
}

export function parseSoundPacket(data: ArrayBuffer | Bytes): SoundPacket | null {
  const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
  if (bytes.length < 5) return null;
  const counter = new DataView(bytes.buffer, bytes.byteOffset, 4).getUint32(0);
  return { counter, opus: bytes.subarray(4) };
}

// Counts the packets missing between consecutive counters (unordered channel: late ones are
// not gaps, they are dropped by the caller as out of date).
export class GapCounter {
  last = 0;
  missing = 0;
  late = 0;

  // Whether the packet is newer than every one before it.
  accept(counter: number): boolean {
    if (this.last !== 0 && counter <= this.last) {
      this.late++;
      return false;
    }
    if (this.last !== 0) this.missing += counter - this.last - 1;
    this.last = counter;
    return true;
  }
}
