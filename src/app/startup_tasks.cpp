#include "app/startup_tasks.h"

#include <set>
#include <string>
#include <tbb/task_arena.h>
#include <thread>
#include <vector>

#include "app/after_backup.h"
#include "app/app.h"
#include "app/commands_import.h"
#include "core/format.h"
#include "core/job.h"
#include "core/lang.h"
#include "core/time.h"
#include "media/aside_journal.h"
#include "media/backup_dir.h"
#include "media/fingerprint.h"
#include "takeout/listings.h"
#include "takeout/records.h"
#include "tools/integrity.h"

namespace velmora {

namespace {

constexpr std::chrono::milliseconds kStartDelay{4000};
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kMonthlyInterval = 30 * kDay;

// Whole seconds from the stored time to now, cut toward zero; nullopt when there is no time.
std::optional<std::int64_t> seconds_since(std::string_view stored, std::int64_t now) {
    const auto at = parse_rfc3339(stored);
    if (!at)
        return std::nullopt;
    std::int64_t diff = now - at->seconds;
    if (at->nanos > 0 && diff > 0)
        --diff; // the fraction makes the stored time later than its whole second
    return diff;
}

void remind(App& app, const StartupHooks& hooks, const Settings& settings) {
    if (settings.reminderDays == 0)
        return;
    std::string text;
    if (const auto since = seconds_since(settings.lastBackupAt, hooks.now())) {
        const std::int64_t days = *since / kDay;
        if (days < static_cast<std::int64_t>(settings.reminderDays))
            return;
        text = msgf("Aucune sauvegarde depuis {}. Vos photos récentes ne sont pas encore chez vous.",
                    "No backup for {}. Your recent photos are not at home yet.",
                    counted(static_cast<std::uint64_t>(days), "jour", "jours", "day", "days"));
    } else {
        text = msg("Aucune sauvegarde enregistrée. Lancez un import Takeout ou une synchronisation.",
                   "No backup recorded yet. Run a Takeout import or a sync.");
    }
    hooks.notify(text);
    emit_watch_log(app, msgf("Rappel : {}", "Reminder: {}", text));
}

// How many of the listed archives that the registry does not hold the Takeout import history names:
// a registry that is not ours to read gives no key, and without the history every zip would look new.
Result<std::uint64_t> named_by_history(const std::vector<ZipListing>& zips) {
    ASSIGN_OR_RETURN(const std::vector<HistoryEntry> history, read_import_history("takeout"));
    std::set<std::string> named;
    for (const HistoryEntry& entry : history)
        named.insert(entry.zips.begin(), entry.zips.end());
    std::uint64_t known = 0;
    for (const ZipListing& zip : zips)
        if (!zip.imported && named.contains(import_history_path_text(std::filesystem::path(zip.path))))
            ++known;
    return known;
}

void automatic_import(App& app, const StartupHooks& hooks, const Settings& settings,
                      const Result<void>& ready) {
    if (!settings.takeoutAuto || settings.sourceDir.empty())
        return;
    // A registry that cannot be read now would make every zip look new, and the run would import them
    // all again: nothing starts, and the log says why.
    const auto registry = look_at_imported_registry("takeout");
    if (!registry) {
        emit_watch_log(app, msgf("Import automatique non lancé : {}", "Automatic import not started: {}",
                                 registry.error().message));
        return;
    }
    auto zips = import_list_zips(settings.sourceDir, registry->keys);
    if (!zips)
        return;
    std::uint64_t fresh = 0;
    for (const ZipListing& zip : *zips)
        if (!zip.imported)
            ++fresh;
    if (fresh == 0)
        return;
    if (registry->damaged) {
        const Result<std::uint64_t> known = named_by_history(*zips);
        if (!known) {
            emit_watch_log(app, msgf("Import automatique non lancé : {}", "Automatic import not started: {}",
                                     known.error().message));
            return;
        }
        if (*known > 0) {
            emit_watch_log(
                app,
                msgf("Import automatique non lancé : le registre des zips importés est illisible (il sera "
                     "mis de côté au prochain import) et l'historique des imports nomme déjà {} de ce "
                     "dossier. Importez les nouveaux depuis l'écran Import.",
                     "Automatic import not started: the registry of imported zips cannot be read (it "
                     "will be set aside at the next import) and the import history already names {} of "
                     "this folder. Import the new ones from the Import screen.",
                     counted(*known, "zip", "zips", "zip", "zips")));
            return;
        }
    }
    if (!ready) {
        emit_watch_log(app, msgf("Import automatique non lancé : {}", "Automatic import not started: {}",
                                 ready.error().message));
        return;
    }
    ImportRequest request;
    request.sources = {settings.sourceDir};
    request.downloadDir = settings.downloadDir;
    request.includeEdited = settings.includeEdited;
    request.threads = settings.threads;
    request.dryRun = false;
    request.folderMode = false;
    // An import or a sync already running refuses the start: then nothing is said.
    if (!start_import(app, "takeout", std::move(request)))
        return;
    const std::string fresh_text =
        counted(fresh, "nouveau zip Takeout", "nouveaux zips Takeout", "new Takeout zip", "new Takeout zips");
    emit_watch_log(app, msgf("Import automatique : {}", "Automatic import: {}", fresh_text));
    hooks.notify(msgf("{} : import automatique lancé.", "{}: automatic import started.", fresh_text));
}

void monthly_check(App& app, const StartupHooks& hooks, const Settings& settings, const Result<void>& ready) {
    if (!settings.integrityMonthly)
        return;
    if (const auto since = seconds_since(settings.lastIntegrityAt, hooks.now());
        since && *since < kMonthlyInterval)
        return;
    if (!ready) {
        // Not stamped: the check runs at the next start that finds the backup.
        emit_watch_log(app, msgf("Vérification mensuelle non lancée : {}", "Monthly check not started: {}",
                                 ready.error().message));
        return;
    }
    JobState job;
    job.begin("integrity-monthly");
    tbb::task_arena arena;
    const json report = integrity_check(arena, job, settings.downloadDir);
    job.paused = false;
    job.running = false;

    const std::string stamp = format_utc_z(hooks.now());
    (void)app.store->save([&](Settings& s) { s.lastIntegrityAt = stamp; });

    std::uint64_t problems = 0;
    for (const json& issue : report.value("issues", json::array())) {
        const std::string kind = issue.value("kind", "");
        if (kind == "truncated" || kind == "empty" || kind == "part")
            ++problems;
    }
    const std::uint64_t files = report.value("filesChecked", std::uint64_t{0});
    const std::string line =
        msgf("Vérification mensuelle : {}, {} (tronqués, interrompus ou vides)",
             "Monthly check: {}, {} (truncated, interrupted or empty)",
             counted(files, "fichier contrôlé", "fichiers contrôlés", "file checked", "files checked"),
             counted(problems, "problème", "problèmes", "problem", "problems"));
    emit_watch_log(app, line);
    if (problems > 0)
        hooks.notify(msgf("{}. Sauvegarde → Vérifier et ranger.", "{}. Backup → Check and tidy up.", line));
}

} // namespace

StartupHooks default_startup_hooks(App& app) {
    StartupHooks hooks;
    hooks.now = [] { return now_unix(); };
    hooks.sleep = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); };
    hooks.notify = [&app](const std::string& body) { show_notification(app, body); };
    return hooks;
}

void startup_tasks(App& app, const StartupHooks& hooks) {
    try {
        hooks.sleep(kStartDelay);
        // Settings that could not be read name none of the user's folders or choices: no task runs
        // on what stands in for them, and the log says why.
        if (auto read = app.store->require_read(); !read) {
            emit_watch_log(app, msgf("Tâches de démarrage non lancées : {}", "Start-up tasks not run: {}",
                                     read.error().message));
            return;
        }
        // What a repair or a set-aside cut by a kill left taken aside, in the folders it noted.
        (void)remove_aside_leftovers();
        const Settings settings = app.store->get();
        if (settings.downloadDir.empty())
            return;
        remind(app, hooks, settings);
        // An unplugged disk leaves its mount point missing, or empty while the index knows what the
        // backup holds: nothing to import into or to check, and nothing may be created there.
        const Result<void> ready =
            backup_ready_for_automatic_task(settings.downloadDir, fingerprint_index_path());
        automatic_import(app, hooks, settings, ready);
        monthly_check(app, hooks, settings, ready);
    } catch (...) {
        // The start-up tasks report nothing of their own.
    }
}

} // namespace velmora
