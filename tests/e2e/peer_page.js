// The test viewer: answers one offer at a time, shows each received video in a <video>, relays
// data-channel traffic and candidates to the driving script through window.wfEmit (installed by
// browser_peer.mjs), and answers the script's calls on window.wf.
'use strict';

const emit = (event) => window.wfEmit(event);

function toBase64(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(text);
}

function fromBase64(text) {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

// One entry per received video track, in arrival order.
class ShownVideo {
  constructor(track, mid) {
    this.mid = mid;
    this.element = document.createElement('video');
    this.element.autoplay = true;
    this.element.muted = true;
    this.element.playsInline = true;
    this.element.srcObject = new MediaStream([track]);
    document.getElementById('videos').appendChild(this.element);
    this.element.play().catch(() => {});
    this.presented = 0;
    this.lastAt = 0;
    this.maxGap = 0;
    const onFrame = (now) => {
      if (this.lastAt) this.maxGap = Math.max(this.maxGap, now - this.lastAt);
      this.lastAt = now;
      this.presented++;
      this.element.requestVideoFrameCallback(onFrame);
    };
    this.element.requestVideoFrameCallback(onFrame);
  }

  remove() {
    this.element.srcObject = null;
    this.element.remove();
  }
}

const viewer = {
  pc: null,
  videos: [],
  channels: {},
};

function watchChannel(channel) {
  channel.binaryType = 'arraybuffer';
  viewer.channels[channel.label] = channel;
  const label = channel.label;
  const announce = () =>
    emit({ ev: 'channel', label, state: channel.readyState, ordered: channel.ordered,
           maxRetransmits: channel.maxRetransmits });
  channel.onopen = announce;
  channel.onclose = announce;
  channel.onmessage = (message) => {
    if (typeof message.data === 'string') {
      // size counts bytes, as the agent does, not UTF-16 units.
      const size = new TextEncoder().encode(message.data).length;
      emit({ ev: 'message', label, text: message.data, size });
    } else {
      const bytes = new Uint8Array(message.data);
      emit({ ev: 'message', label, binary: toBase64(bytes), size: bytes.length });
    }
  };
  if (channel.readyState === 'open') announce();
}

function closePeer() {
  if (!viewer.pc) return;
  viewer.pc.close();
  viewer.pc = null;
  for (const video of viewer.videos) video.remove();
  viewer.videos = [];
  viewer.channels = {};
}

window.wf = {
  // Answers an offer on a fresh peer connection (any earlier one is closed first).
  async answer(sdp) {
    closePeer();
    const pc = new RTCPeerConnection({ iceServers: [] });
    viewer.pc = pc;
    pc.onicecandidate = (event) => {
      if (viewer.pc !== pc || !event.candidate || !event.candidate.candidate) return;
      emit({ ev: 'candidate', candidate: event.candidate.candidate,
             mid: event.candidate.sdpMid || '', line: event.candidate.sdpMLineIndex || 0 });
    };
    const announce = () => {
      if (viewer.pc !== pc) return;
      emit({ ev: 'state', ice: pc.iceConnectionState, connection: pc.connectionState });
    };
    pc.oniceconnectionstatechange = announce;
    pc.onconnectionstatechange = announce;
    pc.ontrack = (event) => {
      const video = new ShownVideo(event.track, event.transceiver.mid);
      viewer.videos.push(video);
      emit({ ev: 'track', index: viewer.videos.length - 1, mid: video.mid });
    };
    pc.ondatachannel = (event) => watchChannel(event.channel);
    await pc.setRemoteDescription({ type: 'offer', sdp });
    await pc.setLocalDescription(await pc.createAnswer());
    return pc.localDescription.sdp;
  },

  async addCandidate(candidate, mid, line) {
    await viewer.pc.addIceCandidate({ candidate, sdpMid: mid, sdpMLineIndex: line });
  },

  // Sends a text, or bytes given as Base64; returns the channel's bufferedAmount afterwards.
  send(label, text, binary) {
    const channel = viewer.channels[label];
    if (!channel || channel.readyState !== 'open') throw new Error(`channel ${label} is not open`);
    channel.send(binary !== undefined ? fromBase64(binary) : text);
    return channel.bufferedAmount;
  },

  // The colour [r, g, b, a] of one pixel of a video, in the video's own pixels.
  pixel(index, x, y) {
    const element = viewer.videos[index].element;
    const canvas = document.createElement('canvas');
    canvas.width = element.videoWidth;
    canvas.height = element.videoHeight;
    const context = canvas.getContext('2d', { willReadFrequently: true });
    context.drawImage(element, 0, 0);
    return Array.from(context.getImageData(x, y, 1, 1).data);
  },

  // Starts a fresh measure of the longest gap between presented frames.
  resetFrameGaps() {
    for (const video of viewer.videos) {
      video.maxGap = 0;
      video.lastAt = 0;
    }
  },

  // Inbound video statistics per shown video, plus the selected candidate pair.
  async stats() {
    const report = await viewer.pc.getStats();
    const inbound = {};
    const senderReports = {};
    let pair = null;
    const all = new Map();
    report.forEach((entry) => {
      all.set(entry.id, entry);
      if (entry.type === 'inbound-rtp' && entry.kind === 'video') inbound[entry.mid] = entry;
      if (entry.type === 'remote-outbound-rtp') senderReports[entry.localId] = entry.reportsSent;
      if (entry.type === 'transport' && entry.selectedCandidatePairId) {
        pair = entry.selectedCandidatePairId;
      }
    });
    const videos = viewer.videos.map((video) => {
      const entry = inbound[video.mid] || {};
      return {
        mid: video.mid,
        width: video.element.videoWidth,
        height: video.element.videoHeight,
        presented: video.presented,
        maxFrameGapMs: video.maxGap,
        packetsReceived: entry.packetsReceived || 0,
        packetsLost: entry.packetsLost || 0,
        nackCount: entry.nackCount || 0,
        pliCount: entry.pliCount || 0,
        firCount: entry.firCount || 0,
        framesDecoded: entry.framesDecoded || 0,
        keyFramesDecoded: entry.keyFramesDecoded || 0,
        freezeCount: entry.freezeCount || 0,
        totalFreezesDuration: entry.totalFreezesDuration || 0,
        jitterBufferDelay: entry.jitterBufferDelay || 0,
        jitterBufferEmittedCount: entry.jitterBufferEmittedCount || 0,
        decoderImplementation: entry.decoderImplementation || '',
        senderReports: senderReports[entry.id] || 0,
      };
    });
    let candidatePair = null;
    if (pair && all.has(pair)) {
      const chosen = all.get(pair);
      const local = all.get(chosen.localCandidateId) || {};
      const remote = all.get(chosen.remoteCandidateId) || {};
      candidatePair = {
        local: { address: local.address, port: local.port, type: local.candidateType },
        remote: { address: remote.address, port: remote.port, type: remote.candidateType },
      };
    }
    return { videos, pair: candidatePair };
  },

  close: closePeer,
};
