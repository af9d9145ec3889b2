/*
 * Turns a command line into a call of one command handler, and the handler's result into the exit
 * status. RunOrviCli answers the general options itself, finds the command in the table that
 * Commands() builds once, sorts the remaining arguments into positionals and flags by that row's
 * rules and hands them over in a Session. The same table feeds the help text and the lists of
 * names and forms, so a new row appears in each of them. A refused command line ends in Usage
 * before a handler runs.
 */
#include "cli/OrviCli.h"

#include "cli/CliSession.h"

#include <QSet>

#include <algorithm>

#ifndef ORVI_VERSION
// Has to be a string literal: --version joins it to its neighbours at compile time, so a bare
// number given by the build would not compile.
#define ORVI_VERSION "0"
#endif

namespace {

using namespace OrviCommands;

int Usage(QTextStream& err, const QString& message, const QString& usage)
{
    err << QStringLiteral("orvi: ") << message << '\n' << QStringLiteral("использование: ") << usage << '\n';
    err.flush();
    return OrviExit::Usage;
}

const std::vector<CommandInfo>& Commands()
{
    // The groups in the order the help lists them.
    static const std::vector<CommandInfo> commands = [] {
        std::vector<CommandInfo> all = CatalogueCommands();
        for (CommandInfo& row : CheckCommands())
            all.push_back(std::move(row));
        return all;
    }();
    return commands;
}

QString HelpText()
{
    // The summaries start in one column; a form too long for it puts its summary below.
    constexpr qsizetype Column = 35;
    QString text = QStringLiteral("Использование: orvi КОМАНДА [ПАРАМЕТРЫ]\n\nКоманды:\n");
    for (const CommandInfo& command : Commands()) {
        for (const auto& [form, summary] : command.help) {
            const QString line = QStringLiteral("  ") + form;
            // Two blanks at least separate form and summary. A form of 31 characters makes a line
            // of 33, and 33 + 2 still fits 35; one of 32 characters sends its summary to the next
            // line.
            text += line.size() + 2 <= Column ? line.leftJustified(Column) + summary + u'\n'
                                              : line + u'\n' + QString(Column, u' ') + summary + u'\n';
        }
    }
    return text +
           QStringLiteral("  --version, --help, КОМАНДА --help\n\n"
                          "Коды завершения: 0 успех, 1 ошибка, 2 неверная командная строка, 3 нет сети,\n"
                          "4 папка данных занята OrviLauncher или другим orvi, 5 файл не прошёл проверку,\n"
                          "6 параметр задан администратором, 130 прервано.\n");
}

} // namespace

QStringList OrviCommandNames()
{
    QStringList names;
    for (const CommandInfo& command : Commands())
        names << command.name;
    return names;
}

QStringList OrviCommandForms()
{
    QStringList forms;
    for (const CommandInfo& command : Commands()) {
        for (const auto& line : command.help)
            forms << line.first;
    }
    return forms;
}

int OrviExitStatus(bool install, const TInstallOutcome& outcome)
{
    using Kind = TInstallOutcome::Kind;
    switch (outcome.kind) {
    case Kind::None:
        return OrviExit::Ok;
    case Kind::Cancelled:
        return OrviExit::Interrupted;
    case Kind::NoNetwork:
        return OrviExit::NoNetwork;
    case Kind::Verification:
        return OrviExit::Verification;
    case Kind::Script:
        // A removal goes on without a script that would not start, and ends well.
        return install ? OrviExit::Failed : OrviExit::Ok;
    case Kind::Storage:
    case Kind::Download:
    case Kind::Registration:
    case Kind::TooLarge:
    case Kind::Refused:
        break;
    }
    // Reached by the kinds that break above, and by a kind added later without a case of its own.
    return OrviExit::Failed;
}

void InterruptOrviCli()
{
    OrviCommands::SetInterrupted(true);
}

int RunOrviCli(const QStringList& arguments, const TCliIo& io)
{
    // Both streams are dereferenced at once, so the caller must set them even for --help.
    QTextStream& out = *io.out;
    QTextStream& err = *io.err;
    const QString general = QStringLiteral("orvi КОМАНДА [ПАРАМЕТРЫ] (orvi --help — список команд)");
    if (arguments.isEmpty())
        return Usage(err, QStringLiteral("не указана команда"), general);
    const QString& first = arguments.first();
    if (first == QLatin1String("--help") || first == QLatin1String("-h")) {
        out << HelpText();
        return OrviExit::Ok;
    }
    if (first == QLatin1String("--version")) {
        out << QStringLiteral("orvi " ORVI_VERSION "\n");
        return OrviExit::Ok;
    }
    const auto command = std::find_if(Commands().begin(), Commands().end(),
                                      [&](const CommandInfo& c) { return c.name == first; });
    if (command == Commands().end())
        return Usage(err, QStringLiteral("неизвестная команда \"") + first + u'"', general);

    QStringList positional;
    QSet<QString> flags;
    // Arguments are judged from left to right: --help wins over a wrong number of positionals,
    // which is checked after the loop, but not over an unknown flag standing before it.
    for (const QString& arg : arguments.mid(1)) {
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            out << QStringLiteral("использование: ") << command->usage << '\n';
            return OrviExit::Ok;
        }
        // No question is ever asked, so yes is the only answer there is.
        if (arg == QLatin1String("-y") || arg == QLatin1String("--yes"))
            continue;
        // A lone "-" counts as a positional. Flags take no value: the word after one is judged on
        // its own.
        if (arg.startsWith(u'-') && arg.size() > 1) {
            if (!command->flags.contains(arg))
                return Usage(err, QStringLiteral("неизвестный параметр \"") + arg + u'"', command->usage);
            flags.insert(arg);
        } else {
            positional << arg;
        }
    }
    // A negative maxPositional means no upper limit.
    if (positional.size() < command->minPositional ||
        (command->maxPositional >= 0 && positional.size() > command->maxPositional))
        return Usage(err, QStringLiteral("неверное число аргументов"), command->usage);

    Session session(io, positional, flags);
    return command->handler(session);
}
