#pragma once

// A locale that writes decimal numbers with a comma, made the process's C and C++ locale while the object
// lives, for tests that prove numbers are read and written the same whatever the user's locale.
//
// A program that uses it should also define __lsan_default_suppressions with "leak:__argz_add_sep" and
// "leak:__argz_create_sep": glibc keeps the search path of a locale loaded through LOCPATH for the life of
// the process, and the leak checker of sanitizer builds would count it as the test's.

#include "tests/support/TempDir.h"

#include <stdlib.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <optional>
#include <stdexcept>
#include <string>

namespace tw::test {

/// A locale that writes decimal numbers with a comma: one that is installed, or one compiled for the test
/// into a temporary directory with localedef.
class CommaLocale {
public:
    CommaLocale() {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "nl_NL.UTF-8", "de_DE"}) {
            if (tryLocale(name)) return;
        }
        const auto& dir = m_dir.emplace("tw-locale").path();
        std::string command = "localedef -i de_DE -f UTF-8 '" + (dir / "de_DE.utf8").string() + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) return;
        ::setenv("LOCPATH", dir.c_str(), 1);
        if (!tryLocale("de_DE.UTF-8")) ::unsetenv("LOCPATH");
    }
    ~CommaLocale() {
        std::setlocale(LC_ALL, "C");
        std::locale::global(std::locale::classic());
        if (m_dir) ::unsetenv("LOCPATH");
    }
    const std::string& name() const { return m_name; }

private:
    bool tryLocale(const char* name) {
        if (!std::setlocale(LC_ALL, name)) return false;
        // Both C's and C++'s global locales: formatters may ask either.
        try {
            std::locale::global(std::locale(name));
        } catch (const std::runtime_error&) {
            std::setlocale(LC_ALL, "C");
            return false;
        }
        char probe[16];
        std::snprintf(probe, sizeof probe, "%.1f", 1.5);
        if (std::string(probe) != "1,5") {
            std::setlocale(LC_ALL, "C");
            std::locale::global(std::locale::classic());
            return false;
        }
        m_name = name;
        return true;
    }

    std::optional<TempDir> m_dir;
    std::string m_name;
};

} // namespace tw::test
