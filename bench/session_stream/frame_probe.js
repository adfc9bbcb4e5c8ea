// Installed into the test viewer's page by session_stream_bench (evaluated as one expression).
// For every frame the first video presents, it reads one pixel and classifies it against the
// benchmark's palette; when the class changes it raises a "shown" event with the frame's times
// in wall-clock milliseconds (performance.timeOrigin + the page's monotonic time):
//   {ev:"shown", colour (palette index, -1 for none), rgb, presented, received, decodeMs, rtp}
// received is when the last packet of the frame arrived (null when the browser does not say).
((palette, x, y) => {
  const video = viewer.videos[0].element;
  const canvas = document.createElement('canvas');
  canvas.width = 1;
  canvas.height = 1;
  const context = canvas.getContext('2d', { willReadFrequently: true });
  const wall = (t) => (typeof t === 'number' ? performance.timeOrigin + t : null);
  // Far enough from every other palette entry to survive 4:2:0 subsampling and quantising.
  const nearest = ([r, g, b]) => {
    let best = -1;
    let bestDistance = 60 * 60 * 3;
    palette.forEach(([pr, pg, pb], index) => {
      const d = (r - pr) ** 2 + (g - pg) ** 2 + (b - pb) ** 2;
      if (d < bestDistance) {
        best = index;
        bestDistance = d;
      }
    });
    return best;
  };
  let shown = -2;
  const onFrame = (now, meta) => {
    context.drawImage(video, x, y, 1, 1, 0, 0, 1, 1);
    const rgb = Array.from(context.getImageData(0, 0, 1, 1).data.subarray(0, 3));
    const colour = nearest(rgb);
    if (colour !== shown) {
      shown = colour;
      window.wfEmit({
        ev: 'shown',
        colour,
        rgb,
        presented: wall(meta.presentationTime),
        received: wall(meta.receiveTime),
        decodeMs: typeof meta.processingDuration === 'number' ? meta.processingDuration * 1000 : null,
        rtp: meta.rtpTimestamp ?? -1,
      });
    }
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
  return true;
})
