/*
 * Tests creating, detecting and removing the autostart desktop entry in the user's config folder.
 * Each test points XDG_CONFIG_HOME at a fresh temporary folder through ScopedEnv, so the entry's
 * path is known and the real settings are left alone. Entries are read back through GLib's
 * key-file and shell parsers, the way a launcher reads them.
 */
#include "platform/linux/autostart.h"

#include <glib.h>
#include <gtest/gtest.h>

#include "support/fifo_guard.h"
#include "support/test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// What a desktop's launcher reads back from the Exec line.
std::vector<std::string> exec_argv(const std::string& entry_text) {
    // GLib parses the text as a desktop entry, so a syntax error in the generated text fails here
    // rather than at login.
    GKeyFile* file = g_key_file_new();
    EXPECT_TRUE(
        g_key_file_load_from_data(file, entry_text.c_str(), entry_text.size(), G_KEY_FILE_NONE, nullptr));
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    gint argc = 0;
    gchar** argv = nullptr;
    // Exec is split by shell quoting rules, so the check below confirms that quotes, '$',
    // backticks and backslashes in the program path survive as one argument.
    EXPECT_TRUE(g_shell_parse_argv(exec, &argc, &argv, nullptr)) << exec;
    std::vector<std::string> out(argv, argv + argc);
    g_strfreev(argv);
    g_free(exec);
    g_key_file_free(file);
    return out;
}

TEST(Autostart, ExecQuotesThePath) {
    for (const std::string program :
         {"/opt/velmora/velmora", "/home/u/My Apps/velmora", "/home/u/a\"b$c`d\\e/velmora"}) {
        auto text = autostart_entry_text(program);
        ASSERT_TRUE(text) << text.error().message;
        EXPECT_EQ(exec_argv(*text), (std::vector<std::string>{program, "--startup"})) << *text;
    }
    // The '%' is doubled because Exec treats '%' as the start of a field code.
    EXPECT_EQ(desktop_exec_argument("/a%b").value(), "\"/a%%b\"");
    // A newline cannot stay inside a single key-file value, so such a path is refused instead of
    // written.
    EXPECT_FALSE(autostart_entry_text("/a\nb"));
}

TEST(Autostart, EnableDisableInTheUsersConfigFolder) {
    testing::TempDir root;
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", (root / "config").string());
    const fs::path entry = root / "config" / "autostart" / "Velmora2.desktop";
    EXPECT_EQ(autostart_entry_path().value(), entry);
    EXPECT_FALSE(autostart_enabled().value());

    ASSERT_TRUE(autostart_enable("/opt/velmora/velmora"));
    // Enabling again rewrites the same entry, and the folder count below proves that no second
    // file appears.
    ASSERT_TRUE(autostart_enable("/opt/velmora/velmora"));
    EXPECT_TRUE(autostart_enabled().value());
    EXPECT_EQ(exec_argv(testing::slurp(entry)),
              (std::vector<std::string>{"/opt/velmora/velmora", "--startup"}));
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "config" / "autostart"), fs::directory_iterator()),
              1);

    ASSERT_TRUE(autostart_disable());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(autostart_enabled().value());
    // Disabling succeeds even when no entry is present.
    EXPECT_TRUE(autostart_disable()); // already gone
}

TEST(Autostart, AnEntrySwitchedOffByTheUserCountsAsOff) {
    testing::TempDir root;
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", (root / "config").string());
    const fs::path entry = root / "config" / "autostart" / "Velmora2.desktop";
    ASSERT_TRUE(autostart_enable("/opt/velmora/velmora"));
    const std::string text = testing::slurp(entry);
    // Hidden=true or the GNOME key set to false both make the entry read as off. A file with no
    // group is an error, not off.
    testing::spit(entry, text + "Hidden=true\n");
    EXPECT_FALSE(autostart_enabled().value());
    std::string off = text;
    // The replaced span is 30 characters, the exact length of the enabled=true text.
    off.replace(off.find("X-GNOME-Autostart-enabled=true"), 30, "X-GNOME-Autostart-enabled=false");
    testing::spit(entry, off);
    EXPECT_FALSE(autostart_enabled().value());
    testing::spit(entry, "garbage without a group");
    EXPECT_FALSE(autostart_enabled());
}

// The entry is read without waiting: a FIFO or a folder in its place is an error at once.
TEST(Autostart, AnEntryThatIsNotARegularFileIsAnErrorWithoutWaiting) {
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "FIFO" : "folder");
        testing::TempDir root;
        testing::ScopedEnv xdg("XDG_CONFIG_HOME", (root / "config").string());
        const fs::path entry = root / "config" / "autostart" / "Velmora2.desktop";
        if (fifo)
            testing::make_fifo(entry);
        else
            fs::create_directories(entry);
        testing::run_unblocked({entry}, [] {
            const auto enabled = autostart_enabled();
            ASSERT_FALSE(enabled);
            // Either the English or the French wording is accepted.
            EXPECT_TRUE(enabled.error().message.ends_with(" is not a regular file") ||
                        enabled.error().message.ends_with(" n'est pas un fichier ordinaire"))
                << enabled.error().message;
        });
    }
}

TEST(Autostart, AFolderThatCannotBeWrittenIsAnError) {
    testing::TempDir root;
    // A regular file sits where the config folder should be, so creating the autostart folder
    // under it fails and enable must report a non-empty error.
    testing::spit(root / "config", "a file where the folder should be");
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", (root / "config").string());
    auto enabled = autostart_enable("/opt/velmora/velmora");
    ASSERT_FALSE(enabled);
    EXPECT_FALSE(enabled.error().message.empty());
}

} // namespace
} // namespace velmora
