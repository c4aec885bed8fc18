// One whiteboard on Excalidraw, in its own chunk with Excalidraw's styles. It reports the drawing at
// every change; the file is the caller's business.
import { Excalidraw, convertToExcalidrawElements } from '@excalidraw/excalidraw';
import '@excalidraw/excalidraw/index.css';
import { useMemo } from 'react';
import type { BoardScene } from '../../designBoard';

type Initial = Parameters<typeof Excalidraw>[0]['initialData'];

export function Board({
  scene,
  lang,
  dark,
  onChange,
}: {
  scene: BoardScene;
  lang: string;
  dark: boolean;
  onChange: (scene: BoardScene) => void;
}) {
  // Excalidraw reads its first data once; a board opened anew is a new component (keyed by the caller).
  const initial = useMemo(() => ({ ...scene, scrollToContent: true }) as unknown as Initial, [scene]);
  return (
    <Excalidraw
      initialData={initial}
      langCode={lang === 'th' ? 'th-TH' : 'en'}
      theme={dark ? 'dark' : 'light'}
      onChange={(elements, appState, files) =>
        onChange({
          elements: elements as unknown[],
          appState: appState as unknown as Record<string, unknown>,
          files: files as unknown as Record<string, unknown>,
        })
      }
    />
  );
}

// A Mermaid diagram as whiteboard elements, through Mermaid's own converter (its own chunk too).
export async function diagramScene(definition: string): Promise<BoardScene> {
  const { parseMermaidToExcalidraw } = await import('@excalidraw/mermaid-to-excalidraw');
  const { elements, files } = await parseMermaidToExcalidraw(definition);
  return {
    elements: convertToExcalidrawElements(elements, { regenerateIds: true }) as unknown[],
    appState: {},
    files: (files ?? {}) as Record<string, unknown>,
  };
}
