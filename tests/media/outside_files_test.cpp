// Every reader of a file of the backup, a source or a download, given something that is not a regular
// file where a file belongs: each answers at once with its failure, never waiting for a writer.
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/lang.h"
#include "core/real_dir.h"
#include "media/archive.h"
#include "media/capture_date.h"
#include "media/fingerprint.h"
#include "media/gps.h"
#include "media/jpeg_rows.h"
#include "media/kinds.h"
#include "media/thumbnails.h"
#include "media/vips_photo.h"
#include "media_fixtures.h"
#include "support/bounded_child.h"
#include "support/test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace velmora::testing;

struct Reader {
    const char* name;
    // Reads the file and answers what it made of it: "refused" and the reason, or what it read.
    std::function<std::string(const fs::path& backup, const fs::path& file)> read;
};

std::string refusal(const Error& error) {
    return "refused: " + error.message;
}

const std::vector<Reader>& readers() {
    static const std::vector<Reader> table = {
        {"open_regular_fd",
         [](const fs::path&, const fs::path& file) {
             auto opened = open_regular_fd(file);
             return opened ? std::string("opened") : refusal(opened.error());
         }},
        {"read_regular_file",
         [](const fs::path&, const fs::path& file) {
             auto bytes = read_regular_file(file, 1 << 20);
             if (bytes)
                 return std::string("read");
             return bytes.error().kind == FileRefusal::Kind::not_regular
                        ? std::string("refused: not regular")
                        : "refused: " + bytes.error().message;
         }},
        {"copy_from",
         [](const fs::path& backup, const fs::path& file) {
             auto out = OutputFile::create(backup / "copy.part");
             if (!out)
                 return refusal(out.error());
             auto copied = out->copy_from(file);
             return copied ? std::string("copied") : refusal(copied.error());
         }},
        {"file_fingerprint",
         [](const fs::path&, const fs::path& file) {
             auto key = file_fingerprint(file);
             return key ? std::string("fingerprinted") : refusal(key.error());
         }},
        {"zip archive",
         [](const fs::path&, const fs::path& file) {
             auto zip = ZipArchive::open(file);
             return zip ? std::string("opened") : refusal(zip.error());
         }},
        {"capture date of a photo",
         [](const fs::path&, const fs::path& file) {
             return capture_date(file) ? std::string("dated") : std::string("no date");
         }},
        {"capture date of a video",
         [](const fs::path&, const fs::path& file) {
             // The method follows the name: the same file seen as a video.
             const fs::path video = file.parent_path() / (file.stem().string() + ".mp4");
             return capture_date(video) ? std::string("dated") : std::string("no date");
         }},
        {"GPS position",
         [](const fs::path&, const fs::path& file) {
             return photo_gps_position(file) ? std::string("placed") : std::string("no position");
         }},
        {"picture size",
         [](const fs::path&, const fs::path& file) {
             return picture_size(file) ? std::string("sized") : std::string("no size");
         }},
        {"thumbnail",
         [](const fs::path& backup, const fs::path& file) {
             const ThumbOutcome outcome = make_thumbnail(backup, file, MediaKind::photo);
             return outcome.result == ThumbResult::failed ? "refused: " + outcome.message
                                                          : std::string("thumbnail made or skipped");
         }},
        {"JPEG read whole",
         [](const fs::path&, const fs::path& file) {
             std::vector<std::uint8_t> bytes;
             return read_jpeg_file(file, 1 << 20, bytes) == JpegFile::unreadable ? std::string("unreadable")
                                                                                 : std::string("read");
         }},
        {"photo for libvips",
         [](const fs::path&, const fs::path& file) {
             return open_vips_photo(file) ? std::string("opened") : std::string("not opened");
         }},
    };
    return table;
}

