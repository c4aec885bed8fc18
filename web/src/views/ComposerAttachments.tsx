// Pictures and files attached to the message being written: pasted or dropped pictures are kept in
// the project by save_attachment, files dropped from the desktop by import_attachment; the message
// carries their paths.
import { useCallback, useEffect, useState, type ClipboardEvent, type DragEvent } from 'react';
import { ATTACHMENT_MAX, attachmentLabel, attachmentName, droppedPaths, imagesOf, toBase64 } from '../controls';
import type { Invoke } from '../ipcCore';
import { failureText } from '../offline';
import { format, type Texts } from '../texts';
import './Controls.css';
import { useComposerCalls } from '../hooks/composer';

export interface Attached {
  path: string; // as the desk keeps it, relative to the project's folder
  preview: string; // an object URL of a picture, or ""
}

export function useAttachments(team: string, invoke: Invoke, texts: Texts) {
  const [list, setList] = useState<Attached[]>([]);
  const [busy, setBusy] = useState(0);
  const [error, setError] = useState('');
  const calls = useComposerCalls(invoke, team);
  useEffect(() => {
    setList([]);
    setError('');
  }, [team]);

  const keep = useCallback((item: Attached) => setList((l) => [...l, item]), []);
  const attempt = useCallback(
    async (job: () => Promise<void>) => {
      setBusy((n) => n + 1);
      try {
        await job();
      } catch (err) {
        setError(failureText(err, texts));
      } finally {
        setBusy((n) => n - 1);
      }
    },
    [texts],
  );

  const addFiles = useCallback(
    (files: File[]) => {
      for (const file of files) {
        if (file.size > ATTACHMENT_MAX) {
          setError(format(texts.attachTooLarge, { name: file.name || texts.attach }));
          continue;
        }
        void attempt(async () => {
          const data = toBase64(new Uint8Array(await file.arrayBuffer()));
          const path = await calls.saveAttachment(attachmentName(file, Date.now()), data);
          if (typeof path === 'string')
            keep({ path, preview: file.type.startsWith('image/') ? URL.createObjectURL(file) : '' });
        });
      }
    },
    [attempt, calls, keep, texts],
  );

  const addPaths = useCallback(
    (paths: string[]) => {
      for (const p of paths)
        void attempt(async () => {
          const path = await calls.importAttachment(p);
          if (typeof path === 'string') keep({ path, preview: '' });
        });
    },
    [attempt, calls, keep],
  );

  const remove = (path: string) =>
    setList((l) => {
      for (const a of l) if (a.path === path && a.preview) URL.revokeObjectURL(a.preview);
      return l.filter((a) => a.path !== path);
    });
  // Sent: the chips go; the files stay in the project where the member reads them.
  const clear = () => setList([]);

  const onPaste = (e: ClipboardEvent) => {
    const images = imagesOf(e.clipboardData?.files);
    if (images.length === 0) return;
    e.preventDefault();
    setError('');
    addFiles(images);
  };
  const onDragOver = (e: DragEvent) => {
    if (e.dataTransfer.types.includes('Files') || e.dataTransfer.types.includes('text/uri-list')) e.preventDefault();
  };
  const onDrop = (e: DragEvent) => {
    const images = imagesOf(e.dataTransfer.files);
    const paths = images.length ? [] : droppedPaths(e.dataTransfer.getData('text/uri-list'));
    if (images.length === 0 && paths.length === 0) return;
    e.preventDefault();
    setError('');
    addFiles(images);
    addPaths(paths);
  };

  return { list, busy: busy > 0, error, setError, remove, clear, onPaste, onDragOver, onDrop };
}

export function AttachmentChips({
  list,
  busy,
  texts,
  onRemove,
}: {
  list: Attached[];
  busy: boolean;
  texts: Texts;
  onRemove: (path: string) => void;
}) {
  if (list.length === 0 && !busy) return null;
  return (
    <ul className="attachments" aria-label={texts.attach}>
      {list.map((a) => {
        const name = attachmentLabel(a.path);
        return (
          <li key={a.path} className="attachment" data-attachment={a.path} title={a.path}>
            {a.preview ? (
              <img className="attachment-thumb" src={a.preview} alt="" />
            ) : (
              <span className="attachment-file" aria-hidden="true" />
            )}
            <span className="attachment-name">{name}</span>
            <button
              type="button"
              className="attachment-remove"
              aria-label={format(texts.attachmentRemove, { name })}
              title={format(texts.attachmentRemove, { name })}
              onClick={() => onRemove(a.path)}
            >
              <span aria-hidden="true">×</span>
            </button>
          </li>
        );
      })}
      {busy && (
        <li className="attachment attachment-busy" role="status">
          {texts.attaching}
        </li>
      )}
    </ul>
  );
}

// What a sent message carried, under the owner's message in the stream.
// A sent picture, read from the project when the stream can (`picture` gives its data: address).
function SentPicture({ path, picture }: { path: string; picture: (path: string) => Promise<string> }) {
  const [src, setSrc] = useState('');
  useEffect(() => {
    let live = true;
    picture(path).then(
      (url) => live && setSrc(url),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [path, picture]);
  return src ? (
    <img className="attachment-thumb attachment-thumb-sent" src={src} alt="" />
  ) : (
    <span className="attachment-file" aria-hidden="true" />
  );
}

export function SentAttachments({ paths, picture }: { paths: unknown; picture?: (path: string) => Promise<string> }) {
  const list = Array.isArray(paths) ? paths.filter((p): p is string => typeof p === 'string' && p !== '') : [];
  if (list.length === 0) return null;
  return (
    <ul className="attachments attachments-sent">
      {list.map((p) => (
        <li key={p} className="attachment" data-sent-attachment={p} title={p}>
          {picture && /\.(png|jpe?g|gif|webp)$/i.test(p) ? (
            <SentPicture path={p} picture={picture} />
          ) : (
            <span className="attachment-file" aria-hidden="true" />
          )}
          <span className="attachment-name">{attachmentLabel(p)}</span>
        </li>
      ))}
    </ul>
  );
}
