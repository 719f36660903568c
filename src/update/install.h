// The update download and its installation into an installed copy.
//
// The job thread fetches the manifest, checks the `linux` entry (an address under the download prefix,
// a published size and SHA-256, a version newer than the running one, this copy installed, the
// maker's Ed25519 signature over version and checksum: read_update_offer), makes sure the install
// root can exchange two folders in one rename, downloads the zip into the private `update` folder of
// the configuration folder, unpacks it into <install root>/app.new, runs the new program's
// self-check, marks the installed copy as replaced by the new version (the file .replaced-by in it),
// and exchanges app.new with app (renameat2 RENAME_EXCHANGE), the old copy becoming app.prev. The
// exchange is the point of no return: before it, any failure or cancel removes app.new and leaves the
// installed copy and the app.prev of the update before as they were. Then the new program is started
// detached with --after-update, `update-done` tells the page, and the caller's hand-over ends this
// program.
#pragma once

#include "core/job.h"
#include "core/result.h"
#include "update/check.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace velmora {

// The shared state of the update download: one job state, named "update" while it runs.
struct Updater {
    std::shared_ptr<JobState> job = std::make_shared<JobState>();
};

// Bounds of an update archive, checked on the sizes it announces before anything is written (an
// entry that delivers more than it announces fails while it is copied).
struct UnpackLimits {
    std::uint64_t max_entries = 10'000;
    std::uint64_t max_bytes = std::uint64_t{2} << 30;
};

// Unpacks the zip into `destination`, which must not exist (it and every folder in it are made 0755,
// whatever the umask). Only relative names made of plain components ("..", ".", empty components,
// backslashes and NUL refused, and the top-level .replaced-by, the mark of a replaced copy), only
// folders and regular files (links refused); files get mode 0644, the top-level `velmora` 0755,
// whatever the archive says; every file and folder is put on the disk. Fails when the top-level
// `velmora` is missing, when the limits are passed, or with "Installation annulée" / "Installation
// cancelled" when `stop` is read set (looked at before each entry and each 256 KiB). On failure the
// caller removes the destination. Blocks; any thread.
Result<void> unpack_update(const std::filesystem::path& archive, const std::filesystem::path& destination,
                           const std::atomic<bool>& stop, const UnpackLimits& limits = {});

// What a finished installation left: the downloaded zip and the new program (<root>/app/velmora).
struct InstalledUpdate {
    std::filesystem::path archive;
    std::filesystem::path program;
};

// The whole download and installation on the job state (the job thread's work), described above.
// The errors are in the interface language; a manifest or a download that fails gives "Could not
// download the update: " and the text of the layer that failed. Blocks.
Result<InstalledUpdate> download_and_install(JobState& job, const UpdateSetup& setup,
                                             const UnpackLimits& limits = {});

// What an update that was killed or refused left, removed at start-up while no update runs (once the
// process is the only instance): every regular file of `update_folder` (downloads, their .part
// files), which is made private (0700) when it is not; and, when the setup's program is the
// installed copy, the exchange probe's scratch folders beside app, and app.new as it is found:
// unmarked (a new copy never installed), it is removed; marked as replaced by the running version
// (a kill came between the exchange and its move to app.prev), it becomes app.prev, an older
// app.prev going; marked by another version, it is removed when an app.prev is there (the older copy
// an exchange with app.prev left) and else kept as app.prev. Returns how many entries were removed.
std::uint64_t remove_update_leftovers(const std::filesystem::path& update_folder, const UpdateSetup& setup);

// update_install: begins the job "update" (else the refusal "La mise à jour est déjà en cours de
// téléchargement." / "The update is already downloading."), starts its progress thread
// (`update-progress`, the bare JobStatus, every 300 ms) and its job thread, and answers at once.
// The job thread runs download_and_install and, when it succeeded, starts the new program detached
// with --after-update; `update-done` then carries {file, ok:true, quit:true} and `hand_over` runs
// (it ends the program), or {error, ok:false}, with cancelled:true when the user's cancel ended the
// run (a cancel that came too late leaves the failure without it). `setup` is read on the job thread. Main
// thread.
Result<void> update_install(const std::shared_ptr<Updater>& updater, const EmitFn& emit,
                            std::function<UpdateSetup()> setup, std::function<void()> hand_over,
                            const ThreadStarter& start_thread = start_detached_thread);

// update_cancel: clears paused, then sets stop. Honoured until the exchange. Any thread.
void update_cancel(Updater& updater);

} // namespace velmora
