// Pointer and wheel events in the agent's units: positions as fractions of the shown monitor,
// wheel amounts where 30 units are one notch (the agent multiplies by 4 and sends 120 per notch).
export type Message = Record<string, unknown>;

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

// Where a picture of videoWidth x videoHeight is drawn inside an element box when scaled to fit
// without distortion (object-fit: contain, centred).
export function fittedPicture(element: Box, videoWidth: number, videoHeight: number): Box {
  if (videoWidth <= 0 || videoHeight <= 0 || element.width <= 0 || element.height <= 0) return element;
  const scale = Math.min(element.width / videoWidth, element.height / videoHeight);
  const width = videoWidth * scale;
  const height = videoHeight * scale;
  return {
    left: element.left + (element.width - width) / 2,
    top: element.top + (element.height - height) / 2,
    width,
    height,
  };
}

// A client position over a video element to the fractions the agent maps onto its monitor, or
// null outside the picture. The agent turns fraction f into pixel round(f x (size - 1)), so the
// fraction names the desktop pixel whose square in the scaled picture holds the position.
export function pictureFraction(
  element: Box,
  videoWidth: number,
  videoHeight: number,
  clientX: number,
  clientY: number,
): { x: number; y: number } | null {
  const picture = fittedPicture(element, videoWidth, videoHeight);
  const x = axisFraction(clientX - picture.left, picture.width, videoWidth);
  const y = axisFraction(clientY - picture.top, picture.height, videoHeight);
  return x === null || y === null ? null : { x, y };
}

function axisFraction(offset: number, shown: number, pixels: number): number | null {
  if (shown <= 0 || offset < 0 || offset > shown) return null;
  if (pixels <= 1) return pixels === 1 ? 0 : offset / shown;
  return Math.min(pixels - 1, Math.floor((offset / shown) * pixels)) / (pixels - 1);
}

// DOM button numbers (0 left, 1 middle, 2 right, 3 back, 4 forward) to the agent's
// (0 left, 1 right, 2 middle, 3 and 4 the extended buttons).
export function agentButton(domButton: number): number {
  return [0, 2, 1, 3, 4][domButton] ?? 2;
}

const PIXELS_PER_NOTCH = 100;
const LINES_PER_NOTCH = 3;
const UNITS_PER_NOTCH = 30;

// A WheelEvent's deltas (browser: positive is down/right) to "sc" (agent: positive dy is up,
// positive dx is left, as on a Mac).
export function wheelMessage(deltaX: number, deltaY: number, deltaMode: number): Message | null {
  const perNotch = deltaMode === 1 ? LINES_PER_NOTCH : deltaMode === 2 ? 1 / 3 : PIXELS_PER_NOTCH;
  const dy = (-deltaY / perNotch) * UNITS_PER_NOTCH;
  const dx = (-deltaX / perNotch) * UNITS_PER_NOTCH;
  if (dx === 0 && dy === 0) return null;
  return { t: "sc", dx, dy };
}
