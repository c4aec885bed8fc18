// The page's one program check for the saved paths, as the views that mark members read it.
import { useEffect, useState } from 'react';
import { pathsKey, type ProgramChecks, type Tools } from '../programs';
import type { Settings } from '../types';

export function useProgramTools(programs: ProgramChecks, settings: Settings | undefined): Tools | null {
  const key = pathsKey(settings);
  const [found, setFound] = useState<{ key: string; tools: Tools } | null>(null);
  useEffect(() => {
    let live = true;
    // A failed check marks nobody; the next change of paths asks again.
    programs.check(key).then(
      (tools) => live && setFound({ key, tools }),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [programs, key]);
  return found?.key === key ? found.tools : programs.current(key);
}
