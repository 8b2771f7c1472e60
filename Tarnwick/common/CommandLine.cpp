/*
 * Answers the command line before any application object exists. readCommandLine adds its own
 * options to the caller's parser, parses a copy of argv, and then decides in a fixed order: parse
 * mistakes first, then help, version and stray arguments. Mistakes go through refuse, which prints
 * to standard error and yields 2; an empty result means the program goes on. argv itself is left
 * unchanged, so the application object can still take Qt's options from it.
 */
#include "Tarnwick/common/CommandLine.h"

#include <QStringList>

#include <cstdio>

namespace tw::app {

namespace {

// Qt's own options of QGuiApplication and QApplication: passed on untouched, so that `-platform offscreen` or a
// session manager's `-session ID` keep working.
const char* const kQtValueOptions[] = {"platform",        "platformpluginpath", "platformtheme", "plugin",
                                       "qwindowgeometry", "qwindowicon",        "qwindowtitle",  "session",
                                       "display",         "geometry",           "style",         "stylesheet",
                                       "qmljsdebugger"};
// These take no value, so the word after one of them is parsed on its own.
const char* const kQtFlagOptions[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

void print(std::FILE* stream, const QString& text) {
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    std::fflush(stream);
}

int refuse(const ProgramDescription& program, const QString& mistake) {
    print(stderr, QStringLiteral("%1: %2\nTry '%1 --help' for the options.\n").arg(program.name, mistake));
    return 2;
}

} // namespace

QString versionLine(const QString& name) {
    return QStringLiteral("%1 %2 (build %3)")
        .arg(name, QStringLiteral(TARNWICK_VERSION), QStringLiteral(TARNWICK_BUILD));
}

// The parser must already hold the caller's own options, since parsing happens here and an option
// added later would be refused as unknown.
std::optional<int> readCommandLine(QCommandLineParser& parser, int argc, char** argv,
                                   const ProgramDescription& program) {
    // Qt's options are single-dash words ("-platform"); ours are read the same way, "--help" as well as "-help".
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(program.summary);
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Print this help and exit."));
    const QCommandLineOption version(QStringLiteral("version"), QStringLiteral("Print the version and exit."));
    parser.addOption(help);
    // When left out, --version fails in parse() as an unknown option, unless the caller declared
    // it.
    if (program.hasVersion) parser.addOption(version);
    for (const char* name : kQtValueOptions) {
        // The value name makes the parser consume the next word. Without it, "offscreen" in
        // "-platform offscreen" would count as a positional argument and be refused.
        QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    for (const char* name : kQtFlagOptions) {
        QCommandLineOption option(QString::fromLatin1(name), QString());
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }

    // parse() expects the program name as the first element, so argv[0] is kept here and skipped
    // again in the search below.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    // parse() only reports a failure, whereas process() would print its own message and exit the
    // program.
    if (!parser.parse(arguments)) {
        // An unknown option is named as it was typed ("--bogus"), where Qt would say 'bogus'.
        const QStringList unknown = parser.unknownOptionNames();
        if (!unknown.isEmpty()) {
            for (const QString& argument : arguments.mid(1)) {
                QString name = argument;
                while (name.startsWith(u'-'))
                    name.remove(0, 1);
                // The parser reports names without dashes or value: "--bogus=3" is stripped to
                // "bogus=3", cut at "=" to "bogus", and so matches. The message still shows
                // "--bogus=3".
                if (name.section(u'=', 0, 0) == unknown.constFirst())
                    return refuse(program, QStringLiteral("unknown option %1").arg(argument));
            }
        }
        return refuse(program, parser.errorText());
    }
    // Tested after parsing but before the argument check: "--help extra" prints the help and gives
    // 0, while "--help --bogus" has already given 2.
    if (parser.isSet(help)) {
        // Qt names the program "<executable_name>" without an application object: the usage line is ours.
        QString text = parser.helpText();
        // Replaces only the first line, up to the line break; the summary and option list stay as
        // Qt wrote them.
        text.replace(0, text.indexOf(u'\n'), QStringLiteral("usage: %1 [options]").arg(program.name));
        print(stdout, text);
        return 0;
    }
    if (program.hasVersion && parser.isSet(version)) {
        print(stdout, versionLine(program.name) + u'\n');
        return 0;
    }
    if (!program.takesArguments && !parser.positionalArguments().isEmpty()) {
        return refuse(program,
                      QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().constFirst()));
    }
    return std::nullopt;
}

} // namespace tw::app
