// The Google setup guide's state: the three one-time steps, which are done, which one is open.
// Pure functions; the view keeps one `GuideState`.

import { tk } from '../../i18n/t';
import { obj, text } from '../../parts/payload';
import { PHOTOS_PICKER_SERVICE } from '../../platform/sites';
import { clientReady, firstJsonPath } from '../sync/model';

/** What the guide reads from `sync_info`. */
export interface ClientInfo {
  clientSecretPath: string;
  clientError: string;
  account: string;
}

export const NO_CLIENT: ClientInfo = { clientSecretPath: '', clientError: '', account: '' };

/** Reads the fields the guide uses from a `sync_info` answer; anything else reads as empty. */
export function asClientInfo(v: unknown): ClientInfo {
  const o = obj(v);
  if (!o) return NO_CLIENT;
  return { clientSecretPath: text(o.clientSecretPath), clientError: text(o.clientError), account: text(o.account) };
}

/** `auto`: the current step is open; `none`: the user closed it; a number: the step the user opened. */
export type OpenChoice = 'auto' | 'none' | number;

export interface GuideState {
  info: ClientInfo;
  /** The user's own ticks of steps 1 and 2. */
  ticks: [boolean, boolean];
  open: OpenChoice;
}

export function initialGuide(ticks: [boolean, boolean], info: ClientInfo = NO_CLIENT): GuideState {
  return { info, ticks, open: 'auto' };
}

export const STEP_COUNT = 3;

// Whether the client file is ready, and which dropped file is one, as the Google Photos view sees it.
export { clientReady, firstJsonPath };

/** Steps 1 and 2 are done by their tick or by a ready client; step 3 only by a ready client. */
export function stepDone(state: GuideState, step: number): boolean {
  if (clientReady(state.info)) return true;
  return step < 2 ? state.ticks[step] : false;
}

/** The first step not done (0-based), or null when all three are. */
export function currentStep(state: GuideState): number | null {
  for (let i = 0; i < STEP_COUNT; i++) if (!stepDone(state, i)) return i;
  return null;
}

/** The step whose tasks are shown, or null when none is. */
export function openStep(state: GuideState): number | null {
  if (state.open === 'none') return null;
  if (state.open === 'auto') return currentStep(state);
  return state.open;
}

export function doneCount(state: GuideState): number {
  let n = 0;
  for (let i = 0; i < STEP_COUNT; i++) if (stepDone(state, i)) n++;
  return n;
}

/** What the progress head reads: its label's step, the bold text's step (null when all done), the bar. */
export function progressHead(state: GuideState): { labelStep: number; currentStep: number | null; fraction: number } {
  const done = doneCount(state);
  const current = currentStep(state);
  return {
    labelStep: Math.min(done + 1, STEP_COUNT),
    currentStep: current === null ? null : current + 1,
    fraction: done / STEP_COUNT,
  };
}

/** A press on a step's head: the open step closes them all, another one opens. */
export function pressHead(state: GuideState, step: number): GuideState {
  return { ...state, open: openStep(state) === step ? 'none' : step };
}

/** Flips the user's tick of step 1 or 2; the next unfinished step opens. */
export function flipTick(state: GuideState, step: 0 | 1): GuideState {
  const ticks: [boolean, boolean] = [state.ticks[0], state.ticks[1]];
  ticks[step] = !ticks[step];
  return { ...state, ticks, open: 'auto' };
}

/** The first dropped path that names a JSON file, or null. */

export interface Task {
  text: string;
  /** The link button: its label and the console path it opens. */
  link?: { label: string; path: string };
}

export interface GuideStep {
  title: string;
  reason: string;
  tasks: Task[];
}

export const STEPS: GuideStep[] = [
  {
    title: tk('Créer votre projet Google'),
    reason: tk('Un projet est un simple dossier dans votre compte Google. Gratuit, sans carte bancaire.'),
    tasks: [
      {
        text: tk('Connectez-vous avec le compte Gmail dont vous voulez sauvegarder les photos.'),
        link: { label: tk('Ouvrir Google Cloud'), path: 'projectcreate' },
      },
      {
        text: tk(
          'Nom du projet : Velmora. Organisation : « Aucune organisation ». Cliquez « Créer », puis vérifiez que Velmora est sélectionné en haut de la page.',
        ),
      },
    ],
  },
  {
    title: tk("Autoriser l'accès à vos photos"),
    reason: tk("Vous déclarez que c'est vous, et vous seul, qui utiliserez cette autorisation."),
    tasks: [
      {
        text: tk('Activez « Google Photos Picker API » (et non « Google Picker API », qui concerne Drive).'),
        link: { label: tk("Activer l'API"), path: `apis/library/${PHOTOS_PICKER_SERVICE}` },
      },
      {
        text: tk('Écran de consentement : « Commencer ». Nom : Velmora, e-mail : votre Gmail, audience : Externe. « Créer ».'),
        link: { label: tk('Écran de consentement'), path: 'auth/overview' },
      },
      {
        text: tk('Audience > Utilisateurs tests > « Add users » : ajoutez votre adresse Gmail, puis « Enregistrer ».'),
        link: { label: tk('Utilisateurs tests'), path: 'auth/audience' },
      },
      {
        text: tk(
          "Accès aux données > « Ajouter ou supprimer des champs d'application » : filtrez sur photospicker, cochez « photospicker.mediaitems.readonly », « Mettre à jour » puis « Enregistrer ».",
        ),
        link: { label: tk('Accès aux données'), path: 'auth/scopes' },
      },
    ],
  },
  {
    title: tk('Créer et charger votre identifiant'),
    reason: tk('Un petit fichier qui identifie votre application. Il reste sur ce PC.'),
    tasks: [
      {
        text: tk(
          'Identifiants > « Créer des identifiants » > « ID client OAuth ». Type : « Application de bureau » (obligatoire). « Créer ».',
        ),
        link: { label: tk('Identifiants'), path: 'apis/credentials' },
      },
      { text: tk("Dans la fenêtre qui s'ouvre, cliquez « Télécharger le JSON ». Puis glissez ce fichier ci-dessous.") },
    ],
  },
];

/** Common problems: the term (shown as it stands when `plain`) and its explanation. */
export const PROBLEMS: { term: string; plain?: boolean; text: string }[] = [
  {
    term: tk('« Accès bloqué : application non validée »'),
    text: tk("Votre Gmail n'est pas dans les utilisateurs tests (étape 2), ou vous vous connectez avec un autre compte."),
  },
  {
    term: tk('Erreur 403 à la création de la sélection'),
    text: tk(
      "La Photos Picker API n'est pas activée (étape 2), ou la case n'a pas été cochée à la connexion : déconnectez puis reconnectez le compte en cochant la case.",
    ),
  },
  {
    term: 'redirect_uri_mismatch',
    plain: true,
    text: tk("L'identifiant n'est pas de type « Application de bureau ». Recréez-le (étape 3)."),
  },
  {
    term: tk('Déconnexion chaque semaine (invalid_grant)'),
    text: tk("En mode Test, Google fait expirer la connexion après 7 jours. Pour l'éviter : Audience > « Publier l'application »."),
  },
];
