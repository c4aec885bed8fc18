// The account's backed-up projects (`cloud_peek`) and the team templates (`share_list`,
// `share_team`, `share_fetch`) as the account dialog lists them.

const obj = (v: unknown): Record<string, unknown> =>
  v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0);
const texts = (v: unknown): string[] => (Array.isArray(v) ? v.map(str).filter(Boolean) : []);

export interface BackedUp {
  id: string;
  name: string;
  folder: string;
  device: string;
  savedAt: number;
  members: string[];
  here: boolean;
  newServers: string[];
}

export function copiesOf(v: unknown): BackedUp[] {
  const teams = obj(v).teams;
  if (!Array.isArray(teams)) return [];
  return teams
    .map((t) => {
      const o = obj(t);
      const saved = num(o.saved_at);
      return {
        id: str(o.id),
        name: str(o.name) || str(o.id),
        folder: str(o.folder),
        device: str(o.device),
        savedAt: saved && saved < 1e11 ? saved * 1000 : saved,
        members: texts(o.agents),
        here: o.here === true,
        newServers: Array.isArray(o.new_servers) ? o.new_servers.map((s) => str(obj(s).name)).filter(Boolean) : [],
      };
    })
    .filter((c) => c.id);
}

export interface Share {
  code: string;
  title: string;
  link: string;
  uses: number;
}

export function sharesOf(v: unknown): Share[] {
  if (!Array.isArray(v)) return [];
  return v
    .map((s) => {
      const o = obj(s);
      return {
        code: str(o.code) || str(o.id),
        title: str(o.title),
        link: str(o.url) || str(o.link),
        uses: num(o.count) || num(o.uses),
      };
    })
    .filter((s) => s.code);
}

// What to hand on for a published template: the server's link when it gives one, else the code
// (a project from a link takes the bare code as well).
export function sharedLink(answer: unknown): string {
  const o = obj(answer);
  return str(o.url) || str(o.link) || str(o.code) || str(o.id);
}

export interface TemplatePreview {
  title: string;
  author: string;
  members: string[];
  template: unknown;
}

export function templatePreviewOf(v: unknown): TemplatePreview {
  const o = obj(v);
  const agents = obj(o.template).agents;
  return {
    title: str(o.title),
    author: str(o.author),
    members: Array.isArray(agents) ? agents.map((a) => str(obj(a).name)).filter(Boolean) : [],
    template: o.template ?? null,
  };
}

// The new project's name once a link is read: the link's title, unless the owner typed a name of
// their own (one that is not the last link's title).
export function nameForTemplate(typed: string, last: TemplatePreview | null, next: TemplatePreview): string {
  return !typed.trim() || typed === last?.title ? next.title : typed;
}
