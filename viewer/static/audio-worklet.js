// Plays the decoded sound in arrival order; when more than 150 ms wait, the oldest are dropped so
// that a stall does not leave the sound behind for good.
const MAX_QUEUED = 7200;

class WayfernSound extends AudioWorkletProcessor {
  constructor() {
    super();
    this.chunks = [];
    this.offset = 0;
    this.queued = 0;
    this.port.onmessage = (event) => {
      this.chunks.push(event.data);
      this.queued += event.data.left.length;
      while (this.queued > MAX_QUEUED && this.chunks.length > 1) {
        const dropped = this.chunks.shift();
        this.queued -= dropped.left.length - this.offset;
        this.offset = 0;
      }
    };
  }

  process(_inputs, outputs) {
    const [left, right] = outputs[0];
    for (let i = 0; i < left.length; i++) {
      const chunk = this.chunks[0];
      if (!chunk) {
        left[i] = 0;
        if (right) right[i] = 0;
        continue;
      }
      left[i] = chunk.left[this.offset];
      if (right) right[i] = chunk.right[this.offset];
      this.offset++;
      this.queued--;
      if (this.offset >= chunk.left.length) {
        this.chunks.shift();
        this.offset = 0;
      }
    }
    return true;
  }
}

registerProcessor("wayfern-sound", WayfernSound);
