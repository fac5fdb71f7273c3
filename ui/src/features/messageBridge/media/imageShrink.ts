// Large images are shrunk before they go to the vision models: above 512 KiB (estimated
// as three quarters of the Base64 length) and with a side above 1024 pixels, scaled so the
// larger side is 1024 pixels and re-encoded as JPEG at quality 0.85.
export const SHRINK_ABOVE_BYTES = 524288;
export const MAX_SIDE = 1024;
export const JPEG_QUALITY = 0.85;

export const estimatedBytes = (dataUrl: string): number => Math.floor(((dataUrl.length - dataUrl.indexOf(",") - 1) * 3) / 4);

// The size an image is drawn at, or null when it stays as it is.
export function shrunkSize(width: number, height: number): { width: number; height: number } | null {
  const side = Math.max(width, height);
  if (side <= MAX_SIDE) return null;
  const scale = MAX_SIDE / side;
  return { width: Math.round(width * scale), height: Math.round(height * scale) };
}

function loadImage(dataUrl: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error("Image could not be decoded"));
    image.src = dataUrl;
  });
}

// On a canvas of the page; the data URL unchanged when it is small enough or cannot be drawn.
export async function shrinkImage(dataUrl: string): Promise<string> {
  if (estimatedBytes(dataUrl) <= SHRINK_ABOVE_BYTES) return dataUrl;
  const image = await loadImage(dataUrl);
  const size = shrunkSize(image.naturalWidth, image.naturalHeight);
  if (!size) return dataUrl;
  const canvas = document.createElement("canvas");
  canvas.width = size.width;
  canvas.height = size.height;
  const context = canvas.getContext("2d");
  if (!context) return dataUrl;
  context.drawImage(image, 0, 0, size.width, size.height);
  return canvas.toDataURL("image/jpeg", JPEG_QUALITY);
}
