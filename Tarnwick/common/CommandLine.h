#pragma once

// The command line of the desktop programs, read before the application object exists: --help, --version and a
// mistake are answered without a display (the application object would need one, and aborts without it).

#include <QCommandLineParser>
#include <QString>

#include <optional>

namespace tw::app {

struct ProgramDescription {
    /// The program's name as people type it ("Tarnwick").
    QString name;
    /// One line on what it does, under the usage line.
    QString summary;
    /// Whether it answers --version (the programs do; developer tools need not).
    bool hasVersion = true;
    /// Whether it takes arguments besides its options (declared on the parser); otherwise one is a mistake.
    bool takesArguments = false;
};

/// Parses argv with the options already added to `parser`, plus --help, --version (when the program has one) and
/// Qt's own options of the application object (-platform, -style, -reverse, ...), which the application object
/// takes later. Returns the status to end the
/// program with at once: 0 once the help or the version is printed on standard output, 2 once a mistake is named
/// on standard error (the unknown option or the bad value first, then how to get the help); none when the program
/// goes on (the parser then holds the values).
std::optional<int> readCommandLine(QCommandLineParser& parser, int argc, char** argv,
                                   const ProgramDescription& program);

/// "<name> <version> (build <build number>)" for this build.
QString versionLine(const QString& name);

} // namespace tw::app
