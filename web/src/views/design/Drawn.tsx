// One screen drawn in a frame of its own at a device size, scaled to the column, with numbered
// marks where their parts are found.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { findSpots, screenDocument, type Spot } from '../../designScreens';
import { lookPolicy } from '../../look';

export const SIZES = { phone: [390, 844], tablet: [820, 1180], desktop: [1440, 900] } as const;
export type Size = keyof typeof SIZES;
const SHOWN_WIDTH = 460;

// A screen's text with the stylesheets it links, as one version holds them.
export interface Version {
  html: string;
  tokens: string | null;
  styles: Record<string, string>;
}

// One screen drawn at a device size, scaled to the column, with numbered marks where their parts are.
export function Drawn({
  version: v,
  files,
  folder,
  size,
  marks,
  label,
}: {
  version: Version;
  files: string;
  folder: string;
  size: Size;
  marks: string[];
  label: string;
}) {
  const [w, h] = SIZES[size];
  const scale = SHOWN_WIDTH / w;
  const frame = useRef<HTMLIFrameElement | null>(null);
  const [spots, setSpots] = useState<Spot[]>([]);
  const [height, setHeight] = useState<number>(h);
  const doc = useMemo(
    () => screenDocument(v.html, { folder, tokens: v.tokens, styles: v.styles, files, policy: lookPolicy(files) }),
    [v, folder, files],
  );
  const marksKey = marks.join('\u0001');
  const place = useCallback(() => {
    const d = frame.current?.contentDocument;
    if (!d || d.readyState !== 'complete') return;
    setHeight(Math.max(h, d.documentElement?.scrollHeight ?? h));
    setSpots(findSpots(d, marksKey ? marksKey.split('\u0001') : []));
  }, [h, marksKey]);
  useEffect(() => place(), [place]);
  return (
    <div className="drawn" style={{ width: SHOWN_WIDTH, height: Math.min(height, h) * scale }}>
      <div className="drawn-inner" style={{ width: w, height, transform: `scale(${scale})` }}>
        <iframe
          ref={frame}
          title={label}
          sandbox="allow-same-origin"
          srcDoc={doc}
          width={w}
          height={height}
          onLoad={place}
        />
        {spots.map((s) => (
          <span
            key={s.n}
            className="drawn-spot"
            style={{ left: s.left, top: s.top, width: s.width, height: s.height }}
            data-spot={s.n}
          >
            <span className="mark-number" style={{ transform: `scale(${1 / scale})` }}>
              {s.n}
            </span>
          </span>
        ))}
      </div>
    </div>
  );
}
