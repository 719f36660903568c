// The process's C locale set to one whose decimal separator is a comma (fr_FR.UTF-8), as GTK sets
// the user's locale at start-up. When the system has not generated it, it is made with localedef in
// a temporary folder (LOCPATH). The C locale is restored at scope end.
#pragma once

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/test_support.h"

namespace velmora::testing {

class CommaLocale {
  public:
    CommaLocale() {
        if (std::setlocale(LC_ALL, "fr_FR.UTF-8") == nullptr) {
            const std::string command =
                "localedef -i fr_FR -f UTF-8 '" + (m_dir / "fr_FR.UTF-8").string() + "' >/dev/null 2>&1";
            (void)std::system(command.c_str());
            m_locpath.emplace("LOCPATH", m_dir.path().string());
            std::setlocale(LC_ALL, "fr_FR.UTF-8");
        }
    }
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;
    ~CommaLocale() { std::setlocale(LC_ALL, "C"); }

    // Whether printf now writes 1.5 as "1,5".
    static bool active() {
        char text[16];
        std::snprintf(text, sizeof text, "%.1f", 1.5);
        return std::string(text) == "1,5";
    }

  private:
    TempDir m_dir;
    std::optional<ScopedEnv> m_locpath;
};

} // namespace velmora::testing
