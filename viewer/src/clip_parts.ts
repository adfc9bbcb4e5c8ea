// Clipboard texts larger than one data-channel message travel as "clipPart" messages once both
// sides announced "clipParts" in "caps": {"t":"clipPart","i":0,"s":piece,"more":true} ... with
// "more": false on the last, "i" counting from 0. Pieces end on character boundaries, so each is
// valid text. Part 0 starts a text; a part out of sequence drops the unfinished one.
export type Message = Record<string, unknown>;

export const MAX_CLIP_BYTES = 1000000;

const encoder = new TextEncoder();

function jsonBytes(message: Message): number {
  return encoder.encode(JSON.stringify(message)).length;
}

// Bytes of one code point inside a JSON string: escapes for ASCII controls, quotes and
// backslashes, \uXXXX for lone surrogates, else its UTF-8 length.
function encodedSize(cp: number, point: string): number {
  if (cp < 0x80) return JSON.stringify(point).length - 2;
  if (cp >= 0xd800 && cp <= 0xdfff) return 6;
  return cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

// The messages for one text: a single "clip" when it fits in maxMessage bytes, else parts that
// each fit; none for a text over the limit.
export function clipMessages(text: string, maxMessage: number): Message[] {
  if (encoder.encode(text).length > MAX_CLIP_BYTES) return [];
  const whole = { t: "clip", s: text };
  if (jsonBytes(whole) <= maxMessage) return [whole];
  // JSON escaping can grow a character to 12 bytes (a surrogate pair as two \uXXXX), so each
  // piece is sized by its encoded length, not its character count.
  const budget = maxMessage - jsonBytes({ t: "clipPart", i: 999999, s: "", more: false });
  const out: Message[] = [];
  let piece = "";
  let pieceBytes = 0;
  for (const point of text) {
    const size = encodedSize(point.codePointAt(0)!, point);
    if (pieceBytes + size > budget && piece !== "") {
      out.push({ t: "clipPart", i: out.length, s: piece, more: true });
      piece = "";
      pieceBytes = 0;
    }
    piece += point;
    pieceBytes += size;
  }
  out.push({ t: "clipPart", i: out.length, s: piece, more: false });
  return out;
}

// Collects the parts of one text from the host.
export class ClipAssembly {
  private text = "";
  private bytes = 0;
  private tooLong = false;
  private next = 0;

  // The whole text with its last part, or null.
  add(message: Message): string | null {
    if (typeof message.s !== "string" || typeof message.i !== "number") return null;
    if (message.i === 0) this.reset();
    else if (message.i !== this.next) {
      this.reset();
      return null;
    }
    this.next++;
    this.bytes += encoder.encode(message.s).length;
    this.tooLong ||= this.bytes > MAX_CLIP_BYTES;
    if (!this.tooLong) this.text += message.s;
    if (message.more === true) return null;
    const done = this.tooLong ? null : this.text;
    this.reset();
    return done;
  }

  reset(): void {
    this.text = "";
    this.bytes = 0;
    this.tooLong = false;
    this.next = 0;
  }
}
