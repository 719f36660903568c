// What an import or a sync says of the files it left without a thumbnail (FFmpeg failed, absent or
// stopped), with the tool that makes them.
import { tn } from '../i18n/t';

export function thumbnailsLeftText(count: number): string {
  return tn(
    '{n} vignette non créée : créez-la dans Sauvegarde › Vérifier et ranger (« Créer les vignettes manquantes »).',
    '{n} vignettes non créées : créez-les dans Sauvegarde › Vérifier et ranger (« Créer les vignettes manquantes »).',
    count,
  );
}

/** Nothing when every thumbnail was made. */
export function ThumbnailsLeft(props: { count: number; testId: string }) {
  if (!(props.count > 0)) return null;
  return (
    <p class="warn" data-testid={props.testId}>
      {thumbnailsLeftText(props.count)}
    </p>
  );
}
