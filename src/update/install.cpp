#include "update/install.h"

#include "core/fs.h"
#include "core/lang.h"
#include "core/process.h"
#include "core/real_dir.h"
#include "media/archive.h"
#include "media/download.h"
#include "media/manifest.h"
#include "settings/folders.h"
#include "update/signature.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <fmt/core.h>
#include <set>
#include <vector>

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBuffer = 256 * 1024;

std::string cancelled_text() {
    return msg("Installation annulée", "Installation cancelled");
}

std::string download_cancelled_text() {
    return msg("Téléchargement annulé", "Download cancelled");
}

// A failed manifest or download says what failed before the client's or the system's words; a stop
// keeps the download's "Download cancelled".
std::string update_download_failed(const JobState& job, const std::string& detail) {
    if (job.stop.load())
        return download_cancelled_text();
    return msgf("Téléchargement de la mise à jour impossible : {}", "Could not download the update: {}",
                detail);
}

// Whether a failed run was ended by the user's cancel: the stop is set and the failure is one of the
// cancel's own endings. A cancel that came too late to act leaves a real failure as it is.
bool ended_by_cancel(const JobState& job, const Error& error) {
    return job.stop.load() &&
           (error.message == cancelled_text() || error.message == download_cancelled_text());
}

Error refused_entry(const std::string& name) {
    return Error{msgf("Entrée refusée dans l'archive de mise à jour : {}",
                      "Entry refused in the update archive: {}", name)};
}

// The plain components of an entry name; nullopt for anything else.
std::optional<std::vector<std::string>> entry_components(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return std::nullopt;
    if (name.back() == '/')
        name.remove_suffix(1);
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = name.find('/', start);
        std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (part.empty() || part == "." || part == "..")
            return std::nullopt;
        parts.emplace_back(part);
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return parts;
}

// Makes one folder of the new copy with mode 0755 whatever the umask: the program loads its
// libraries from these folders, and no other user may write there.
Result<void> make_folder(const fs::path& folder, std::set<fs::path>& made) {
    if (made.contains(folder))
        return {};
    std::error_code ec;
    if (!fs::create_directory(folder, ec) && ec)
        return fail(os_error_text(ec));
    if (!fs::is_directory(fs::symlink_status(folder, ec)))
        return fail(os_error_text(ENOTDIR));
    fs::permissions(folder, fs::perms(0755), fs::perm_options::replace, ec);
    if (ec)
        return fail(os_error_text(ec));
    made.insert(folder);
    return {};
}

void remove_tree_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// The scratch folders of the exchange probe, beside app.
constexpr const char* kProbeFirst = "app.probe-1";
constexpr const char* kProbeSecond = "app.probe-2";

// The folders beside app: the new copy while it is made, then the copy it replaced; the copy kept.
constexpr const char* kFreshCopy = "app.new";
constexpr const char* kPreviousCopy = "app.prev";

// Written into the installed copy just before the exchange, with the version that replaces it: it
// travels with that folder, so that a start after a kill tells the copy an exchange put at app.new
// (marked, by the running version) from a new copy that was never installed (unmarked).
constexpr const char* kReplacedMark = ".replaced-by";

Result<void> mark_replaced(const fs::path& installed, const std::string& version) {
    RETURN_IF_ERROR(write_file_atomic(installed / kReplacedMark, version + "\n", 0644, Durability::sync));
    return sync_folder(installed);
}

// The version written in the mark of the real folder `name` of the install root; nullopt when the
// folder or its mark is missing, a link, or not what the update writes.
std::optional<std::string> replaced_by(const fs::path& root, const char* name) {
    auto held = RealDir::open(root, {name}, RealDir::Missing::fail);
    if (!held)
        return std::nullopt;
    auto text = held->read_small(kReplacedMark, 256);
    if (!text)
        return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r' || text->back() == ' '))
        text->pop_back();
    if (text->empty())
        return std::nullopt;
    return *text;
}

bool is_real_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(path, ec));
}

// Makes the copy that the exchange put at app.new the app.prev. An older app.prev is exchanged with
// it and then removed from app.new; when that exchange cannot be made the older app.prev is removed
// and app.new renamed without replacing. Nothing is removed from app.new unless it holds the older
// copy: when app.prev cannot be cleared, app.new stays for the next start. Returns the entries
// removed.
std::uint64_t keep_as_previous(const fs::path& root, const UpdateSetup& setup) {
    const fs::path fresh = root / kFreshCopy;
    const fs::path previous = root / kPreviousCopy;
    std::error_code ec;
    std::uint64_t removed = 0;
    if (is_real_folder(previous) && setup.exchange(fresh, previous)) {
        (void)sync_folder(root);
        removed += fs::remove_all(fresh, ec) > 0 ? 1 : 0;
    } else {
        if (fs::exists(fs::symlink_status(previous, ec)))
            removed += fs::remove_all(previous, ec) > 0 ? 1 : 0;
        (void)rename_no_replace(fresh, previous);
    }
    (void)sync_folder(root);
    return removed;
}

