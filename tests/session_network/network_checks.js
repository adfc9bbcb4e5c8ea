// Installed into the test viewer's page (tests/e2e/peer_page.js) by the network tests, as one
// expression called with the frame counter's layout (MovingDesktop::Code). From then on it
// records, in wall-clock milliseconds (performance.timeOrigin + the page's monotonic time):
//   frames:  [presented, counter] for every frame the first video presents; counter is the
//            value read from the squares, -1 when a square pair does not read as one bit
//   samples: the first video's inbound-rtp figures every 200 ms
// net.take() hands both over and starts new lists. Like the real viewer, the page also sends a
// "ping" on the control channel every second.
((code) => {
  const video = viewer.videos[0].element;
  const canvas = document.createElement('canvas');
  const context = canvas.getContext('2d', { willReadFrequently: true });
  const wall = (t) => performance.timeOrigin + t;
  const net = { frames: [], samples: [] };

  const readCounter = () => {
    const width = video.videoWidth;
    const height = video.videoHeight;
    if (!width || !height) return -1;
    const scaleX = width / code.width;
    const scaleY = height / code.height;
    const rows = Math.min(height, Math.ceil((code.y + 3 * code.square) * scaleY));
    canvas.width = width;
    canvas.height = rows;
    context.drawImage(video, 0, 0, width, rows, 0, 0, width, rows);
    const pixels = context.getImageData(0, 0, width, rows).data;
    const white = (x, y) => {
      const i = (Math.floor(y * scaleY) * width + Math.floor(x * scaleX)) * 4;
      return pixels[i] + pixels[i + 1] + pixels[i + 2] > 3 * 128;
    };
    let value = 0;
    for (let bit = 0; bit < code.bits; bit++) {
      const x = code.x + 2 * bit * code.square + code.square / 2;
      const one = white(x, code.y + code.square / 2);
      if (one === white(x, code.y + 2 * code.square + code.square / 2)) return -1;
      if (one) value |= 1 << bit;
    }
    return value;
  };

  const onFrame = (now, meta) => {
    net.frames.push([wall(meta.presentationTime ?? now), readCounter()]);
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);

  const mid = viewer.videos[0].mid;
  const sample = async () => {
    if (!viewer.pc) return;
    const report = await viewer.pc.getStats();
    report.forEach((e) => {
      if (e.type !== 'inbound-rtp' || e.kind !== 'video' || e.mid !== mid) return;
      net.samples.push({
        at: wall(performance.now()),
        framesDecoded: e.framesDecoded || 0,
        keyFramesDecoded: e.keyFramesDecoded || 0,
        freezeCount: e.freezeCount || 0,
        totalFreezesDuration: e.totalFreezesDuration || 0,
        nackCount: e.nackCount || 0,
        pliCount: e.pliCount || 0,
        packetsLost: e.packetsLost || 0,
        packetsReceived: e.packetsReceived || 0,
        bytesReceived: e.bytesReceived || 0,
      });
    });
  };
  setInterval(() => sample().catch(() => {}), 200);
  setInterval(() => {
    const control = viewer.channels.control;
    if (control && control.readyState === 'open') {
      control.send(JSON.stringify({ t: 'ping', ts: performance.now() }));
    }
  }, 1000);

  net.take = () => {
    const taken = { frames: net.frames, samples: net.samples };
    net.frames = [];
    net.samples = [];
    return taken;
  };
  window.net = net;
  return true;
})
