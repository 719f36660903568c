import { render } from 'preact';
import { App } from './frame/App';
import { decideLanguage, localeFor } from './i18n/lang';
import { setLanguage } from './i18n/t';
import { invoke } from './platform/bridge';
import { KEY_LANG, readKey } from './platform/storage';
import './styles.css';

const lang = decideLanguage(readKey(KEY_LANG), navigator.languages, navigator.language);
setLanguage(lang, localeFor(lang, navigator.languages, navigator.language));
document.documentElement.lang = lang;
void invoke('set_language', { lang }).catch(() => undefined);

render(<App />, document.getElementById('root')!);