// What each reader answers for a file that is not a regular one, whatever it is.
std::string expected_answer(const std::string& reader, const fs::path& file) {
    const std::string not_regular = "refused: " + path_text(file) + " is not a regular file";
    if (reader == "open_regular_fd" || reader == "copy_from" || reader == "file_fingerprint" ||
        reader == "zip archive" || reader == "thumbnail")
        return not_regular;
    if (reader == "read_regular_file")
        return "refused: not regular";
    if (reader == "capture date of a photo" || reader == "capture date of a video")
        return "no date";
    if (reader == "GPS position")
        return "no position";
    if (reader == "picture size")
        return "no size";
    if (reader == "JPEG read whole")
        return "unreadable";
    return "not opened";
}

// A FIFO, a folder and a link to a FIFO where a photo (and a video of the same stem) belongs: every
// reader answers its failure at once. A reader that waited would hang on the FIFO: the bounded wait
// fails it and releases it.
TEST(OutsideFiles, EveryReaderRefusesWhatIsNotARegularFileAtOnce) {
    UI_ENGLISH = true;
    init_vips_for_tests();
    TempDir backup;
    const fs::path folder = backup.path() / "2024" / "01";
    fs::create_directories(folder);
    std::vector<fs::path> fifos;
    for (const char* name : {"fifo.jpg", "fifo.mp4", "target.jpg", "target.mp4"}) {
        fifos.push_back(folder / name);
        ASSERT_EQ(::mkfifo(fifos.back().c_str(), 0600), 0);
    }
    fs::create_directory(folder / "folder.jpg");
    fs::create_directory(folder / "folder.mp4");
    fs::create_symlink("target.jpg", folder / "link.jpg");
    fs::create_symlink("target.mp4", folder / "link.mp4");

    for (const char* name : {"fifo.jpg", "folder.jpg", "link.jpg"}) {
        const fs::path file = folder / name;
        for (const Reader& reader : readers()) {
            SCOPED_TRACE(std::string(reader.name) + " of " + name);
            const std::string answer =
                in_bounded_thread([&] { return reader.read(backup.path(), file); }, fifos);
            EXPECT_EQ(answer, expected_answer(reader.name, file));
        }
    }
    // Nothing was made in their stead.
    EXPECT_FALSE(fs::exists(thumbnail_file(backup.path(), folder / "fifo.jpg")));
}

// The same readers still read a regular file, and one reached through a link.
TEST(OutsideFiles, RegularFilesAndLinksToThemAreStillRead) {
    UI_ENGLISH = true;
    init_vips_for_tests();
    TempDir backup;
    const fs::path folder = backup.path() / "2024" / "01";
    fs::create_directories(folder);
    write_jpeg(folder / "a.jpg", 64, 48);
    write_exif(folder / "a.jpg", {{0x9003, "2019:05:15 12:00:00"}});
    spit(folder / "a.mp4", box("ftyp", "isom") + box("moov", mvhd(0, kEpochShift + 1'600'000'000)));
    fs::create_symlink("a.jpg", folder / "link.jpg");
    fs::create_symlink("a.mp4", folder / "link.mp4");
    for (const char* name : {"a.jpg", "link.jpg"}) {
        const fs::path file = folder / name;
        SCOPED_TRACE(name);
        EXPECT_TRUE(open_regular_fd(file));
        EXPECT_TRUE(file_fingerprint(file));
        EXPECT_TRUE(capture_date(file));
        EXPECT_TRUE(capture_date(file.parent_path() / (file.stem().string() + ".mp4")));
        const auto size = picture_size(file);
        ASSERT_TRUE(size);
        EXPECT_EQ(size->width, 64u);
        std::vector<std::uint8_t> bytes;
        EXPECT_EQ(read_jpeg_file(file, 1 << 20, bytes), JpegFile::read);
        EXPECT_EQ(bytes.size(), fs::file_size(folder / "a.jpg"));
        const auto photo = open_vips_photo(file);
        ASSERT_TRUE(photo);
        EXPECT_EQ(photo->image.width(), 64);
    }
}

} // namespace
} // namespace velmora
