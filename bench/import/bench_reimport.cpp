// A Takeout import of photos that are all in the backup already, in one month folder of many files:
// the contents at the archive's own names, or renamed in their month (the export imported after the
// same photos came in by sync or from a phone folder). Nothing is copied and no thumbnail is made:
// what is timed is the work of each item met again (its fingerprint, the look at its names).
//
//   bench_reimport make DIR COUNT MONTH_FILES own|renamed
//       DIR/t.zip: COUNT small photos of May 2019 (IMG_NNNNN.jpg) with their sidecars.
//       DIR/backup/2019/05: MONTH_FILES files, COUNT of them the archive's contents (under the
//       archive's names for `own`, as PXL_... for `renamed`), the rest other photos; each with a
//       thumbnail, each content in the fingerprint index (DIR/data).
//   bench_reimport run DIR THREADS
//       one import of DIR/t.zip into DIR/backup with THREADS copy workers; fails unless every photo
//       was found backed up already. The backup is left as it was, so runs can follow each other.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <vips/vips8>
#include <zip.h>

#include "media/fingerprint.h"
#include "media/thumbnails.h"
#include "takeout/importer.h"

#include "support/photos.h"

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMay2019 = 1557000000; // 2019-05-04 UTC

bool write_file(const fs::path& path, const std::string& bytes) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    return static_cast<bool>(out.flush());
}

int make(const fs::path& dir, std::size_t count, std::size_t month_files, bool renamed) {
    if (month_files < count) {
        fmt::print(stderr, "the month must hold at least the {} photos\n", count);
        return 1;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    const std::string base = velmora::bench::jpeg_bytes(
        vips::VImage::gaussnoise(64, 48, vips::VImage::option()->set("sigma", 40.0)).cast(VIPS_FORMAT_UCHAR),
        85);
    const fs::path backup = dir / "backup";
    const fs::path month = backup / "2019" / "05";
    std::string index;
    std::vector<std::string> contents;
    contents.reserve(count * 2);
    int code = 0;
    zip_t* za = zip_open((dir / "t.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!za)
        return 1;
    for (std::size_t i = 0; i < month_files; ++i) {
        const std::string bytes = velmora::bench::numbered(base, i);
        const std::string name = fmt::format("IMG_{:05}.jpg", i);
        const fs::path file =
            month / (i < count && !renamed ? name : fmt::format("PXL_20190504_{:09}.jpg", i));
        if (!write_file(file, bytes) || !write_file(velmora::thumbnail_file(backup, file), "thumbnail"))
            return 1;
        const auto fingerprint = velmora::file_fingerprint(file);
        if (!fingerprint)
            return 1;
        index += *fingerprint + "\n";
        if (i >= count)
            continue;
        contents.push_back(bytes);
        contents.push_back(fmt::format(R"({{"title":"{}","photoTakenTime":{{"timestamp":"{}"}}}})", name,
                                       kMay2019 + static_cast<std::int64_t>(i)));
        const std::string entry = "Takeout/Google Photos/Photos from 2019/" + name;
        const std::string& jpeg = contents[contents.size() - 2];
        const std::string& json = contents.back();
        zip_file_add(za, entry.c_str(), zip_source_buffer(za, jpeg.data(), jpeg.size(), 0), ZIP_FL_ENC_UTF_8);
        zip_file_add(za, (entry + ".json").c_str(), zip_source_buffer(za, json.data(), json.size(), 0),
                     ZIP_FL_ENC_UTF_8);
    }
    if (zip_close(za) != 0 || !write_file(dir / "data" / velmora::fingerprint_index_path().filename(), index))
        return 1;
    fmt::print("{} photos in the archive, {} files in the month, {}\n", count, month_files,
               renamed ? "renamed" : "at their own names");
    return 0;
}

int run(const fs::path& given, std::uint64_t threads) {
    const fs::path dir = fs::absolute(given);
    ::setenv("VELMORA_DATA_DIR", (dir / "data").c_str(), 1);
    velmora::ImportRequest request;
    request.sources = {(dir / "t.zip").string()};
    request.downloadDir = (dir / "backup").string();
    request.includeEdited = true;
    request.threads = threads;
    velmora::ImportJob job;
    const auto done = velmora::run_import_job(request, job);
    if (!done || job.failed.load() != 0 || job.copied.load() != 0 || done->stats.total == 0 ||
        done->stats.duplicate + done->stats.alreadyPresent != done->stats.total) {
        fmt::print(stderr, "not a re-import: copied {}, failed {} {}\n", job.copied.load(), job.failed.load(),
                   done ? std::string() : done.error().message);
        return 1;
    }
    fmt::print("{} photos met again\n", done->stats.total);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (VIPS_INIT(argv[0]) != 0)
        return 1;
    if (mode == "make" && argc > 5 && (std::string(argv[5]) == "own" || std::string(argv[5]) == "renamed"))
        return make(argv[2], std::strtoul(argv[3], nullptr, 10), std::strtoul(argv[4], nullptr, 10),
                    std::string(argv[5]) == "renamed");
    if (mode == "run" && argc > 3)
        return run(argv[2], std::strtoull(argv[3], nullptr, 10));
    fmt::print(stderr, "bench_reimport make DIR COUNT MONTH_FILES own|renamed | run DIR THREADS\n");
    return 2;
}