// What a start finds at app.new beside the installed copy that runs. Unmarked, it is a new copy that
// was never installed: removed. Marked by the running version, it is the copy this program replaced,
// cut off before it became app.prev: it becomes app.prev now. Marked by another version, it is an
// older copy an exchange with app.prev put there (removed, app.prev being the copy kept), or, without
// an app.prev, the only copy to go back to (kept as app.prev).
std::uint64_t settle_fresh_copy(const fs::path& root, const UpdateSetup& setup) {
    const fs::path fresh = root / kFreshCopy;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(fresh, ec)))
        return 0;
    const auto mark = replaced_by(root, kFreshCopy);
    const bool older = mark && *mark != setup.running_version && is_real_folder(root / kPreviousCopy);
    if (!mark || older)
        return fs::remove_all(fresh, ec) > 0 ? 1 : 0;
    return keep_as_previous(root, setup);
}

// Whether the folder's file system exchanges two folders in one rename, tried on two scratch
// folders made there for it. The error is the system's text.
Result<void> probe_exchange(const fs::path& root, const UpdateSetup& setup) {
    const fs::path first = root / kProbeFirst;
    const fs::path second = root / kProbeSecond;
    remove_tree_quietly(first);
    remove_tree_quietly(second);
    std::error_code ec;
    Result<void> result;
    if (!fs::create_directory(first, ec) || !fs::create_directory(second, ec))
        result = fail(os_error_text(ec ? ec : std::make_error_code(std::errc::file_exists)));
    else
        result = setup.exchange(first, second);
    remove_tree_quietly(first);
    remove_tree_quietly(second);
    return result;
}

Result<void> cancelled_check(const JobState& job) {
    if (job.stop.load())
        return fail(cancelled_text());
    return {};
}

// Everything up to the exchange; on failure the caller removes app.new.
Result<void> prepare_new_copy(JobState& job, const UpdateSetup& setup, const fs::path& archive,
                              const fs::path& fresh, const std::string& version, const UnpackLimits& limits) {
    RETURN_IF_ERROR(cancelled_check(job));
    job.set_status(msg("Installation de la mise à jour…", "Installing the update…"));
    RETURN_IF_ERROR(unpack_update(archive, fresh, job.stop, limits));
    RETURN_IF_ERROR(cancelled_check(job));
    job.set_status(msg("Vérification de la nouvelle version…", "Checking the new version…"));
    auto answer = run_program({(fresh / "velmora").string(), "--self-check", version}, setup.self_check_limit,
                              &job.stop);
    RETURN_IF_ERROR(cancelled_check(job));
    if (!answer || *answer != 0)
        return fail(
            msgf("La nouvelle version ne démarre pas ({}) : installation annulée.",
                 "The new version does not start ({}): installation cancelled.",
                 answer ? msgf("code de sortie {}", "exit code {}", *answer) : answer.error().message));
    return {};
}

} // namespace

