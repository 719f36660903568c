// The downloaded extras: the FFmpeg program and the relief tiles of the map. Both read their entry of
// the download manifest, refuse an entry without an https address, a SHA-256 checksum and a size,
// download through a ".part" name and only then put the result in place in the data folder.
#pragma once

#include "core/job.h"
#include "core/json.h"
#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// "ffmpeg_install": downloads the manifest's `ffmpegLinux` program to tools/ffmpeg.part in the data
// folder, makes it executable once size and checksum passed, runs it with -version, renames it to
// tools/ffmpeg and resets the FFmpeg lookup. A program that does not answer is deleted; a stop
// during that check ends in "Download cancelled". A manifest or a download that fails gives "Could not
// download FFmpeg: " and its text. Result {"path", "version"} (the manifest's version value as it is,
// null when missing). Runner thread.
Result<json> ffmpeg_install(JobState& job);

// Limits of a relief archive; the unpacking refuses an archive beyond them before it writes a tile.
struct ReliefLimits {
    std::uint64_t max_entries = 200'000;
    std::uint64_t max_bytes = std::uint64_t{4} << 30; // the tiles' total unpacked size
};

// "map_relief_install": downloads the manifest's `mapRelief` archive to maps/relief.zip.part in the
// data folder, unpacks it into maps/relief.new, puts the tiles and their folders on the disk, and
// puts them in place of maps/relief only once they are complete (the old tiles are renamed aside to
// maps/relief.old first and deleted last). A stop or a failure leaves neither the ".part" file nor
// relief.new, and the installed tiles as they were. A manifest or a download that fails gives "Could
// not download the terrain: " and its text. Result {"path"}.
Result<json> map_relief_install(JobState& job, const ReliefLimits& limits = {});

// Unpacks the tiles relief/<zoom>/<column>/<row>.jpg of the archive into the destination (made
// when missing); every other entry (folders, other names, links, names that climb out) is passed
// over. Job: total = the entry count, done = the tiles written; pause and stop before each entry
// ("Installation cancelled"). Tiles already written stay on failure: the caller deletes the folder.
Result<void> extract_relief_archive(const std::filesystem::path& archive, JobState& job,
                                    const std::filesystem::path& destination,
                                    const ReliefLimits& limits = {});

// What a cut install left in maps/ of the data folder, claimed for removal (claim_relief_leftovers).
// While the claim lives no install begins (it waits, and a stop ends its wait) and no other tidy
// removes anything; its end, once removed or dropped unused, lets them go on. Move-only.
class ReliefLeftovers {
  public:
    ReliefLeftovers(ReliefLeftovers&& other) noexcept;
    ReliefLeftovers& operator=(ReliefLeftovers&&) = delete;
    ReliefLeftovers(const ReliefLeftovers&) = delete;
    ReliefLeftovers& operator=(const ReliefLeftovers&) = delete;
    ~ReliefLeftovers();
    // Their names in maps/.
    const std::vector<std::string>& names() const { return m_names; }

  private:
    friend std::optional<ReliefLeftovers> claim_relief_leftovers();
    friend Result<std::optional<ReliefLeftovers>> claim_relief_removal();
    explicit ReliefLeftovers(std::vector<std::string> names);
    std::vector<std::string> m_names;
    bool m_held = false;
};

// The quick half of the tidy, while no install runs and no other tidy holds a claim: a whole set
// (a real folder holding the tile 0/0/0.jpg) left only in maps/relief.old (cut between the two
// renames of the swap) is put back in place of a missing maps/relief; then, when maps/relief is
// whole, the claim on those of maps/relief.old, maps/relief.new and maps/relief.zip.part that are
// there. While it is not whole they stay for the next install, except a maps/relief.old without its
// test tile (the rest of a cut removal), which is claimed alone; a maps/relief that surely lacks its
// test tile (a removal cut before it renamed the tiles aside) is first put aside as the removal would
// have, unless a whole set waits there. nullopt when there is nothing to remove (or an install or a
// tidy is at work). Only renames and looks at names; any thread.
std::optional<ReliefLeftovers> claim_relief_leftovers();

// The long half: removes the claimed leftovers with everything in them (a set's test tile first, so
// that a removal cut short by the end of the program never leaves tiles that pass for whole; the next
// start finishes it), through the held maps folder and never following a link (RealDir::remove_tree),
// then looks again and removes what was left over meanwhile (a removal of the
// installed tiles asked while it ran), then releases the claim. What cannot be removed (a folder
// nested too deep, another file system mounted there, an entry the system keeps) is passed over, the
// rest removed, and each entry left is logged on the standard error with its reason ("velmora: Relief
// map: {path} could not be removed ({reason})"), at most 32 of them then their count; the next start
// tries again. Returns how many of the claimed names lost something. Any thread but the main one: up
// to the whole size of a relief set.
std::uint64_t remove_relief_leftovers(ReliefLeftovers leftovers);

// Both halves on the calling thread. Returns how many were removed.
std::uint64_t tidy_relief_leftovers();

// The installed relief folder (maps/relief in the data folder) when it holds the tile 0/0/0.jpg,
// after tidy_relief_leftovers (which leaves everything to a tidy already at work). Looked at through
// the held maps folder without following any link: a link in place of maps/relief, or of a folder on
// the way to its test tile, or a test tile that is not a regular file, is no installed relief.
std::optional<std::filesystem::path> installed_relief();

// The same without the tidy, for a caller that handed the leftovers to a pool already.
std::optional<std::filesystem::path> relief_in_place();

// The quick half of the removal of the installed tiles: the test tile of maps/relief.old goes, then
// that of maps/relief, and maps/relief is renamed maps/relief.old (or moved inside it when one is
// there), so that from then on no set reads as whole, wherever the removal is cut: the next start
// removes the rest as it removes what a cut install left. Answers the claim on maps/relief.old for
// remove_relief_leftovers, or nullopt when nothing is left to remove or an install or a tidy at work
// removes it. Something else than a folder at maps/relief is refused with the system's text for
// ENOTDIR and touches nothing; nothing there is no error. Only renames and removes two files; any
// thread.
Result<std::optional<ReliefLeftovers>> claim_relief_removal();

// Both halves of the removal on the calling thread.
Result<void> remove_relief();

} // namespace velmora
