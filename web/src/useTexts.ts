// The texts of a language, loading them first when they do not ship with the page.
import { useEffect, useState } from 'react';
import { hasTexts, loadTexts, textsFor, type Texts } from './texts';

export function useTexts(lang: string): Texts {
  const [, setLoaded] = useState(0);
  useEffect(() => {
    if (hasTexts(lang)) return;
    let live = true;
    // A failed load renders again too: the page then stands in English (shownLang).
    void loadTexts(lang).then(() => live && setLoaded((n) => n + 1));
    return () => {
      live = false;
    };
  }, [lang]);
  return textsFor(lang);
}
