// A project's files as the views read and change them: listings, texts and pictures, writes
// guarded by the modification time, names made, changed and sent to the trash, and search.
import { useMemo } from 'react';
import type { AnswerOf, ArgsOf, Invoke } from '../commands';
import type { Ipc } from '../ipcCore';

export function fileCalls(invoke: Invoke, team: string) {
  return {
    list: (path: string) => invoke('list_dir', { team, path }),
    read: (path: string) => invoke('read_file', { team, path }),
    readImage: (path: string) => invoke('read_image', { team, path }),
    // Refused with "CHANGED: …" when the file's time on disk is not `expectedMtime` (0: a new file).
    write: (path: string, content: string, expectedMtime?: number) =>
      invoke('write_file', { team, path, content, ...(expectedMtime !== undefined ? { expectedMtime } : {}) }),
    // The same with the arguments as a save state gives them.
    save: (args: ArgsOf<'write_file'>) => invoke('write_file', { ...args, team }),
    mtime: (path: string) => invoke('file_mtime', { team, path }),
    create: (path: string, dir: boolean) => invoke('create_path', { team, path, dir }),
    rename: (from: string, to: string) => invoke('rename_path', { team, from, to }),
    trash: (path: string) => invoke('trash_path', { team, path }),
    reveal: (path: string) => invoke('reveal_file', { team, path }),
    all: () => invoke('project_files', { team }),
    search: (query: string) => invoke('search_project', { team, query }),
  };
}

export type FileCalls = ReturnType<typeof fileCalls>;

export function useFileCalls(ipc: Ipc, team: string): FileCalls {
  return useMemo(() => fileCalls(ipc.invoke, team), [ipc, team]);
}

// The desk's side of the open files: reads, pictures, guarded writes and modification times
// (editorDisk below is the one the views use).
export interface EditorDisk {
  read: (team: string, path: string) => Promise<AnswerOf<'read_file'>>;
  readImage: (team: string, path: string) => Promise<string>;
  write: (args: ArgsOf<'write_file'>) => Promise<AnswerOf<'write_file'>>;
  mtime: (team: string, path: string) => Promise<number>;
}

// The open files' reads and writes, for any project (a file's key names its project).
export function editorDisk(invoke: Invoke): EditorDisk {
  return {
    read: (team, path) => invoke('read_file', { team, path }),
    readImage: (team, path) => invoke('read_image', { team, path }),
    write: (args) => invoke('write_file', args),
    mtime: (team, path) => invoke('file_mtime', { team, path }),
  };
}

export function useEditorDisk(ipc: Ipc): EditorDisk {
  return useMemo(() => editorDisk(ipc.invoke), [ipc]);
}
