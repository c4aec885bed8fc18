// What the page does for the paired phone: the words its page shows, in the owner's language, and
// the picture of a design screen it asks for, drawn here off-screen since only the page can draw.
import { changeLinkDocument } from './changeScreen';
import type { Ipc } from './ipcCore';
import { SCREEN_PICTURE_MAX, type ScreenRequest } from './sharing';
import type { Texts } from './texts';

// The phone page's words, keyed as the phone reads them.
export function phoneWords(texts: Texts): Record<string, string> {
  return {
    title: texts.appName,
    projects: texts.projects,
    working: texts.phoneWordWorking,
    idle: texts.phoneWordIdle,
    waiting: texts.phoneWordWaiting,
    approve: texts.phoneWordApprove,
    deny: texts.phoneWordDeny,
    answer: texts.phoneWordAnswer,
    skip: texts.phoneWordSkip,
    send: texts.phoneWordSend,
    message: texts.phoneWordMessage,
    pause: texts.phoneWordPause,
    resume: texts.phoneWordResume,
    screen: texts.phoneWordScreen,
    close: texts.phoneWordClose,
    nothing: texts.phoneWordNothing,
    updated: texts.phoneWordUpdated,
    offline: texts.phoneWordOffline,
  };
}

function loadImage(src: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error('image'));
    img.src = src;
  });
}

// A self-contained screen drawn into a picture of at most `max` bytes as a data address: the
// document goes through an SVG picture (which runs nothing), then a canvas, as JPEG made smaller
// until it fits. '' when the browser cannot draw it.
export async function screenPicture(
  srcdoc: string,
  size: { w: number; h: number },
  max = SCREEN_PICTURE_MAX,
): Promise<string> {
  const doc = new DOMParser().parseFromString(srcdoc, 'text/html');
  const xhtml = new XMLSerializer().serializeToString(doc.documentElement);
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" width="${size.w}" height="${size.h}">` +
    `<foreignObject x="0" y="0" width="100%" height="100%">${xhtml}</foreignObject></svg>`;
  try {
    const img = await loadImage(`data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`);
    let scale = Math.min(1, 720 / size.w);
    for (let round = 0; round < 6; round++, scale *= 0.7) {
      const canvas = document.createElement('canvas');
      canvas.width = Math.max(1, Math.round(size.w * scale));
      canvas.height = Math.max(1, Math.round(size.h * scale));
      const g = canvas.getContext('2d');
      if (!g) return '';
      g.fillStyle = '#ffffff';
      g.fillRect(0, 0, canvas.width, canvas.height);
      g.drawImage(img, 0, 0, canvas.width, canvas.height);
      for (const quality of [0.8, 0.6, 0.4]) {
        const url = canvas.toDataURL('image/jpeg', quality);
        if (url.length <= max && url.startsWith('data:image/jpeg;base64,')) return url;
      }
    }
  } catch {
    // A canvas the browser counts as tainted, or a picture it will not draw.
  }
  return '';
}

const PHONE_SIZE = { w: 390, h: 844 };

// Answers the phone's request for a screen: its picture, or one the desk marks as missing.
export async function answerScreenRequest(ipc: Ipc, req: ScreenRequest, filesBase: string): Promise<void> {
  let picture = '';
  try {
    const name = req.name.replace(/^\/+/, '');
    const file = /\.html?$/i.test(name) ? name : `${name}.html`;
    const srcdoc = await changeLinkDocument(ipc, req.team, file, filesBase);
    if (srcdoc !== null) picture = await screenPicture(srcdoc, PHONE_SIZE);
  } catch {
    picture = '';
  }
  await ipc.invoke('remote_screen', { question: req.q, screen: req.i, picture }).catch(() => null);
}
