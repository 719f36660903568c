// Runs `npm ci` when the packages are not installed yet, so `npm test` works in a fresh checkout.
import { execSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
if (!existsSync(join(here, 'node_modules', 'i18n-iso-countries', 'package.json'))) {
  execSync('npm ci --no-audit --no-fund', { cwd: here, stdio: 'inherit' });
}
