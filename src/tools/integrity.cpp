#include "tools/integrity.h"

#include "core/fs.h"
#include "core/lang.h"
#include "core/real_dir.h"
#include "core/text.h"
#include "core/utf8.h"
#include "media/aside_journal.h"
#include "media/jpeg_segments.h"
#include "media/kinds.h"
#include "media/thumbnails.h"
#include "media/walk.h"
#include "tools/job_pool.h"
#include "tools/maintenance.h"
#include "tools/safe_paths.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <variant>

namespace velmora {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kJpegNearWindow = 64;
constexpr std::uint64_t kJpegFarWindow = 8ull * 1024 * 1024;
constexpr std::uint64_t kPngWindow = 16;
constexpr std::uint64_t kIsoMinSize = 64;
constexpr int kIsoMaxBoxes = 64;
constexpr std::size_t kTailStep = 64 * 1024;

// Only a regular file, opened without waiting: a FIFO or a device is unreadable at once.
StdioFile open_read(const fs::path& file) {
    auto opened = open_regular_file(file);
    return StdioFile(opened ? opened->release() : nullptr);
}

bool seek_to(std::FILE* file, std::uint64_t offset) {
    return std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0;
}

bool ends_with_part(std::string_view name) {
    return lower_ascii(name).ends_with(".part");
}

// The text after the last "." of the name, lower-cased; empty without one or when it ends the name.
std::string lower_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return {};
    return lower_ascii(name.substr(dot + 1));
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

// Major brands of HEIF files, all labelled HEIC: images "mif1" (any coding), "heic" and "heix"
// (HEVC), "heim" and "heis" (layered HEVC); image sequences "msf1", "hevc", "hevx", "hevm" and
// "hevs"; and "heif", a name of the family that no standard registers as a brand.
bool heif_brand(std::string_view brand) {
    return one_of(brand,
                  {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs", "mif1", "msf1", "heif"});
}

// Major brands of AVIF (AV1 in HEIF): the image "avif" and the image sequence "avis".
bool avif_brand(std::string_view brand) {
    return one_of(brand, {"avif", "avis"});
}

// Major brands of video files (MPEG-4, QuickTime, 3GPP and camera variants).
bool video_brand(std::string_view brand) {
    return one_of(brand, {"isom", "iso2", "iso3", "iso4", "iso5", "iso6", "iso8", "iso9", "mp41", "mp42",
                          "mp71", "avc1", "m4v ", "m4vh", "m4vp", "qt  ", "3gp4", "3gp5", "3gp6", "3gp7",
                          "3gp8", "3gp9", "3g2a", "3g2b", "3g2c", "3gg6", "3ge6", "3ge7", "3gs7", "mmp4",
                          "msnv", "xavc", "f4v ", "kddi", "dash", "cmfc", "nvr1", "caep", "caqv", "mqt "});
}

std::uint64_t read_be(const unsigned char* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

bool printable_type(const unsigned char* p) {
    for (int i = 0; i < 4; ++i)
        if (p[i] < 0x20 || p[i] > 0x7e)
            return false;
    return true;
}

// Walks the top-level boxes of an ISO media file: true when it is cut short. A file is cut short
// when a box it needs is cut: a box that claims more bytes than the file holds is the movie
// ("moov"), the media data ("mdat") or the item data ("meta"), or comes before the file's needed
// boxes are all whole (`needed`: "moov" and "mdat" for a video, "meta" for an image). Bytes after
// whole needed boxes that read like a box running past the end are data appended to a whole file
// (phones and cameras add such trailers), not a cut. Unreadable types or sizes end the walk
// without a verdict.
bool iso_box_cut_short(std::FILE* file, std::uint64_t size, std::initializer_list<std::string_view> needed) {
    std::vector<std::string_view> missing(needed);
    const auto cut = [&](std::string_view type) {
        return !missing.empty() || one_of(type, {"moov", "mdat", "meta"});
    };
    std::uint64_t offset = 0;
    for (int n = 0; n < kIsoMaxBoxes && offset < size; ++n) {
        if (size - offset < 8 || !seek_to(file, offset))
            return false;
        unsigned char head[16] = {};
        const std::size_t got = std::fread(head, 1, sizeof head, file);
        if (got < 8 || !printable_type(head + 4))
            return false;
        const std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
        std::uint64_t box = read_be(head, 4);
        if (box == 0)
            return false; // the last box runs to the end of the file
        if (box == 1) {
            if (got < 16)
                return cut(type);
            box = read_be(head + 8, 8);
            if (box < 16)
                return false;
        } else if (box < 8) {
            return false;
        }
        if (box > size - offset)
            return cut(type);
        std::erase(missing, type);
        offset += box;
    }
    return false;
}

// How far the segments of a JPEG's header are stepped over before its end marker is looked for
// anyway: the header must reach the first scan within this many segments and bytes.
constexpr int kJpegMaxSegments = 1024;
constexpr std::uint64_t kJpegHeaderLimit = kJpegFarWindow;

struct JpegHeader {
    enum class Outcome { scan, cut, unknown };
    Outcome outcome = Outcome::unknown;
    std::uint64_t scan_start = 0; // with `scan`: where the first scan's coded data begins
};

// A stream's file read at offsets, its position and buffer left alone, through blocks of its bytes held
// in memory: the walk of a header reads a few bytes at each segment, most of them within the file's
// first bytes, which the look at its start has read already (`first`), and the others within a block
// read at the first of them.
struct StreamBlocks {
    static constexpr std::size_t kBlock = 4096;
    std::FILE* file = nullptr;
    std::span<const unsigned char> first;
    std::array<unsigned char, kBlock> block; // its first block_size bytes
    std::uint64_t block_at = 0;
    std::size_t block_size = 0;

    // Up to `n` bytes from `offset` into `out`: how many, fewer only at the end of the file; nothing
    // when a read fails.
    std::optional<std::size_t> read(std::uint64_t offset, std::uint8_t* out, std::size_t n) {
        const auto holds = [&](std::uint64_t at, std::size_t size) {
            return offset >= at && offset - at + n <= size;
        };
        if (holds(0, first.size())) {
            std::memcpy(out, first.data() + offset, n);
            return n;
        }
        if (n > kBlock / 2) { // a search past stray bytes: read straight
            const auto got = read_stream_at(file, offset, reinterpret_cast<char*>(out), n);
            return got ? std::optional<std::size_t>(*got) : std::nullopt;
        }
        if (block_size == 0 || !holds(block_at, block_size)) {
            const auto got =
                read_stream_at(file, offset, reinterpret_cast<char*>(block.data()), block.size());
            block_size = got ? *got : 0;
            block_at = offset;
            if (!got)
                return std::nullopt;
        }
        const std::size_t got =
            std::min<std::size_t>(n, block_size - static_cast<std::size_t>(offset - block_at));
        std::memcpy(out, block.data() + (offset - block_at), got);
        return got;
    }
};

// Steps over the segments of a JPEG's header by their lengths, from the start-of-image marker to the
// first start-of-scan segment, so that the markers inside a segment (the EXIF preview, a small JPEG
// with its own end marker, lies whole inside its APP1 segment) are never taken for the image's own.
// Fill bytes before a marker are passed over, and stray bytes where a marker is due are skipped up
// to the next 0xFF, as a decoder does. `cut`: the file ends inside its header, before any image data.
// `unknown`: no verdict (a segment of impossible length, an end marker before any scan, a read that
// fails, or no scan within kJpegMaxSegments segments and the first kJpegHeaderLimit bytes).
JpegHeader walk_jpeg_header(std::FILE* file, std::uint64_t size, std::span<const unsigned char> first) {
    StreamBlocks blocks;
    blocks.file = file;
    blocks.first = first;
    const JpegSource source{size, [&blocks](std::uint64_t offset, std::uint8_t* out, std::size_t n) {
                                return blocks.read(offset, out, n);
                            }};
    JpegWalkLimits limits;
    limits.max_segments = kJpegMaxSegments;
    limits.max_offset = kJpegHeaderLimit;
    limits.max_fill = kJpegMaxSegments;
    limits.strays = JpegStrays::skip;
    const JpegWalk walk = walk_jpeg_segments(source, limits);
    JpegHeader out;
    if (walk.end == JpegWalkEnd::scan) {
        out.outcome = JpegHeader::Outcome::scan;
        out.scan_start = walk.segment.end();
    } else if (walk.end == JpegWalkEnd::cut) {
        out.outcome = JpegHeader::Outcome::cut;
    }
    return out;
}

// Whether a JPEG holds its end marker where a whole one has it: after the start of the image's first
// scan, so that the end of a preview or bytes FF D9 inside a metadata segment never count. The quick
// look at its last 64 bytes first, then a search of its last 8 MiB: bytes FF D9 there are the marker,
// since coded data never holds them (a 0xFF of the data is followed by 0x00, a restart marker by D0 to
// D7), and data appended after the marker (a motion photo's clip) is no cut. A file cut inside its
// header is cut; a header that cannot be followed keeps the plain look and search of the end.
bool jpeg_end_found(std::FILE* file, std::uint64_t size, std::span<const unsigned char> first) {
    const std::string eoi("\xFF\xD9", 2);
    const JpegHeader header = walk_jpeg_header(file, size, first);
    switch (header.outcome) {
    case JpegHeader::Outcome::cut:
        return false;
    case JpegHeader::Outcome::scan: {
        const std::uint64_t after_scan = size - header.scan_start;
        return tail_contains(file, size, eoi, std::min(kJpegNearWindow, after_scan)) ||
               tail_contains(file, size, eoi, std::min(kJpegFarWindow, after_scan));
    }
    case JpegHeader::Outcome::unknown:
        break;
    }
    return tail_contains(file, size, eoi, kJpegNearWindow) || tail_contains(file, size, eoi, kJpegFarWindow);
}

struct Sniffed {
    ContentVerdict verdict;
    bool known_video = false; // an ISO media file whose brand is a video brand, or a QuickTime file
};

// The content rules on the open file `f` of `size` bytes (none: it could not be opened).
Sniffed sniff(const StdioFile& f, std::uint64_t size, std::string_view ext) {
    Sniffed out;
    ContentVerdict& v = out.verdict;
    if (!f) {
        v.problem = msg("illisible", "unreadable");
        return out;
    }
    // Nearly a block: a JPEG's header segments are mostly within it. One byte short of stdio's own
    // block, so that stdio reads the block into its buffer as it does for any small read, and the looks
    // that seek within the stream (the boxes of an ISO media file) find it as before.
    std::array<unsigned char, StreamBlocks::kBlock - 1> head{};
    const std::size_t got = std::fread(head.data(), 1, head.size(), f.get());
    if (std::ferror(f.get()) || got < 4) {
        v.problem = msg("trop court", "too short");
        return out;
    }
    const auto at = [&](std::size_t i, std::string_view text) {
        return std::memcmp(head.data() + i, text.data(), text.size()) == 0;
    };
    if (head[0] == 0xFF && head[1] == 0xD8) {
        v.label = "JPEG";
        if (!jpeg_end_found(f.get(), size, std::span<const unsigned char>(head.data(), got)))
            v.problem = msg("fin de fichier JPEG absente (tronqué)", "JPEG end marker missing (truncated)");
        return out;
    }
    if (at(0, "\x89PNG")) {
        v.label = "PNG";
        if (!tail_contains(f.get(), size, "IEND", kPngWindow))
            v.problem = msg("fin de fichier PNG absente (tronqué)", "PNG end marker missing (truncated)");
        return out;
    }
    if (got >= 8 && (at(4, "ftyp") || at(4, "wide") || at(4, "mdat") || at(4, "moov") || at(4, "free") ||
                     at(4, "skip"))) {
        const std::string brand =
            got >= 12 && at(4, "ftyp")
                ? lower_ascii(std::string_view(reinterpret_cast<char*>(head.data() + 8), 4))
                : std::string();
        if (heif_brand(brand)) {
            v.label = "HEIC";
        } else if (avif_brand(brand)) {
            v.label = "AVIF";
        } else {
            v.label = "MP4";
            out.known_video = !at(4, "ftyp") || video_brand(brand);
        }
        const bool image = *v.label != "MP4";
        if (size < kIsoMinSize)
            v.problem = msg("fichier trop court", "file too short");
        else if (image ? iso_box_cut_short(f.get(), size, {"meta"})
                       : iso_box_cut_short(f.get(), size, {"moov", "mdat"}))
            v.problem = msgf("fichier {} incomplet (tronqué)", "{} file incomplete (truncated)", *v.label);
        return out;
    }
    if (at(0, "RIFF") || at(0, "GIF"))
        return out;
    const char* promised = nullptr;
    if (ext == "jpg" || ext == "jpeg")
        promised = "JPEG";
    else if (ext == "png")
        promised = "PNG";
    else if (one_of(ext, {"mp4", "mov", "m4v", "3gp", "heic", "heif"}))
        promised = "MP4/QuickTime";
    if (promised != nullptr)
        v.problem = msgf("en-tête {} absent", "{} header missing", promised);
    return out;
}

bool label_matches(std::string_view label, std::string_view ext) {
    if (label == "JPEG")
        return ext == "jpg" || ext == "jpeg";
    if (label == "PNG")
        return ext == "png";
    if (label == "HEIC" || label == "AVIF")
        return ext == "heic" || ext == "heif";
    if (label == "MP4")
        return is_video("x." + std::string(ext));
    return true;
}

std::string file_name_text(const fs::path& file) {
    return path_text(file.filename());
}

Result<Issue> decode_issue(const json& v) {
    if (!v.is_object())
        return tl::unexpected(json_type_error(v, "struct Issue"));
    Issue issue;
    for (const char* key : {"kind", "path", "size", "detail"}) {
        const auto it = v.find(key);
        if (it == v.end())
            return fail(fmt::format("missing field `{}`", key));
        const std::string_view name(key);
        if (name == "size") {
            if (it->is_number_unsigned())
                issue.size = it->get<std::uint64_t>();
            else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
                issue.size = static_cast<std::uint64_t>(it->get<std::int64_t>());
            else if (it->is_number_integer())
                return fail(
                    fmt::format("invalid value: integer `{}`, expected u64", it->get<std::int64_t>()));
            else
                return tl::unexpected(json_type_error(*it, "u64"));
            continue;
        }
        if (!it->is_string())
            return tl::unexpected(json_type_error(*it, "a string"));
        std::string text = it->get<std::string>();
        if (name == "kind")
            issue.kind = std::move(text);
        else if (name == "path")
            issue.path = std::move(text);
        else
            issue.detail = std::move(text);
    }
    ASSIGN_OR_RETURN(issue.thumb, read_seen_thumbnail(v));
    return issue;
}

Result<std::vector<Issue>> decode_issues(const json& args) {
    if (!args.is_object())
        return tl::unexpected(json_type_error(args, "struct ApplyArgs"));
    const auto it = args.find("issues");
    if (it == args.end())
        return fail("missing field `issues`");
    if (!it->is_array())
        return tl::unexpected(json_type_error(*it, "a sequence"));
    std::vector<Issue> issues;
    issues.reserve(it->size());
    for (const json& item : *it) {
        ASSIGN_OR_RETURN(Issue issue, decode_issue(item));
        issues.push_back(std::move(issue));
    }
    return issues;
}

bool action_handles(std::string_view action, std::string_view kind) {
    if (action == "part")
        return kind == "part";
    if (action == "thumbs")
        return kind == "thumb";
    if (action == "mismatch")
        return kind == "mismatch";
    if (action == "quarantine")
        return kind == "empty" || kind == "truncated";
    return false;
}

// Why a repair left a file alone, as integrity_apply counts it.
enum class SkipReason {
    changed,    // not the file the check saw: another size, another file, or nothing
    matches,    // its extension already matches its content
    no_fault,   // read again, it does not have the fault the check found
    unreadable, // it could not be read again as the check read it
};

// The member of integrity_apply's `skippedBy` for each reason.
constexpr std::array<std::string_view, 4> kSkipReasonNames = {"changed", "matches", "noFault", "unreadable"};

// What a repair did with a file that it did not fail on: repaired it, or left it alone (`why` tells
// why, for the log).
struct Repaired {
    bool skipped = false;
    SkipReason reason = SkipReason::changed;
    std::string why;
};

Repaired skip(SkipReason reason, std::string why) {
    return Repaired{true, reason, std::move(why)};
}

// The skip of a file whose name, looked at again in its held folder, holds another file than the one
// the check saw: one of another size, another file of that size, or nothing.
Repaired not_as_checked(const Issue& issue, const SeenAgain& seen) {
    if (seen.present && seen.size != issue.size)
        return skip(SkipReason::changed,
                    msgf("il a changé depuis la vérification ({} → {} octets)",
                         "it changed since the check ({} → {} bytes)", issue.size, seen.size));
    return skip(SkipReason::changed,
                msg("ce n'est plus le fichier vérifié", "it is no longer the file checked"));
}

// Deleted only when the name in the held folder still holds the file reached, of the size the check
// saw: looked at first, then taken aside under a private name in that same folder and checked there
// again (device, inode and size), so that nothing put under the name meanwhile is ever deleted.
Result<Repaired> repair_part(const HeldFile& file, const Issue& issue) {
    if (!ends_with_part(lossy_utf8(file.name)))
        return fail(msg("le nom ne finit pas par .part", "the name does not end with .part"));
    if (const SeenAgain seen = look_again(file, issue.size); !seen.same)
        return not_as_checked(issue, seen);
    FileInfo judged = file.info;
    judged.size = issue.size;
    const std::string aside = part_aside_name();
    ASSIGN_OR_RETURN(const TakenAside taken, file.folder.take_aside(file.name, aside, judged));
    if (taken.outcome != TakenAside::Outcome::taken) {
        SeenAgain seen;
        seen.present =
            taken.outcome == TakenAside::Outcome::other && taken.found.regular && !taken.found.link;
        seen.size = taken.found.size;
        return not_as_checked(issue, seen);
    }
    RETURN_IF_ERROR(file.folder.remove(aside));
    return Repaired{};
}

// FFmpeg follows the job's stop (its limits catch a hang, not slowness, so nothing else ends it soon).
Result<void> repair_thumb(const fs::path& root, const fs::path& file, const Issue& issue,
                          const std::atomic<bool>& stop) {
    const ThumbOutcome outcome = make_thumbnail(root, file, media_kind(issue.path), &stop,
                                                ExistingThumbnail::kept, ThumbStop::ffmpeg_only);
    if (outcome.result == ThumbResult::failed)
        return fail(outcome.message);
    if (stop.load() && thumbnail_missing(root, file))
        return fail(msg("arrêté à la demande", "stopped on request"));
    if (thumbnail_missing(root, file))
        return fail(msg("aucune vignette créée (FFmpeg absent ou fichier illisible)",
                        "no thumbnail made (FFmpeg missing or file unreadable)"));
    return {};
}

// The held file opened for a repair's judgement: read through its held folder by its name, a link
// there never followed, and only when it is the entry reached with the size the check saw, so that
// the file judged is the file that the repair then renames or moves there, even when a folder on its
// path is swapped meanwhile.
struct HeldContent {
    SeenAgain seen;
    std::uint64_t size = 0; // of the open file
    StdioFile stream;       // set when `seen.same`
};

Result<HeldContent> open_held(const HeldFile& file, const Issue& issue) {
    ASSIGN_OR_RETURN(OpenedAsSeen opened, open_as_seen(file, issue.size));
    HeldContent content{opened.seen, opened.seen.size, nullptr};
    if (opened.file) {
        ASSIGN_OR_RETURN(content.stream, stdio_file(std::move(*opened.file)));
    }
    return content;
}

// The extension that the content calls for, read again from the file: the detail that came back
// from the interface is not trusted. A file that is not the one checked, or whose content now reads
// otherwise than a mismatch, is skipped.
Result<std::variant<std::string, Repaired>> wanted_extension(const HeldFile& file, const Issue& issue) {
    ASSIGN_OR_RETURN(const HeldContent content, open_held(file, issue));
    if (!content.seen.same)
        return not_as_checked(issue, content.seen);
    const std::string ext = lower_extension(lossy_utf8(file.name));
    const Sniffed sniffed = sniff(content.stream, content.size, ext);
    if (sniffed.verdict.problem)
        return skip(SkipReason::unreadable, *sniffed.verdict.problem);
    const auto& label = sniffed.verdict.label;
    if (!label)
        return skip(SkipReason::unreadable, msg("contenu non reconnu", "content not recognised"));
    if (label_matches(*label, ext))
        return skip(SkipReason::matches, msg("l'extension correspond déjà au contenu",
                                             "the extension already matches the content"));
    if (*label == "JPEG")
        return std::string("jpg");
    if (*label == "PNG")
        return std::string("png");
    if (*label == "HEIC")
        return std::string("heic");
    if (*label == "AVIF")
        return std::string("heif");
    if (sniffed.known_video)
        return std::string("mp4");
    return fail(msg("contenu non reconnu comme vidéo", "content not recognised as a video"));
}

Result<Repaired> repair_mismatch(const HeldFile& file, const Issue& issue) {
    ASSIGN_OR_RETURN(const auto wanted, wanted_extension(file, issue));
    if (const auto* skipped = std::get_if<Repaired>(&wanted))
        return *skipped;
    const std::string& ext = std::get<std::string>(wanted);
    const std::string& name = file.name;
    const auto dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string target = stem + "." + ext;
    const std::string already =
        msgf("{} existe déjà", "{} already exists", path_text(file.folder.path() / target));
    if (file.folder.has(target))
        return fail(already);
    if (const SeenAgain seen = look_again(file, issue.size); !seen.same)
        return not_as_checked(issue, seen);
    // Renamed inside the held folder, never replacing what took the name meanwhile.
    if (auto renamed = file.folder.rename_no_replace(name, target); !renamed)
        return fail(file.folder.has(target) ? already : renamed.error().message);
    return Repaired{};
}

// The fault of a quarantine issue, read again from the file as the check reads it: "empty" for a
// photo or video of 0 bytes, "truncated" for one whose content has a problem; empty when the file
// has neither (or is no photo or video, or a .part file). The kind that came back from the
// interface is not trusted. A regular file that cannot be opened is "truncated" (unreadable), as
// the check finds it. A file that is not the one checked is skipped.
Result<std::variant<std::string, Repaired>> quarantine_fault(const HeldFile& file, const Issue& issue) {
    const std::string name = lossy_utf8(file.name);
    if (ends_with_part(name) || (!is_photo(name) && !is_video(name)))
        return std::string();
    auto content = open_held(file, issue);
    if (!content) {
        const SeenAgain now = look_again(file, issue.size);
        if (now.same)
            return std::string("truncated");
        if (now.present)
            return not_as_checked(issue, now);
        return tl::unexpected(content.error());
    }
    if (!content->seen.same)
        return not_as_checked(issue, content->seen);
    if (content->size == 0)
        return std::string("empty");
    if (sniff(content->stream, content->size, lower_extension(name)).verdict.problem)
        return std::string("truncated");
    return std::string();
}

// Moved into `_corrompus` only while the file still has the fault the check saw, and only the file
// judged (move_to_service_folder looks at its name again right before the move).
Result<Repaired> repair_quarantine(const RealDir& backup, ThumbnailOwners& owners, const HeldFile& file,
                                   const Issue& issue) {
    ASSIGN_OR_RETURN(const auto fault, quarantine_fault(file, issue));
    if (const auto* skipped = std::get_if<Repaired>(&fault))
        return *skipped;
    if (std::get<std::string>(fault) != issue.kind)
        return skip(SkipReason::no_fault, msg("relu, le fichier n'a pas ce défaut",
                                              "read again, the file does not have this fault"));
    ASSIGN_OR_RETURN(const SetAside aside,
                     move_to_service_folder(backup, owners, file, issue.size, "_corrompus", issue.thumb));
    if (!aside.placed)
        return not_as_checked(issue, aside.seen);
    return Repaired{};
}

} // namespace

json issue_json(const Issue& issue) {
    json out = json::object();
    out["kind"] = issue.kind;
    out["path"] = issue.path;
    out["size"] = issue.size;
    out["detail"] = issue.detail;
    write_seen_thumbnail(out, issue.thumb);
    return out;
}

bool tail_contains(std::FILE* file, std::uint64_t size, std::string_view marker, std::uint64_t window) {
    const std::uint64_t n = std::min(window, size);
    if (marker.empty() || size < marker.size() || n < marker.size())
        return false;
    const std::uint64_t start = size - n;
    const std::size_t overlap = marker.size() - 1;
    std::vector<char> buffer;
    // From the end backwards, each step keeping the first bytes of the step after it, so that a
    // marker across two steps is found.
    std::uint64_t end = size;
    std::string carry;
    while (end > start) {
        const std::uint64_t begin = end - std::min<std::uint64_t>(kTailStep, end - start);
        const std::size_t len = static_cast<std::size_t>(end - begin);
        buffer.assign(len, 0);
        const Result<std::size_t> got = read_stream_at(file, begin, buffer.data(), len);
        if (!got || *got != len)
            return false;
        buffer.insert(buffer.end(), carry.begin(), carry.end());
        if (std::search(buffer.begin(), buffer.end(), marker.begin(), marker.end()) != buffer.end())
            return true;
        carry.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(std::min(overlap, len)));
        end = begin;
    }
    return false;
}

ContentVerdict examine_content(const fs::path& file, std::uint64_t size, std::string_view ext) {
    return sniff(open_read(file), size, ext).verdict;
}

std::vector<Issue> check_file_integrity(const fs::path& root, const fs::path& file,
                                        std::atomic<std::uint64_t>& files,
                                        std::atomic<std::uint64_t>& bytes) {
    std::vector<Issue> issues;
    const std::string name = file_name_text(file);
    std::error_code ec;
    const std::uint64_t size = fs::file_size(file, ec);
    if (ec)
        return issues;
    const std::string key = relative_slash_path(file, root);
    if (ends_with_part(name)) {
        issues.push_back({"part", key, size, msg("téléchargement interrompu", "interrupted download")});
        return issues;
    }
    if (!is_photo(name) && !is_video(name))
        return issues;
    files.fetch_add(1);
    bytes.fetch_add(size);
    // A file the quarantine may move carries its thumbnail as seen now: only that one is removed then.
    const auto thumb = [&] { return SeenThumbnail{true, thumbnail_size(root, file)}; };
    if (size == 0) {
        issues.push_back({"empty", key, 0, msg("fichier vide", "empty file"), thumb()});
        return issues;
    }
    const std::string ext = lower_extension(name);
    const ContentVerdict verdict = examine_content(file, size, ext);
    if (verdict.problem) {
        issues.push_back({"truncated", key, size, *verdict.problem, thumb()});
        return issues;
    }
    if (verdict.label && !label_matches(*verdict.label, ext))
        issues.push_back({"mismatch", key, size, msgf("{} nommé .{}", "{} named .{}", *verdict.label, ext)});
    if (thumbnail_missing(root, file))
        issues.push_back({"thumb", key, size, msg("vignette absente", "thumbnail missing")});
    return issues;
}

namespace {

// What a check read: the issues of each listed file in listing order, its counters, and how far a
// stop let it go.
struct CheckedFiles {
    std::vector<std::vector<Issue>> found;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    bool listing_cut = false;
    std::size_t read = 0;
    std::size_t listed = 0;
};

CheckedFiles check_files(tbb::task_arena& arena, JobState& job, const fs::path& root) {
    job.set_status(msg("Liste des fichiers…", "Listing files…"));
    CheckedFiles out;
    const std::vector<fs::path> listed = list_media_tree_gated(root, walk_gate(job, &out.listing_cut));
    out.listed = listed.size();
    job.total.store(listed.size());
    // The counts beside it are the listed files, the first number those read.
    if (!out.listing_cut)
        job.set_status(msg("Lecture des fichiers :", "Reading files:"));
    out.found.resize(listed.size());
    std::atomic<std::uint64_t> files{0};
    std::atomic<std::uint64_t> bytes{0};
    out.read = for_each_job_item(arena, job, listed.size(), [&](std::size_t i) {
        out.found[i] = check_file_integrity(root, listed[i], files, bytes);
    });
    out.files = files.load();
    out.bytes = bytes.load();
    return out;
}

// The files reached decide, not the stop flag: a stop asked once the last file was read left nothing
// out, and the check is whole.
bool check_cut(const CheckedFiles& checked) {
    return checked.listing_cut || checked.read < checked.listed;
}

void append_number(std::string& out, std::uint64_t value) {
    out += fmt::format("{}", value);
}

// One issue as issue_json writes it, its keys in ascending order.
void append_issue(std::string& out, const Issue& issue) {
    out += "{\"detail\":";
    append_json_string(out, issue.detail);
    out += ",\"kind\":";
    append_json_string(out, issue.kind);
    out += ",\"path\":";
    append_json_string(out, issue.path);
    out += ",\"size\":";
    append_number(out, issue.size);
    if (issue.thumb.known) {
        out += ",\"thumbSize\":";
        if (issue.thumb.size)
            append_number(out, *issue.thumb.size);
        else
            out += "null";
    }
    out += '}';
}

} // namespace

json integrity_check(tbb::task_arena& arena, JobState& job, const fs::path& root) {
    const CheckedFiles checked = check_files(arena, job, root);
    json issues = json::array();
    for (const auto& list : checked.found)
        for (const Issue& issue : list)
            issues.push_back(issue_json(issue));
    json result = json::object();
    result["filesChecked"] = checked.files;
    result["bytes"] = checked.bytes;
    result["issues"] = std::move(issues);
    add_stop_members(result, checked.listing_cut, checked.read, checked.listed);
    return result;
}

IntegrityCheckText integrity_check_text(tbb::task_arena& arena, JobState& job, const fs::path& root) {
    const CheckedFiles checked = check_files(arena, job, root);
    IntegrityCheckText out;
    out.stopped = check_cut(checked);
    std::string& text = out.json;
    // The keys in ascending order, as the object integrity_check answers is written.
    text += "{\"bytes\":";
    append_number(text, checked.bytes);
    text += ",\"filesChecked\":";
    append_number(text, checked.files);
    text += ",\"issues\":[";
    bool first = true;
    for (const auto& list : checked.found) {
        for (const Issue& issue : list) {
            if (!first)
                text += ',';
            first = false;
            append_issue(text, issue);
        }
    }
    text += ']';
    if (out.stopped) {
        if (checked.listing_cut)
            text += ",\"listingStopped\":true";
        text += ",\"reached\":";
        append_number(text, checked.read);
        text += ",\"stopped\":true,\"total\":";
        append_number(text, checked.listed);
    }
    text += '}';
    return out;
}

Result<json> integrity_apply(JobState& job, const fs::path& root, const json& args) {
    ASSIGN_OR_RETURN(const std::vector<Issue> issues, decode_issues(args));
    // What a run cut by a kill left taken aside goes first; this run's folders are noted as it goes.
    const AsideRun aside_run;
    std::string action;
    if (const auto it = args.find("action"); it != args.end() && it->is_string())
        action = it->get<std::string>();
    job.total.store(issues.size());
    // The counts beside it are the problems sent, the first number those handled.
    job.set_status(msg("Réparation, problèmes traités :", "Repairing, problems handled:"));
    std::uint64_t fixed = 0;
    std::uint64_t skipped = 0; // files left alone, every reason together
    std::array<std::uint64_t, kSkipReasonNames.size()> skipped_by{};
    std::size_t handled = 0;
    // Every key is reached below this one descriptor of the backup folder, each of its folders held
    // open without following links; deletions, renames and moves act on those held folders.
    const auto backup = hold_backup(root);
    ThumbnailOwners owners; // each month read once for the whole run
    owners.stop = &job.stop;
    for (const Issue& issue : issues) {
        if (!enter_item(job))
            break;
        ++handled;
        if (!action_handles(action, issue.kind))
            continue;
        const auto failed = [&](const std::string& why) {
            job.log(msgf("Impossible de traiter {} : {}", "Could not process {}: {}", shown_key(issue.path),
                         why));
        };
        if (!backup) {
            failed(backup.error().message);
            continue;
        }
        auto file = hold_key(*backup, issue.path);
        if (!file) {
            failed(file.error().message);
            continue;
        }
        Result<Repaired> repaired;
        if (action == "part") {
            // What a kill leaves taken aside there is removed at the next start or run.
            const auto noted = note_aside_folder(backup->path(), file->parts, AsideKind::part);
            repaired = repair_part(*file, issue);
        } else if (action == "thumbs") {
            if (auto made = repair_thumb(root, file->path(), issue, job.stop); made)
                repaired = Repaired{};
            else
                repaired = tl::unexpected(made.error());
        } else if (action == "mismatch") {
            repaired = repair_mismatch(*file, issue);
        } else {
            repaired = repair_quarantine(*backup, owners, *file, issue);
        }
        if (!repaired) {
            failed(repaired.error().message);
        } else if (repaired->skipped) {
            ++skipped;
            ++skipped_by[static_cast<std::size_t>(repaired->reason)];
            job.log(msgf("Ignoré {} : {}", "Skipped {}: {}", shown_key(issue.path), repaired->why));
        } else {
            ++fixed;
        }
    }
    for (const std::string& key : owners.thumbnails_left)
        job.log(thumbnail_left_line(key));
    json result = json::object();
    result["fixed"] = fixed;
    result["skipped"] = skipped;
    if (skipped > 0) {
        json by = json::object();
        for (std::size_t i = 0; i < kSkipReasonNames.size(); ++i)
            by[std::string(kSkipReasonNames[i])] = skipped_by[i];
        result["skippedBy"] = std::move(by);
    }
    if (!owners.thumbnails_left.empty())
        result["thumbnailsLeft"] = owners.thumbnails_left.size();
    add_stop_members(result, false, handled, issues.size());
    return result;
}

} // namespace velmora
