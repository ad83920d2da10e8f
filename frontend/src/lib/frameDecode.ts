// Decoding the remote screen's pictures (Base64 JPEG text of "frame" events)
// into drawable images.
//
// An image element loads the picture from a data address: the engine reads
// the text as it is (no copy into bytes, no blob), off the page's script,
// and the picture is drawn into the canvas as soon as it has loaded.

export interface DecodedFrame {
  readonly image: CanvasImageSource;
  readonly width: number;
  readonly height: number;
  // Lets the engine free the picture at once rather than when it is collected.
  close(): void;
}

export type FrameDecode = (base64: string) => Promise<DecodedFrame>;

// Base64 of a JPEG file starts with that of its start-of-image marker
// (FF D8 FF); other text is turned away before it costs a decode.
export function looksLikeJpeg(text: string): boolean {
  return text.startsWith("/9j/");
}

export const decodeFrame: FrameDecode = (text) => {
  if (!looksLikeJpeg(text)) return Promise.reject(new Error("not a JPEG picture"));
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () =>
      resolve({
        image: img,
        width: img.naturalWidth,
        height: img.naturalHeight,
        close: () => img.removeAttribute("src"),
      });
    img.onerror = () => reject(new Error("undecodable picture"));
    img.src = `data:image/jpeg;base64,${text}`;
  });
};
