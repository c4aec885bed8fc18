// The editor and the diff editor, on Monaco loaded on first use. Each open file keeps its own model
// for the page's life, so its undo history survives switching files and views.
import { useEffect, useRef, useState } from 'react';
import type { editor as MonacoEditor } from 'monaco-editor/editor/editor.api';
import { languageOf, loadMonaco, type Monaco } from './monaco';

function useMonaco(): Monaco | null {
  const [monaco, setMonaco] = useState<Monaco | null>(null);
  useEffect(() => {
    let live = true;
    void loadMonaco().then((m) => live && setMonaco(m));
    return () => {
      live = false;
    };
  }, []);
  return monaco;
}

const models = new Map<string, MonacoEditor.ITextModel>();

function modelFor(monaco: Monaco, key: string, path: string, text: string): MonacoEditor.ITextModel {
  let model = models.get(key);
  if (model && model.isDisposed()) model = undefined;
  if (!model) {
    model = monaco.editor.createModel(text, languageOf(monaco, path));
    models.set(key, model);
  }
  return model;
}

// A file gone from the open files lets its model go.
export function dropModel(key: string): void {
  models.get(key)?.dispose();
  models.delete(key);
}

// A renamed file keeps its model (and its undo history) under its new key.
export function moveModel(from: string, to: string): void {
  const model = models.get(from);
  if (!model) return;
  models.delete(from);
  models.set(to, model);
}

function themeName(): string {
  return document.documentElement.dataset.theme === 'dark' ? 'vs-dark' : 'vs';
}

export function CodeEditor({
  fileKey,
  path,
  text,
  readOnly,
  line,
  reveal,
  loading,
  onChange,
  onSave,
  onFocus,
}: {
  fileKey: string;
  path: string;
  text: string;
  readOnly: boolean;
  line: number;
  reveal: number;
  loading: string;
  onChange: (text: string) => void;
  onSave: () => void;
  onFocus: () => void;
}) {
  const monaco = useMonaco();
  const host = useRef<HTMLDivElement>(null);
  const editor = useRef<MonacoEditor.IStandaloneCodeEditor | null>(null);
  const typed = useRef<string | null>(null);
  const calls = useRef({ onChange, onSave, onFocus });
  calls.current = { onChange, onSave, onFocus };
  useEffect(() => {
    if (!monaco || !host.current) return;
    const ed = monaco.editor.create(host.current, {
      automaticLayout: true,
      minimap: { enabled: false },
      fontSize: 13,
      theme: themeName(),
      scrollBeyondLastLine: false,
    });
    ed.addCommand(monaco.KeyMod.CtrlCmd | monaco.KeyCode.KeyS, () => calls.current.onSave());
    const changed = ed.onDidChangeModelContent(() => {
      typed.current = ed.getValue();
      calls.current.onChange(typed.current);
    });
    const focused = ed.onDidFocusEditorText(() => calls.current.onFocus());
    editor.current = ed;
    return () => {
      changed.dispose();
      focused.dispose();
      // The models outlive the editor.
      ed.setModel(null);
      ed.dispose();
      editor.current = null;
    };
  }, [monaco]);
  useEffect(() => {
    const ed = editor.current;
    if (!monaco || !ed) return;
    const model = modelFor(monaco, fileKey, path, text);
    if (ed.getModel() !== model) {
      ed.setModel(model);
      typed.current = null;
    }
    // A text that did not come from typing (read again, taken from the disk) replaces the model's.
    if (text !== typed.current && model.getValue() !== text)
      model.pushEditOperations([], [{ range: model.getFullModelRange(), text }], () => null);
    ed.updateOptions({ readOnly });
  }, [monaco, fileKey, path, text, readOnly]);
  useEffect(() => {
    const ed = editor.current;
    if (!ed || !line || !reveal) return;
    ed.revealLineInCenter(line);
    ed.setPosition({ lineNumber: line, column: 1 });
    ed.focus();
  }, [monaco, fileKey, line, reveal]);
  return (
    <div className="code-monaco" ref={host} data-editor={path}>
      {!monaco && <p className="status">{loading}</p>}
    </div>
  );
}

// Two texts side by side; the right one may be edited (the owner's side of a conflict).
export function DiffEditor({
  original,
  modified,
  path,
  loading,
  onChange,
}: {
  original: string;
  modified: string;
  path: string;
  loading: string;
  onChange?: (text: string) => void;
}) {
  const monaco = useMonaco();
  const host = useRef<HTMLDivElement>(null);
  const pair = useRef<{ left: MonacoEditor.ITextModel; right: MonacoEditor.ITextModel } | null>(null);
  const change = useRef(onChange);
  change.current = onChange;
  // The texts a new editor starts from; later ones are set into it by the effect below.
  const texts = useRef({ original, modified });
  texts.current = { original, modified };
  useEffect(() => {
    if (!monaco || !host.current) return;
    const lang = languageOf(monaco, path);
    const left = monaco.editor.createModel(texts.current.original, lang);
    const right = monaco.editor.createModel(texts.current.modified, lang);
    const diff = monaco.editor.createDiffEditor(host.current, {
      automaticLayout: true,
      readOnly: !change.current,
      originalEditable: false,
      renderSideBySide: true,
      // Its menu's actions are computed after the editor has gone, which throws.
      renderGutterMenu: false,
      minimap: { enabled: false },
      fontSize: 13,
      theme: themeName(),
    });
    diff.setModel({ original: left, modified: right });
    const changed = right.onDidChangeContent(() => change.current?.(right.getValue()));
    pair.current = { left, right };
    return () => {
      changed.dispose();
      diff.dispose();
      left.dispose();
      right.dispose();
      pair.current = null;
    };
    // A new editor only for a new file.
  }, [monaco, path]);
  useEffect(() => {
    const p = pair.current;
    if (!p) return;
    if (p.left.getValue() !== original) p.left.setValue(original);
    if (p.right.getValue() !== modified) p.right.setValue(modified);
  }, [monaco, original, modified]);
  return (
    <div className="code-monaco" ref={host} data-diff={path}>
      {!monaco && <p className="status">{loading}</p>}
    </div>
  );
}
