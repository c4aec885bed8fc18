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
  views: 'Views',
  goChat: 'Command Room',
  openRoom: 'Open in the Command Room',
  projects: 'Projects',
  stateRunning: 'Working',
  stateIdle: 'Idle',
  queued_one: '1 waiting',
  queued: '{n} waiting',
  contextSize: '{n} context',
  chooseProject: 'Choose a project',
  chooseProjectBody: 'Pick a project on the left to see its stream and write to its members.',
  streamLoading: 'Loading the stream…',
  streamFailed: 'Could not load this project’s stream',
  streamEmpty: 'Nothing here yet',
  streamEmptyBody: 'Write to a member below to get the work going.',
  you: 'You',
  toName: 'to {name}',
  thinking: 'Thinking',
  thinkingLive: 'Thinking…',
  writing: '{name} is writing…',
  working: '{name} is working…',
  toolRunning: 'Running…',
  toolFailed: 'Failed',
  toolResult: 'Result',
  noOutput: 'No output',
  lines_one: '1 line',
  lines: '{n} lines',
  showAll: 'Show all',
  showLess: 'Show less',
  todo: 'To-do list',
  turnDone: 'Turn done',
  tokensIn: '{n} in',
  tokensOut: '{n} out',
  started: '{name} started working',
  finished: '{name} finished',
  files_one: '1 file changed',
  files: '{n} files changed',
  prompt: 'Sent to {name}',
  instructions: 'Standing instructions',
  showInstructions: 'Show the standing instructions',
  noInstructions: 'No standing instructions were kept for this message.',
  error: 'Error',
  limitReached: 'Limit reached',
  resetsAt: 'Available again {time}',
  held: 'Held: {from} → {to}',
  teamMessage: '{from} → {to}',
  summary: 'Summary',
  jumpLatest: 'Jump to the latest',
  to: 'To',
  composerPlaceholder: 'Write to {name}…',
  composerHint: 'Enter sends · Shift+Enter starts a new line',
  send: 'Send',
  sendFailed: 'Not sent',
  dismiss: 'Dismiss',
  queueTitle: 'Waiting for {name}',
  edit: 'Edit',
  remove: 'Remove',
  save: 'Save',
  cancel: 'Cancel',
  moveUp: 'Move up',
  moveDown: 'Move down',
  freshSession: 'Fresh conversation',
  freshSessionHint: 'The next message starts a new conversation with a brief of the work so far',
  resetSession: 'Start over',
  resetSessionHint: 'The next message starts a new conversation with nothing carried over',
  resetConfirm: 'Start over, without the history?',
  confirm: 'Yes, start over',
  stop: 'Stop',
  stopMember: 'Stop {name}',
  stopFailed: 'Could not stop',
  pauseTeam: 'Pause team',
  resumeTeam: 'Resume team',
  pauseHint: 'Members start no new work until you resume; messages wait in their queues',
  pausedBadge: 'Paused',
  pausedNote: 'This team is paused. Messages wait until you resume.',
  pauseFailed: 'Could not change the pause',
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
  views: 'มุมมอง',
  goChat: 'ห้องสั่งงาน',
  openRoom: 'เปิดในห้องสั่งงาน',
  projects: 'โปรเจกต์',
  stateRunning: 'กำลังทำงาน',
  stateIdle: 'ว่าง',
  queued_one: 'รอ 1 ข้อความ',
  queued: 'รอ {n} ข้อความ',
  contextSize: 'บริบท {n}',
  chooseProject: 'เลือกโปรเจกต์',
  chooseProjectBody: 'เลือกโปรเจกต์ทางซ้ายเพื่อดูความเคลื่อนไหวและสั่งงานสมาชิก',
  streamLoading: 'กำลังโหลดความเคลื่อนไหว…',
  streamFailed: 'โหลดความเคลื่อนไหวของโปรเจกต์นี้ไม่ได้',
  streamEmpty: 'ยังไม่มีความเคลื่อนไหว',
  streamEmptyBody: 'เขียนถึงสมาชิกด้านล่างเพื่อเริ่มงาน',
  you: 'คุณ',
  toName: 'ถึง {name}',
  thinking: 'ความคิด',
  thinkingLive: 'กำลังคิด…',
  writing: '{name} กำลังเขียน…',
  working: '{name} กำลังทำงาน…',
  toolRunning: 'กำลังทำงาน…',
  toolFailed: 'ไม่สำเร็จ',
  toolResult: 'ผลลัพธ์',
  noOutput: 'ไม่มีผลลัพธ์',
  lines_one: '1 บรรทัด',
  lines: '{n} บรรทัด',
  showAll: 'แสดงทั้งหมด',
  showLess: 'ย่อลง',
  todo: 'รายการงาน',
  turnDone: 'จบรอบ',
  tokensIn: 'เข้า {n}',
  tokensOut: 'ออก {n}',
  started: '{name} เริ่มทำงาน',
  finished: '{name} ทำรอบนี้เสร็จแล้ว',
  files_one: 'แก้ 1 ไฟล์',
  files: 'แก้ {n} ไฟล์',
  prompt: 'ส่งให้ {name}',
  instructions: 'คำสั่งประจำ',
  showInstructions: 'แสดงคำสั่งประจำ',
  noInstructions: 'ไม่มีคำสั่งประจำที่เก็บไว้สำหรับข้อความนี้',
  error: 'ข้อผิดพลาด',
  limitReached: 'ถึงขีดจำกัด',
  resetsAt: 'ใช้ได้อีกครั้ง {time}',
  held: 'พักไว้: {from} → {to}',
  teamMessage: '{from} → {to}',
  summary: 'สรุป',
  jumpLatest: 'ไปที่ล่าสุด',
  to: 'ถึง',
  composerPlaceholder: 'เขียนถึง {name}…',
  composerHint: 'Enter เพื่อส่ง · Shift+Enter ขึ้นบรรทัดใหม่',
  send: 'ส่ง',
  sendFailed: 'ส่งไม่สำเร็จ',
  dismiss: 'ปิด',
  queueTitle: 'รอ {name}',
  edit: 'แก้ไข',
  remove: 'นำออก',
  save: 'บันทึก',
  cancel: 'ยกเลิก',
  moveUp: 'เลื่อนขึ้น',
  moveDown: 'เลื่อนลง',
  freshSession: 'บทสนทนาใหม่',
  freshSessionHint: 'ข้อความถัดไปจะเริ่มบทสนทนาใหม่ พร้อมสรุปงานที่ทำมา',
  resetSession: 'เริ่มใหม่หมด',
  resetSessionHint: 'ข้อความถัดไปจะเริ่มบทสนทนาใหม่ โดยไม่นำอะไรเดิมมาด้วย',
  resetConfirm: 'เริ่มใหม่โดยไม่มีประวัติเดิม?',
  confirm: 'ยืนยัน เริ่มใหม่หมด',
  stop: 'หยุด',
  stopMember: 'หยุด {name}',
  stopFailed: 'หยุดไม่สำเร็จ',
  pauseTeam: 'พักทีม',
  resumeTeam: 'ให้ทีมทำงานต่อ',
  pauseHint: 'สมาชิกจะไม่เริ่มงานใหม่จนกว่าจะให้ทำงานต่อ ข้อความจะรอในคิว',
  pausedBadge: 'พักอยู่',
  pausedNote: 'ทีมนี้พักอยู่ ข้อความจะรอจนกว่าจะให้ทีมทำงานต่อ',
  pauseFailed: 'เปลี่ยนการพักไม่สำเร็จ',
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

type CountKey = 'projectCount' | 'memberCount' | 'queued' | 'lines' | 'files';

export function countText(texts: Texts, key: CountKey, n: number): string {
  const one = texts[`${key}_one`];
  return n === 1 && one ? one : format(texts[key], { n });
}