Result<void> unpack_update(const fs::path& archive, const fs::path& destination,
                           const std::atomic<bool>& stop, const UnpackLimits& limits) {
    ASSIGN_OR_RETURN(ZipArchive zip, ZipArchive::open(archive));
    const std::uint64_t count = zip.entry_count();
    if (count > limits.max_entries)
        return fail(msgf("L'archive de mise à jour compte trop d'entrées ({}, plus de {})",
                         "The update archive has too many entries ({}, more than {})", count,
                         limits.max_entries));
    struct Planned {
        std::uint64_t index;
        std::vector<std::string> parts;
        bool folder;
    };
    std::vector<Planned> planned;
    std::uint64_t bytes = 0;
    bool has_program = false;
    for (std::uint64_t i = 0; i < count; ++i) {
        ASSIGN_OR_RETURN(ZipEntryInfo info, zip.entry(i));
        auto parts = entry_components(info.name);
        if (info.link || !parts)
            return tl::unexpected(refused_entry(info.name));
        // The mark of a replaced copy is ours alone: a new copy never carries one.
        if (parts->size() == 1 && parts->front() == kReplacedMark)
            return tl::unexpected(refused_entry(info.name));
        const bool folder = info.name.back() == '/';
        bytes += info.size;
        if (info.size > limits.max_bytes || bytes > limits.max_bytes)
            return fail(msgf(
                "L'archive de mise à jour est trop volumineuse une fois décompressée (plus de {} octets)",
                "The update archive is too large once unpacked (more than {} bytes)", limits.max_bytes));
        if (!folder && parts->size() == 1 && parts->front() == "velmora")
            has_program = true;
        planned.push_back({i, std::move(*parts), folder});
    }
    if (!has_program)
        return fail(msg("L'archive de mise à jour ne contient pas le programme.",
                        "The update archive does not contain the program."));

    std::error_code ec;
    if (!fs::create_directory(destination, ec))
        return fail(ec ? os_error_text(ec) : os_error_text(EEXIST));
    std::set<fs::path> made;
    RETURN_IF_ERROR(make_folder(destination, made));
    std::array<char, kCopyBuffer> buffer{};
    for (const Planned& item : planned) {
        if (stop.load())
            return fail(cancelled_text());
        fs::path target = destination;
        for (std::size_t k = 0; k + 1 < item.parts.size(); ++k) {
            target /= item.parts[k];
            RETURN_IF_ERROR(make_folder(target, made));
        }
        target /= item.parts.back();
        if (item.folder) {
            RETURN_IF_ERROR(make_folder(target, made));
            continue;
        }
        const bool program = item.parts.size() == 1 && item.parts.front() == "velmora";
        ASSIGN_OR_RETURN(ZipEntryReader reader, zip.open_entry(item.index));
        ASSIGN_OR_RETURN(OutputFile out, OutputFile::create(target, program ? 0755u : 0644u));
        for (;;) {
            if (stop.load())
                return fail(cancelled_text());
            ASSIGN_OR_RETURN(std::size_t got, reader.read(buffer.data(), buffer.size()));
            if (got == 0)
                break;
            RETURN_IF_ERROR(out.write(std::string_view(buffer.data(), got)));
        }
        RETURN_IF_ERROR(out.sync());
        RETURN_IF_ERROR(out.close());
    }
    for (const fs::path& folder : made)
        RETURN_IF_ERROR(sync_folder(folder));
    return sync_folder(destination.parent_path());
}

Result<InstalledUpdate> download_and_install(JobState& job, const UpdateSetup& setup,
                                             const UnpackLimits& limits) {
    auto fetched = fetch_manifest();
    if (!fetched)
        return fail(update_download_failed(job, fetched.error().message));
    ASSIGN_OR_RETURN(const UpdateOffer offer, read_update_offer(*fetched, setup));
    const auto root = install_root(setup);
    if (!root)
        return fail(
            msg("Cette copie de Velmora est portable : téléchargez le nouveau zip et remplacez l'ancien.",
                "This copy of Velmora is portable: download the new zip and replace the old one."));
    // The installation ends with an exchange of two folders in one rename: a file system that cannot
    // do it is found out before anything is downloaded.
    if (auto exchange = probe_exchange(*root, setup); !exchange)
        return fail(msgf("Le dossier d'installation ne permet pas d'échanger deux dossiers d'un coup ({}) : "
                         "la mise à jour ne peut pas s'installer ici. Téléchargez le nouveau zip et "
                         "remplacez l'ancien.",
                         "The install folder cannot exchange two folders in one step ({}): the update "
                         "cannot be installed there. Download the new zip and replace the old one.",
                         exchange.error().message));

    // Only the user reads the downloads.
    const fs::path folder = config_dir() / "update";
    RETURN_IF_ERROR(create_dirs(folder, 0700));
    (void)make_folder_private(folder);
    const fs::path archive = folder / offer.file_name;
    const fs::path part = folder / (offer.file_name + ".part");
    // Made private before the download writes into it (the download truncates it and keeps its mode).
    {
        ASSIGN_OR_RETURN(OutputFile file, OutputFile::create(part, 0600));
        RETURN_IF_ERROR(file.close());
    }
    if (auto downloaded =
            download_verified(job, offer.url, part, offer.size, offer.sha256,
                              msg("Téléchargement de la mise à jour…", "Downloading the update…"));
        !downloaded) {
        remove_quietly(part);
        return fail(update_download_failed(job, downloaded.error().message));
    }
    // A published size of 0 is a size too (download_verified reads 0 as "no size test").
    if (auto info = file_info(part); !info || info->size != offer.size) {
        remove_quietly(part);
        return fail(msgf("Téléchargement incomplet : {} / {} octets", "Incomplete download: {} / {} bytes",
                         info ? info->size : 0, offer.size));
    }
    std::error_code ec;
    fs::rename(part, archive, ec);
    if (ec)
        return fail(os_error_text(ec));
    // The download is over: the bar shows the status texts of the steps that follow.
    job.total = 0;
    job.done = 0;

    const fs::path installed = *root / "app";
    const fs::path fresh = *root / kFreshCopy;
    // A copy an earlier exchange left at app.new is kept as app.prev first; one that cannot be moved
    // there is never unpacked over.
    (void)settle_fresh_copy(*root, setup);
    if (fs::exists(fs::symlink_status(fresh, ec)))
        return fail(fmt::format("{}: {}", fresh.string(), os_error_text(EEXIST)));
    if (auto prepared = prepare_new_copy(job, setup, archive, fresh, offer.version, limits); !prepared) {
        remove_tree_quietly(fresh);
        remove_quietly(archive);
        return tl::unexpected(prepared.error());
    }
    if (job.stop.load()) {
        remove_tree_quietly(fresh);
        return fail(cancelled_text());
    }
    // The installed copy is marked as replaced by this version before the exchange moves it to
    // app.new: a start after a kill keeps it as the copy to go back to.
    if (auto marked = mark_replaced(installed, offer.version); !marked) {
        remove_tree_quietly(fresh);
        remove_quietly(installed / kReplacedMark);
        return tl::unexpected(marked.error());
    }
    // The copy kept from the update before this one stays until the new one is in place.
    if (auto swapped = setup.exchange(fresh, installed); !swapped) {
        remove_tree_quietly(fresh);
        remove_quietly(installed / kReplacedMark);
        return tl::unexpected(swapped.error());
    }
    // Past this point the new program is installed and app.new holds the old one, which becomes
    // app.prev. A kill before that leaves it marked at app.new, and the next start finishes the move.
    (void)sync_folder(*root);
    (void)keep_as_previous(*root, setup);
    return InstalledUpdate{archive, installed / "velmora"};
}

