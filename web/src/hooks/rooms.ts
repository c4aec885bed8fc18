// The calls of sharing a project: its team room (people, invitations, links), its progress page,
// its team in the cloud (set-up, start and stop, the room, taking its work in) and bringing a
// project of the cloud space here.
import { useEffect, useRef } from 'react';
import type { Invoke } from '../ipcCore';
import {
  broughtOf,
  cloudProjectOf,
  cloudRoomOf,
  pollLatest,
  progressStateOf,
  serverPeopleOf,
  shareViewOf,
  takenInOf,
  type CloudRoom,
  type Poll,
} from '../sharing';

// The team room of a project.
export function teamRoomCalls(invoke: Invoke, team: string) {
  return {
    // What this computer shares, and the people the team server lists (only when signed in to a room).
    load: async () => {
      const view = shareViewOf(await invoke('team_share', { team }));
      const people = view.room && view.signedIn ? await invoke('team_people', { team }).catch(() => null) : null;
      return { view, server: serverPeopleOf(people) };
    },
    start: async () => shareViewOf(await invoke('team_share_start', { team })),
    stop: () => invoke('team_share_stop', { team }),
    // Answers the invitation's id and link, when the desk gave one.
    invite: async (name: string, role: string): Promise<{ id: string; link: string } | null> => {
      const answer = (await invoke('team_invite', { team, name, role })) as { id?: unknown; link?: unknown } | null;
      return answer && typeof answer.link === 'string' ? { id: String(answer.id ?? ''), link: answer.link } : null;
    },
    link: async (id: string): Promise<string | null> => {
      const url = await invoke('team_link', { team, id });
      return typeof url === 'string' ? url : null;
    },
    allow: (id: string) => invoke('team_allow', { team, id }),
    remove: (id: string) => invoke('team_remove', { team, id }),
  };
}

// The progress page of a project.
export function progressCalls(invoke: Invoke, team: string) {
  return {
    state: async () => progressStateOf(await invoke('progress_state', { team })),
    share: (by: string, members: boolean) => invoke('progress_share', { team, by, members }),
    shown: (by: string, members: boolean) => invoke('progress_shown', { team, by, members }),
    stop: () => invoke('progress_stop', { team }),
    stopOther: (id: string) => invoke('progress_stop_other', { id }),
  };
}

async function signedIn(invoke: Invoke): Promise<boolean> {
  const a = (await invoke('account_state').catch(() => null)) as { signed_in?: unknown } | null;
  return a?.signed_in === true;
}

// The project's team in the cloud.
export function cloudTeamCalls(invoke: Invoke, team: string) {
  return {
    // Whether the account is signed in, and if so the cloud's entry for this project (or the
    // refusal of that read, as the desk words it).
    load: async (): Promise<{ signed: boolean; entry?: ReturnType<typeof cloudProjectOf>; error?: string }> => {
      if (!(await signedIn(invoke))) return { signed: false };
      return invoke('cloud_state').then(
        (v) => ({ signed: true, entry: cloudProjectOf(v, team), error: '' }),
        (err: unknown) => ({ signed: true, error: err instanceof Error ? err.message : String(err) }),
      );
    },
    claudeToken: () => invoke('cloud_claude_token'),
    setup: (token: string) => invoke('cloud_setup', token.trim() ? { team, claude: token } : { team }),
    start: () => invoke('cloud_start', { team }),
    stop: () => invoke('cloud_stop', { team }),
    forget: () => invoke('cloud_forget', { team }),
    takeIn: async () => takenInOf(await invoke('cloud_take_in', { team })),
    send: (text: string) => invoke('cloud_send', { team, command: { kind: 'message', text } }),
  };
}

// The room the cloud team last sent, asked again every `every` ms while mounted (the cloud sends no
// event to this computer). Answers the poll, so a sent message can ask at once.
export function useCloudRoom(
  invoke: Invoke,
  team: string,
  every: number,
  onRoom: (room: CloudRoom | null) => void,
  onError: (text: string) => void,
) {
  const poll = useRef<Poll | null>(null);
  const handlers = useRef({ onRoom, onError });
  handlers.current = { onRoom, onError };
  useEffect(() => {
    const p = pollLatest(
      () => invoke('cloud_room', { team }),
      (v) => handlers.current.onRoom(cloudRoomOf(v)),
      (err: unknown) => handlers.current.onError(err instanceof Error ? err.message : String(err)),
      every,
    );
    poll.current = p;
    return () => {
      p.stop();
      poll.current = null;
    };
  }, [invoke, team, every]);
  return poll;
}

// Bringing a project of the cloud space into a folder here.
export function bringCalls(invoke: Invoke) {
  return {
    chooseParent: async (title: string, start: string) => (await invoke('choose_folder', { title, start }))?.path,
    bring: async (team: string, parent: string) => broughtOf(await invoke('space_bring', { team, parent })),
  };
}
