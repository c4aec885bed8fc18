// The page's texts. Thai and English ship with the page; another language is a module in ./lang/
// (same keys as `en`) loaded when the owner picks it. Missing keys fall back to English.

export const en = {
  appName: 'Molvane',
  allProjects: 'All Projects',
  projectCount_one: '1 project',
  projectCount: '{n} projects',
  memberCount_one: '1 member',
  memberCount: '{n} members',
  loading: 'Loading your projects…',
  loadFailed: 'Could not reach Molvane',
  retry: 'Try again',
  emptyTitle: 'No projects yet',
  emptyBody: 'A project is a folder with a team of AI members working on it. Once you add one, it shows up here.',
  noFolder: 'No folder chosen',
  noMembers: 'No members in this project yet',
  unnamedProject: 'Untitled project',
  unnamedMember: 'Unnamed member',
  defaultModel: 'default model',
  boss: 'Boss',
  folder: 'Folder',
  members: 'Members',
  quickTitle: 'Quick bar',
  dotTitle: 'Status',
} as const;

export type TextKey = keyof typeof en;
export type Texts = Record<TextKey, string>;

export const th: Texts = {
  appName: 'Molvane',
  allProjects: 'โปรเจกต์ทั้งหมด',
  projectCount_one: '1 โปรเจกต์',
  projectCount: '{n} โปรเจกต์',
  memberCount_one: 'สมาชิก 1 คน',
  memberCount: 'สมาชิก {n} คน',
  loading: 'กำลังโหลดโปรเจกต์…',
  loadFailed: 'ติดต่อ Molvane ไม่ได้',
  retry: 'ลองอีกครั้ง',
  emptyTitle: 'ยังไม่มีโปรเจกต์',
  emptyBody: 'โปรเจกต์คือโฟลเดอร์หนึ่งที่มีทีมสมาชิก AI ช่วยกันทำงาน เมื่อเพิ่มโปรเจกต์แล้วจะแสดงที่นี่',
  noFolder: 'ยังไม่ได้เลือกโฟลเดอร์',
  noMembers: 'โปรเจกต์นี้ยังไม่มีสมาชิก',
  unnamedProject: 'โปรเจกต์ไม่มีชื่อ',
  unnamedMember: 'สมาชิกไม่มีชื่อ',
  defaultModel: 'โมเดลเริ่มต้น',
  boss: 'หัวหน้าทีม',
  folder: 'โฟลเดอร์',
  members: 'สมาชิก',
  quickTitle: 'แถบสั่งงานด่วน',
  dotTitle: 'สถานะ',
};

const loaded = new Map<string, Partial<Texts>>([
  ['en', en],
  ['th', th],
]);

// Modules of the other languages, each bundled apart and fetched only when needed.
const loaders = import.meta.glob<{ default: Partial<Texts> }>('./lang/*.ts');

export function hasTexts(lang: string): boolean {
  return loaded.has(lang);
}

// Loads the texts of `lang` when a module exists for it. Answers whether they are now available.
export async function loadTexts(lang: string): Promise<boolean> {
  if (loaded.has(lang)) return true;
  const load = loaders[`./lang/${lang}.ts`];
  if (!load) return false;
  try {
    loaded.set(lang, (await load()).default);
    return true;
  } catch (err) {
    console.error(`texts of ${lang} failed to load:`, err);
    return false;
  }
}

// The table for `lang`, complete: keys it lacks (or a language not loaded) come from English.
export function textsFor(lang: string): Texts {
  const table = loaded.get(lang);
  if (!table || table === en) return en;
  if (table === th) return th;
  return { ...en, ...table };
}

export function format(text: string, vars: Record<string, string | number>): string {
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => (name in vars ? String(vars[name]) : whole));
}

type CountKey = 'projectCount' | 'memberCount';

export function countText(texts: Texts, key: CountKey, n: number): string {
  const one = texts[`${key}_one`];
  return n === 1 && one ? one : format(texts[key], { n });
}
