// The Help section: a banner pointing to the illustrated guide, then the Google setup guide or About.

import { useFrame } from '../../frame/context';
import { language, t, tk } from '../../i18n/t';
import { openUrl } from '../../parts/commands';
import { Hero } from '../../parts/Hero';
import { SubTabs } from '../../parts/SubTabs';
import { siteGoogleGuide } from '../../platform/sites';
import { AboutView } from './AboutView';
import { GuideView } from './GuideView';
import './help.css';

const TABS = [
  { id: 'guide', label: tk('Tutoriel Google') },
  { id: 'about', label: tk('À propos') },
];

export function HelpSection(props: { sub: string }) {
  const frame = useFrame();
  return (
    <div class="help">
      <Hero
        tone="info"
        title={t("Besoin d'aide ?")}
        text={t("Le guide pas à pas pour la synchronisation Google, et tout ce qu'il faut savoir sur Velmora.")}
        action={{ label: t('Ouvrir le guide illustré'), onClick: () => openUrl(siteGoogleGuide(language())) }}
      />
      <SubTabs
        tabs={TABS.map((tab) => ({ id: tab.id, label: t(tab.label) }))}
        current={props.sub}
        onChoose={(id) => frame.navigate('help', id)}
      />
      {props.sub === 'guide' && <GuideView />}
      {props.sub === 'about' && <AboutView />}
    </div>
  );
}
