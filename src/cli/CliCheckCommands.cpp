/*
 * Checks and reports what is on this machine: damaged files found while the data folder opens, the
 * install log, and the settings, which it can also change. Each handler gets a Session and has to
 * open it before using the catalogue or settings; opening it for writing also takes the data
 * folder's lock. Results go to the session's output stream, refusals go through its fail, and the
 * handler's return value is an OrviExit code. CheckCommands binds the handlers to their flags and
 * argument counts, so a change to what a handler accepts belongs in its row as well.
 */
#include "cli/CliSession.h"
#include "core/SettingsKeys.h"
#include "core/SettingsPolicy.h"
#include "core/SettingsSchema.h"
#include "core/TextUtils.h"
#include "installer/InstallLog.h"
#include "net/CatalogueSignature.h"
#include "platform/DataPath.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <system_error>

// The checks: the installed files, the install log, the settings.
namespace OrviCommands {

namespace {

// The files are checked inside s.open, which fills the report; the handler only filters it, prints
// it and derives the exit code. Without --repair a listed problem gives Failed. With it the result
// is Ok unless the opening, the name check or the save fails.
int CmdVerify(Session& s)
{
    const bool repair = s.flag("--repair");
    TIntegrityReport report;
    // Has to be set before s.open, because the report carries this request into the opening of the
    // data folder.
    report.deleteDamaged = repair;
    if (int code = s.open(repair, &report))
        return code;
    const QString only = s.args.value(0);
    // A name passes if either the catalogue or a reported problem knows it, so an application that
    // appears only in the report can still be asked about.
    if (!only.isEmpty() && !s.catalogue.getApp(only) &&
        std::none_of(report.problems.begin(), report.problems.end(),
                     [&](const auto& p) { return p.app == only; }))
        return s.fail(OrviExit::Failed,
                      QStringLiteral("Приложение \"") + only + QStringLiteral("\" не найдено."));
    QJsonArray problems;
    for (const TIntegrityReport::Problem& p : report.problems) {
        if (!only.isEmpty() && p.app != only)
            continue;
        // Filled without --json too: whether the array is empty decides the closing line and the
        // exit code below.
        problems.append(QJsonObject{{"app", p.app},
                                    {"version", p.version},
                                    {"path", p.path},
                                    {"state", p.missing ? "missing" : "mismatch"}});
        if (!s.flag("--json"))
            s.out << (p.missing ? QStringLiteral("отсутствует: ") : QStringLiteral("не совпадает: "))
                  << p.path << '\n';
    }
    if (s.flag("--json"))
        s.out << QString::fromUtf8(QJsonDocument(QJsonObject{{"problems", problems}, {"repaired", repair}})
                                       .toJson(QJsonDocument::Indented));
    else if (problems.isEmpty())
        s.out << QStringLiteral("Все файлы в порядке.\n");
    s.out.flush();
    // A repair drops every damaged entry, whichever application asked.
    if (repair && !report.problems.empty())
        return s.save() ? OrviExit::Ok : OrviExit::Failed;
    // The array holds only the problems that passed the filter. If B alone has two damaged files,
    // "verify A" ends with Ok here, while "verify" without a name ends with Failed.
    return problems.isEmpty() || repair ? OrviExit::Ok : OrviExit::Failed;
}

// Opens as a reader, so it takes no lock. Without an argument each block is printed, in the order
// the log reader returned them. Finding nothing is still Ok; an unreadable log is Failed.
int CmdHistory(Session& s)
{
    if (int code = s.open(false))
        return code;
    QString error;
    const std::vector<TInstallLogBlock> log = ReadInstallLogBlocks(GetDataPath(false), &error);
    if (!error.isEmpty())
        return s.fail(OrviExit::Failed, error);
    // Blocks name the application by its display name.
    QString name = s.args.value(0);
    // A text the catalogue does not know stays as typed and is compared with the block names
    // directly. The display name of an application no longer in the catalogue therefore still
    // finds its records.
    if (TOrviApp* app = name.isEmpty() ? nullptr : s.catalogue.getApp(name))
        name = app->getDisplayName();
    int blocks = 0;
    for (const TInstallLogBlock& block : log) {
        if (!name.isEmpty() && block.application != name)
            continue;
        // Only headed blocks count as records; the lines of other blocks are printed all the same.
        blocks += block.headed ? 1 : 0;
        for (const QString& line : block.lines)
            s.out << WithoutControls(line) << '\n';
    }
    // Silence would read as "nothing happened" rather than "nothing found".
    if (blocks == 0)
        s.out << (name.isEmpty() ? QStringLiteral("Журнал установок пуст.\n")
                                 : QStringLiteral("Записей об установке или удалении \"") +
                                       WithoutControls(name) + QStringLiteral("\" в журнале нет.\n"));
    s.out.flush();
    return OrviExit::Ok;
}

// The number of arguments picks the mode: none lists the keys, one prints a value, two store a
// value. When storing, the key, the policy and the value are checked before the folder is opened,
// so a refused line never takes the lock.
int CmdSettings(Session& s)
{
    using namespace SettingsSchema;
    // Null means either no argument or an unknown name; the tests below tell the two apart by
    // s.args.
    const TKey* const key = s.args.isEmpty() ? nullptr : FindKey(s.args[0]);
    if (s.args.size() < 2) {
        if (int code = s.open(false))
            return code;
        if (!s.args.isEmpty() && !key)
            return s.fail(OrviExit::Usage, QStringLiteral("неизвестный ключ \"") + s.args[0] + u'"');
        // A single key prints its bare value; the id and administrator marks appear only in the
        // full list.
        if (key) {
            s.out << ValueText(*s.settings, *key) << '\n';
        } else {
            // A TAB before the mark: values may hold blanks, never a TAB.
            for (const TKey& k : Keys()) {
                s.out << k.name << u'=' << ValueText(*s.settings, k);
                // Refusals name a key by its id: each key's id beside it.
                if (k.name == SettingsKeys::UpdatesSigningKeys) {
                    const QStringList ids = CatalogueSignature::KeyIds(
                        CatalogueSignature::ParsePublicKeys(s.settings->GetStrParameter(k.name, QString())));
                    if (!ids.isEmpty())
                        s.out << QStringLiteral("\t[id: ") << ids.join(u' ') << u']';
                }
                if (s.settings->IsLocked(k.name))
                    s.out << QStringLiteral("\t[задано администратором]");
                s.out << '\n';
            }
        }
        s.out.flush();
        return OrviExit::Ok;
    }
    if (!key)
        return s.fail(OrviExit::Usage, QStringLiteral("неизвестный ключ \"") + s.args[0] + u'"');
    // Tested before the value is parsed, so a locked key answers Locked even when the value is
    // malformed too.
    if (const QString policy = SettingsPolicy::LockingFile(key->name); !policy.isEmpty())
        return s.fail(OrviExit::Locked, key->name + QStringLiteral(": значение задано администратором (") +
                                            policy + QStringLiteral(") и не может быть изменено"));
    QVariant value;
    if (!ParseValue(*key, s.args[1], &value))
        return s.fail(OrviExit::Usage, Refusal(*key, s.args[1]));
    using namespace SettingsKeys;
    // The launcher does not start in this folder: a relative file name would not lead there.
    if (key->name == UpdatesServerCaFile && !s.args[1].isEmpty())
        value = QFileInfo(s.args[1]).absoluteFilePath();
    if (int code = s.open(true))
        return code;
    TKelSettings& settings = *s.settings;
    // The new value goes into the settings object first, so the check below sees it together with
    // the others; a refusal returns before WriteParametersList is called. The check depends on the
    // proxy being on, not on which key changed: an address set while it is off is checked once the
    // proxy is turned on.
    StoreValue(settings, *key, value);
    // The connection dialog's rule, on the values as they would be stored.
    if (settings.GetBoolParameter(UseProxyServer, false)) {
        const TProxyCheck check =
            CheckProxySettings(settings.GetStrParameter(ProxyServerAddress, QString()),
                               QString::number(settings.GetIntParameter(ProxyServerPort, 0)), nullptr);
        if (check != TProxyCheck::Ok)
            return s.fail(OrviExit::Failed, ProxyCheckMessage(check));
    }
    try {
        settings.WriteParametersList();
    } catch (const std::system_error& e) {
        return s.fail(OrviExit::Failed, QString::fromLocal8Bit(e.what()));
    }
    return OrviExit::Ok;
}

} // namespace

// Rows are filled by position, so their values must follow the field order of CommandInfo. The two
// numbers are the least and the greatest count of positional arguments, and the flag names must be
// spelled as in the handler's s.flag calls.
std::vector<CommandInfo> CheckCommands()
{
    return {
        {"verify",
         "orvi verify [ПРИЛ] [--repair] [--json]",
         {{"verify [ПРИЛ] [--repair] [--json]", "проверить файлы установленных версий"}},
         {"--repair", "--json"},
         0,
         1,
         CmdVerify},
        {"history",
         "orvi history [ПРИЛ]",
         {{"history [ПРИЛ]", "журнал установок и удалений, последние внизу"}},
         {},
         0,
         1,
         CmdHistory},
        {"settings",
         "orvi settings [КЛЮЧ [ЗНАЧЕНИЕ]]",
         {{"settings [КЛЮЧ [ЗНАЧЕНИЕ]]", "показать или изменить параметр global.cfg"}},
         {},
         0,
         2,
         CmdSettings},
    };
}

} // namespace OrviCommands
