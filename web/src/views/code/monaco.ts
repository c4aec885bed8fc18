// Monaco loads on first use, as its own chunk with its editor worker; the page's entry never holds it.
export type Monaco = typeof import('./monacoAll');

let loading: Promise<Monaco> | null = null;

export function loadMonaco(): Promise<Monaco> {
  loading ??= (async () => {
    const [monaco, worker] = await Promise.all([
      import('./monacoAll'),
      import('monaco-editor/editor/editor.worker?worker'),
    ]);
    // Only the editor's own worker: the view carries no language services that would want theirs.
    (self as unknown as { MonacoEnvironment: unknown }).MonacoEnvironment = {
      getWorker: () => new worker.default(),
    };
    return monaco;
  })();
  loading.catch(() => (loading = null));
  return loading;
}

// The language Monaco highlights a file in, by the languages it knows and the file's name.
export function languageOf(monaco: Monaco, path: string): string {
  const name = path.slice(path.lastIndexOf('/') + 1).toLowerCase();
  const dot = name.lastIndexOf('.');
  const ext = dot >= 0 ? name.slice(dot) : '';
  for (const lang of monaco.languages.getLanguages()) {
    if (lang.filenames?.some((f) => f.toLowerCase() === name)) return lang.id;
    if (ext && lang.extensions?.some((e) => e.toLowerCase() === ext)) return lang.id;
  }
  return 'plaintext';
}
