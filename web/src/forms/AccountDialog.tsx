// The Molvane account: signing in or up, the mailed and recovery codes, the account's own settings,
// its devices, the settings backup, and feedback or a problem report. Every field keeps what was
// typed when the server refuses; the refusal shows beside the form that sent it.
import { useState } from 'react';
import { useAccount } from '../hooks/account';
import type { Ipc } from '../ipcCore';
import type { Texts } from '../texts';
import type { Config } from '../types';
import { TabBar } from '../views/parts';
import { OnceCode } from './AccountParts';
import { Report } from './AccountReport';
import { SignedIn } from './AccountSignedIn';
import { SignedOut } from './AccountSignedOut';
import { CopiesPanel } from './CopiesPanel';
import { Dialog } from './Dialog';
import { SpacePanel } from './SpacePanel';
import './forms.css';
import './Settings.css';
import '../views/Pages.css';

export function AccountDialog({
  ipc,
  texts,
  lang,
  view,
  config,
  onClose,
  feature = false,
}: {
  ipc: Ipc;
  texts: Texts;
  lang: string;
  view: string;
  config: Config;
  onClose: () => void;
  feature?: boolean; // opened as the menu's Request a Feature: the report form, its kind a feature
}) {
  const { account, loadError, restored, link, forms } = useAccount(ipc, texts);
  const [once, setOnce] = useState('');
  const [tab, setTab] = useState<'account' | 'copies' | 'space' | 'report'>(feature ? 'report' : 'account');

  // A code shown once would be gone with the dialog: it stays open until the owner kept it.
  const close = () => !once && onClose();
  return (
    <Dialog
      title={texts.accountTitle}
      name="account"
      wide
      onClose={close}
      foot={
        <button
          type="button"
          className="button button-small button-ghost"
          onClick={close}
          disabled={!!once}
          data-action="close"
        >
          {texts.close}
        </button>
      }
    >
      {loadError && (
        <p className="field-error" role="alert">
          {loadError}
        </p>
      )}
      {restored && (
        <p className="notice" role="status" data-settings-restored="">
          <span className="notice-text">{texts.settingsRestored}</span>
        </p>
      )}
      <TabBar
        tabs={
          [
            ['account', texts.tabAccount],
            ['copies', texts.tabCopies],
            ['space', texts.tabSpace],
            ['report', texts.sendReport],
          ] as const
        }
        current={tab}
        onPick={setTab}
        className="tabs account-ways"
        attr="tab"
      />
      {once && <OnceCode code={once} texts={texts} onDone={() => setOnce('')} />}
      {tab === 'copies' && account && (
        <CopiesPanel
          invoke={ipc.invoke}
          texts={texts}
          lang={lang}
          config={config}
          signedIn={account.signedIn}
          link={link}
          onSignIn={() => setTab('account')}
        />
      )}
      {tab === 'space' && account && !account.signedIn && (
        <section className="settings-block" data-block="space-signed-out">
          <p className="status">{texts.signInFirst}</p>
          <div className="summon-row">
            <button
              type="button"
              className="button button-small"
              data-action="go-sign-in"
              onClick={() => setTab('account')}
            >
              {texts.signIn}
            </button>
          </div>
        </section>
      )}
      {tab === 'space' && account?.signedIn && (
        <SpacePanel
          key={account.email}
          invoke={ipc.invoke}
          texts={texts}
          lang={lang}
          every={account.backupEvery}
          link={link}
        />
      )}
      {tab === 'account' && account && !account.signedIn && (
        <SignedOut invoke={ipc.invoke} texts={texts} forms={forms} onCode={setOnce} />
      )}
      {tab === 'account' && account && account.signedIn && (
        <SignedIn
          invoke={ipc.invoke}
          key={account.email}
          account={account}
          texts={texts}
          lang={lang}
          forms={forms}
          onCode={setOnce}
        />
      )}
      {tab === 'report' && account && (
        <Report
          firstKind={feature ? 'feature' : 'bug'}
          invoke={ipc.invoke}
          texts={texts}
          lang={lang}
          view={view}
          account={account}
          forms={forms}
        />
      )}
    </Dialog>
  );
}
