// The folders of the backup where a step takes files aside under private names right before it
// removes them (a thumbnail that no file owns any more, a .part file the user asked to delete), noted
// in the data folder while the step runs: what a kill left there under those names is found again at
// the next start, or at the next run of such a step, in those folders alone, never by walking the
// backup.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/fs.h"

namespace velmora {

// What a noted folder may hold under a private name: a thumbnail (a folder below "vignettes", the
// names the thumbnail makers give their temporaries) or a .part file taken aside before its deletion.
enum class AsideKind { thumbnail, part };

// A private name for a .part file taken aside right before its deletion: hidden, and still ending in
// ".part", so that a leftover is also found by the next check as an interrupted download. Any thread.
std::string part_aside_name();

// Whether a name is one that part_aside_name gives: ".velmora-", 16 lower-case hexadecimal digits,
// ".part".
bool is_part_aside_name(std::string_view name);

// How large one run's journal grows at most; a folder past it is not noted (what a kill leaves there
// waits for the clean-up of abandoned temporaries of the imports and the thumbnails tool).
inline constexpr std::uint64_t kAsideJournalBytes = std::uint64_t{1} << 20;

// One run of a step that takes files aside (a repair, a set-aside of duplicates), on the thread that
// runs it. Made at the run's start, it first removes what earlier runs cut by a kill left
// (remove_aside_leftovers); while it lives, note_aside_folder on this thread notes each folder once
// in the run's own journal file, held locked while the run lasts (a journal that nobody holds is a
// cut run's, in this process or another), and that file is removed when the run ends. Runs nest in
// scope order, each ended on the thread that made it. Never fails: a journal that cannot be written
// notes nothing.
class AsideRun {
  public:
    enum class Leftovers { remove, keep };
    explicit AsideRun(Leftovers leftovers = Leftovers::remove);
    ~AsideRun();
    AsideRun(const AsideRun&) = delete;
    AsideRun& operator=(const AsideRun&) = delete;
    AsideRun(AsideRun&&) = delete;
    AsideRun& operator=(AsideRun&&) = delete;

  private:
    friend std::unique_ptr<AsideRun> note_aside_folder(const std::filesystem::path& root,
                                                       const std::vector<std::string>& parts, AsideKind kind);
    // Writes the journal's line of a folder unless the run noted it already.
    void note(const std::string& line);

    std::filesystem::path m_file;
    std::optional<LockedRecordFile> m_journal; // made at the first note
    std::uint64_t m_bytes = 0;
    std::unordered_set<std::string> m_noted;
    AsideRun* m_outer = nullptr;
};

// Notes, right before a take-aside, the folder `parts` (its components below the backup folder
// `root`, which is an absolute path) as holding private names of `kind`. Within an AsideRun of this
// thread it goes to that run's journal and nothing is answered; elsewhere it is noted for as long as
// the answered run lives, which the caller keeps until the file taken aside is removed or put back.
// Any thread.
[[nodiscard]] std::unique_ptr<AsideRun>
note_aside_folder(const std::filesystem::path& root, const std::vector<std::string>& parts, AsideKind kind);

// Removes what runs cut by a kill left under private names: in each folder that a journal of such a
// run names (reached from its backup folder one component at a time without following a link; a link
// or anything else in place of a folder is passed over), the regular files whose names are the
// private names of the folder's kind, nothing else (a link, a folder, any other name stays). A
// thumbnail folder is looked at only below "vignettes" and while no thumbnail is being made in the
// process. A journal whose folders were all looked at is removed; one whose backup folder cannot be
// reached now (an unplugged drive, or its mount point without the journal's first folder) or that a
// maker kept busy stays for a later run; one still held by
// its run is not read. Nothing at all is done while a run of this process is under way. At most 64
// journals at a time. Answers how many
// files went. Any thread; runs one at a time.
std::uint64_t remove_aside_leftovers();

} // namespace velmora