std::uint64_t remove_update_leftovers(const fs::path& update_folder, const UpdateSetup& setup) {
    std::uint64_t removed = 0;
    std::error_code ec;
    // The folder is entered without following a link and its files removed by their names inside it.
    if (auto folder = RealDir::open(update_folder.parent_path(), {update_folder.filename().string()},
                                    RealDir::Missing::fail)) {
        (void)make_folder_private(update_folder);
        for (const std::string& name : folder->names().value_or(std::vector<std::string>{})) {
            const auto info = folder->info(name);
            if (info && info->regular && !info->link && folder->remove(name))
                ++removed;
        }
    }
    // Only the installed copy looks after the folders beside it.
    const auto root = install_root(setup);
    if (root && is_installed_copy(setup)) {
        removed += settle_fresh_copy(*root, setup);
        for (const char* name : {kProbeFirst, kProbeSecond})
            removed += fs::remove_all(*root / name, ec) > 0 ? 1 : 0;
    }
    return removed;
}

Result<void> update_install(const std::shared_ptr<Updater>& updater, const EmitFn& emit,
                            std::function<UpdateSetup()> setup, std::function<void()> hand_over,
                            const ThreadStarter& start_thread) {
    std::shared_ptr<JobState> job = updater->job;
    if (!job->begin("update"))
        return fail(
            msg("La mise à jour est déjà en cours de téléchargement.", "The update is already downloading."));
    auto handed = std::make_shared<std::atomic<bool>>(false);
    JobLaunch launch;
    launch.emit = emit;
    launch.progress_event = "update-progress";
    launch.period = std::chrono::milliseconds(300);
    launch.progress = [job] { return dump_compact(job_status_json(job->snapshot())); };
    launch.work = [job, setup = std::move(setup), handed] {
        json done = json::object();
        auto installed = download_and_install(*job, setup());
        if (installed) {
            if (auto started = spawn_detached({installed->program.string(), "--after-update"}); !started) {
                done["error"] = msgf("La mise à jour est installée mais la nouvelle version n'a pas pu être "
                                     "lancée ({}) : redémarrez Velmora.",
                                     "The update is installed but the new version could not be started ({}): "
                                     "restart Velmora.",
                                     started.error().message);
                done["ok"] = false;
                return dump_compact(done);
            }
            *handed = true;
            done["file"] = installed->archive.string();
            done["ok"] = true;
            done["quit"] = true;
            return dump_compact(done);
        }
        if (ended_by_cancel(*job, installed.error()))
            done["cancelled"] = true;
        done["error"] = installed.error().message;
        done["ok"] = false;
        return dump_compact(done);
    };
    launch.done_event = "update-done";
    launch.report = job_state_report(job);
    launch.error_done = [](const std::string& reason) {
        json done = json::object();
        done["error"] = reason;
        done["ok"] = false;
        return dump_compact(done);
    };
    launch.after_done = [handed, hand_over = std::move(hand_over)] {
        if (handed->load() && hand_over)
            hand_over();
    };
    launch.start_thread = start_thread;
    return start_job(job_flags(job), std::move(launch));
}

void update_cancel(Updater& updater) {
    updater.job->paused = false;
    updater.job->stop = true;
}

} // namespace velmora
