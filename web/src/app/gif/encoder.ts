// The GIF encoder's chunk; the capture tools fill it.
export interface GifFrame { data: Uint8ClampedArray; width: number; height: number; delayCs: number }

export function encoderReady(): boolean {
  return false;
}
