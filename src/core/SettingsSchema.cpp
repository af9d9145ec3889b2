/*
 * Keeps one table of setting keys and applies it wherever a value is typed, stored or read back.
 * ParseValue is the gate: it tests the type, then the range, then the key's own check, and
 * Accepts, RefusalReason and the readers IntValue, FlagValue and TextValue all go through it.
 * OpenGlobalSettings lays the policy and reads the user's file; FillDefaults adds only what is
 * still missing, so it belongs after that. TNetworkSettings::Of turns loaded settings into a plain
 * snapshot, with the proxy either absent, usable or marked as an error.
 */
#include "core/SettingsSchema.h"

#include "core/DebugUnit.h"
#include "core/KelSettings.h"
#include "core/SettingsKeys.h"
#include "core/SettingsPolicy.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

namespace SettingsSchema {

namespace {

constexpr qsizetype PublicKeySize = 32;
// 32 bytes make 11 groups of three, the last one a byte short, so base64 writes 11 * 4 = 44
// characters, the final one "=".
constexpr qsizetype PublicKeyTextSize = 44;

// Goes by the error text, because ParsePublicKeys still returns the good keys when another word is
// bad. Blank text has no words to fail and is taken.
bool AreSigningKeys(const QString& text)
{
    QString error;
    ParsePublicKeys(text, &error);
    return error.isEmpty();
}

// An https:// or file:// address ending in "/": the launcher appends the request's path to it.
QString AddressRefusal(const QString& input)
{
    const QString text = input.trimmed();
    const bool https = text.startsWith(QLatin1String("https://"));
    if (!https && !text.startsWith(QLatin1String("file://")))
        return QStringLiteral("ожидается адрес, начинающийся с https:// или file:// и оканчивающийся на /, "
                              "например https://сервер/bin/");
    // Strict mode matters: QUrl's default tolerant mode would repair some mistakes in the address
    // instead of reporting them.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return QStringLiteral("адрес не читается: ") + url.errorString();
    if (https && url.host().isEmpty())
        return QStringLiteral("в адресе нет имени сервера");
    // file://host/ would be a share of another machine, which a local folder address is not.
    const bool local = url.host().isEmpty() || url.host() == QLatin1String("localhost");
    if (!https && (!local || !url.path().startsWith(u'/')))
        return QStringLiteral(
            "адрес file:// должен называть папку полным путём, например file:///srv/orvi/bin/");
    if (url.hasQuery() || url.hasFragment())
        return QStringLiteral("адрес не может содержать ? или #");
    if (!text.endsWith(u'/'))
        return QStringLiteral("адрес должен оканчиваться на /, например ") + text + u'/';
    return QString();
}

// Empty (no extra CA file), or a regular file that can be read.
// Each address as the main one's rule has it; none at all is fine.
QString MirrorsRefusal(const QString& text)
{
    const QStringList addresses = text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    for (const QString& address : addresses) {
        // The first refused address ends the check and is put before the reason, so the user sees
        // which entry of the list is meant.
        if (const QString why = AddressRefusal(address); !why.isEmpty())
            return address + QStringLiteral(": ") + why;
    }
    return QString();
}

// Looks at the disk on each call, so a path taken once can be refused later. TextValue runs this
// check at every read and then gives the key's default, while TNetworkSettings::Of takes the
// stored path as it is.
QString CaFileRefusal(const QString& text)
{
    if (text.isEmpty())
        return QString();
    const QFileInfo info(text);
    if (!info.exists())
        return QStringLiteral("файл не найден: ") + text;
    if (!info.isFile())
        return QStringLiteral("это не обычный файл: ") + text;
    // Opening the file is the real test of the access rights, and errorString() then holds the
    // system's reason. The file closes when `file` goes out of scope.
    QFile file(text);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("файл не читается: ") + text + QStringLiteral(" (") + file.errorString() + u')';
    return QString();
}

} // namespace

// Built once, on the first call, and constant from then on; FindKey hands out pointers into it. In
// the default column {} is an invalid QVariant, meaning no default, whereas QString() is a valid
// empty text that FillDefaults does store. The two must not be swapped: TNetworkSettings::Of asks
// whether the proxy address exists.
const QList<TKey>& Keys()
{
    using namespace SettingsKeys;
    const QString flag = QStringLiteral("ожидается true или false");
    const QString number = QStringLiteral("ожидается целое число");
    // Keys without a default are left out of the file until someone sets them.
    static const QList<TKey> keys = {
        {UpdatesServerAddress, TType::Text, DefaultUpdatesServerAddress, {}, nullptr, AddressRefusal},
        {RemindUpdates, TType::Flag, true, flag},
        {UseProxyServer, TType::Flag, false, flag},
        {ProxyServerAddress, TType::Text, QString(), {}},
        {ProxyServerPort, TType::Number, 0, number},
        {GlobalDebugSaveApiLog, TType::Flag, {}, flag},
        {UpdatesServerCaFile, TType::Text, {}, {}, nullptr, CaFileRefusal},
        {GlobalFullIntegrityCheck, TType::Flag, false, flag},
        {UpdatesSigningKeys,
         TType::Text,
         {},
         QStringLiteral("ожидаются открытые ключи ed25519 (base64) через пробел"),
         AreSigningKeys},
        // 0: as many as the server's protocol takes well; a number bounds them.
        {.name = UpdatesParallelDownloads,
         .type = TType::Number,
         .defaultValue = 0,
         .minimum = 0,
         .maximum = 64},
        {.name = UpdatesDelta,
         .type = TType::Number,
         .defaultValue = 1,
         .expected = QStringLiteral("ожидается 0 или 1"),
         .minimum = 0,
         .maximum = 1},
        {.name = UpdatesShareFiles,
         .type = TType::Number,
         .defaultValue = 1,
         .expected = QStringLiteral("ожидается 0 или 1"),
         .minimum = 0,
         .maximum = 1},
        {UpdatesMirrors, TType::Text, QString(), {}, nullptr, MirrorsRefusal},
    };
    return keys;
}

// Only the argument is upper-cased, so a name in the table must itself be in upper case or it is
// never found. The pointer stays valid as long as the table, that is, until the program ends.
const TKey* FindKey(const QString& name)
{
    const QString upper = name.toUpper();
    for (const TKey& key : Keys()) {
        if (key.name == upper)
            return &key;
    }
    return nullptr;
}

// `value` may be null when only the verdict is wanted. It is written after the last check, so a
// refused text leaves the caller's variable as it was.
bool ParseValue(const TKey& key, const QString& text, QVariant* value)
{
    QVariant parsed;
    switch (key.type) {
    case TType::Flag:
        // The match is exact: "TRUE", "1" or " true" is refused.
        if (text != QLatin1String("true") && text != QLatin1String("false"))
            return false;
        parsed = text == QLatin1String("true");
        break;
    case TType::Number: {
        bool ok = false;
        const int n = text.toInt(&ok, 10);
        // `ok` is false for text such as "12a" and for numbers beyond int. With limits 0 and 64,
        // 64 passes while 65 and -1 fail. ProxyServerPort has both limits at 0, so 70000 passes
        // here and is caught only in TNetworkSettings::Of.
        if (!ok || ((key.minimum != 0 || key.maximum != 0) && (n < key.minimum || n > key.maximum)))
            return false;
        parsed = n;
        break;
    }
    case TType::Text:
        parsed = text;
        break;
    }
    // The key's own checks get the text as typed, not the parsed value.
    if (key.accepts && !key.accepts(text))
        return false;
    if (key.refusal && !key.refusal(text).isEmpty())
        return false;
    if (value)
        *value = parsed;
    return true;
}

bool Accepts(const QString& name, const QString& text)
{
    const TKey* key = FindKey(name);
    return key && ParseValue(*key, text, nullptr);
}

// Picks the most exact reason there is: the key's own refusal text, else the range, else
// `expected`. "65" for UpdatesParallelDownloads names the range 0 to 64, while "2" for
// UpdatesDelta gives that key's `expected` text. A new key that can refuse a value needs one of
// the three, or the empty result reads as acceptance.
QString RefusalReason(const TKey& key, const QString& text)
{
    if (ParseValue(key, text, nullptr))
        return QString();
    QString reason = key.refusal ? key.refusal(text) : QString();
    if (!reason.isEmpty())
        return reason;
    if (key.expected.isEmpty() && (key.minimum != 0 || key.maximum != 0))
        return QStringLiteral("ожидается целое число от %1 до %2").arg(key.minimum).arg(key.maximum);
    return key.expected;
}

QString Refusal(const TKey& key, const QString& text)
{
    const QString reason = RefusalReason(key, text);
    return reason.isEmpty() ? QString() : key.name + QStringLiteral(": ") + reason;
}

// Returns what the setter returns. The switch has no default label, so a compiler can warn when a
// new TType is not handled.
bool StoreValue(TKelSettings& settings, const TKey& key, const QVariant& value)
{
    switch (key.type) {
    case TType::Flag:
        return settings.SetBoolParameter(key.name, value.toBool());
    case TType::Number:
        return settings.SetIntParameter(key.name, value.toInt());
    case TType::Text:
        break;
    }
    return settings.SetStrParameter(key.name, value.toString());
}

// A missing key does not show its default here: without FillDefaults, an absent UpdatesDelta gives
// "0" although its default is 1. IntValue would give 1.
QString ValueText(const TKelSettings& settings, const TKey& key)
{
    switch (key.type) {
    case TType::Flag:
        return settings.GetBoolParameter(key.name, false) ? QStringLiteral("true") : QStringLiteral("false");
    case TType::Number:
        return QString::number(settings.GetIntParameter(key.name, 0));
    case TType::Text:
        break;
    }
    return settings.GetStrParameter(key.name, QString());
}

namespace {

// The key's default as a value of `T`; T() for a key without one, or for an unknown name.
template <typename T> T DefaultOf(const TKey* key)
{
    return key && key->defaultValue.isValid() ? key->defaultValue.value<T>() : T();
}

// The stored value when it reads back as a value the key takes, else the fallback.
template <typename T> T Checked(const TKey* key, const T& stored, const QString& text, const T& fallback)
{
    // Putting the stored value back into text lets one set of rules serve typed and stored values.
    // A stored 7 for UpdatesDelta becomes "7", is refused, and the reader gets 1.
    return key && ParseValue(*key, text, nullptr) ? stored : fallback;
}

} // namespace

// A name outside the table gives 0 even when the settings hold a number under it, because Checked
// needs a key.
int IntValue(const TKelSettings& settings, const QString& name)
{
    const TKey* key = FindKey(name);
    const int fallback = DefaultOf<int>(key);
    const int stored = settings.GetIntParameter(name, fallback);
    return Checked(key, stored, QString::number(stored), fallback);
}

bool FlagValue(const TKelSettings& settings, const QString& name)
{
    const TKey* key = FindKey(name);
    const bool fallback = DefaultOf<bool>(key);
    const bool stored = settings.GetBoolParameter(name, fallback);
    // Both texts pass for a flag key, so Checked changes the result only when the name is unknown.
    return Checked(key, stored, stored ? QStringLiteral("true") : QStringLiteral("false"), fallback);
}

QString TextValue(const TKelSettings& settings, const QString& name)
{
    const TKey* key = FindKey(name);
    const QString fallback = DefaultOf<QString>(key);
    const QString stored = settings.GetStrParameter(name, fallback);
    return Checked(key, stored, stored, fallback);
}

int IntDefault(const QString& name)
{
    return DefaultOf<int>(FindKey(name));
}

bool OpenGlobalSettings(TKelSettings& settings, const QString& dataPath, QStringList* policyProblems)
{
    // The name is appended directly, so `dataPath` must already end with a separator.
    settings.SetFileName(dataPath + QStringLiteral("global.cfg"));
    SettingsPolicy::Apply(settings, policyProblems);
    const QFileInfo file(settings.FileName());
    // This test only adds the message; the read below is still made and decides the result. A
    // missing file is not reported, nor is one of exactly MaxFileSize bytes.
    if (policyProblems && file.isFile() && file.size() > TKelSettings::MaxFileSize)
        *policyProblems << QStringLiteral("настройки ") + settings.FileName() +
                               QStringLiteral(": файл не прочитан (") + TKelSettings::FileSizeProblem() +
                               QStringLiteral("), он не учитывается.");
    return settings.ReadParametersList();
}

// Call it after the settings are loaded: the switch that allows tracing is itself one of them.
void TracePolicyProblems(const TKelSettings& settings, const QStringList& problems)
{
    if (!settings.GetBoolParameter(SettingsKeys::GlobalDebugSaveApiLog, false))
        return;
    for (const QString& problem : problems)
        WriteTraceLine(QStringLiteral("POLICY - ") + problem);
}

void FillDefaults(TKelSettings& settings)
{
    for (const TKey& key : Keys()) {
        // A value already present is kept even if the key's check would refuse it; the readers
        // deal with that.
        if (key.defaultValue.isValid() && !settings.ParameterExists(key.name))
            StoreValue(settings, key, key.defaultValue);
    }
}

QStringList ParseMirrors(const QString& text)
{
    if (!MirrorsRefusal(text).isEmpty())
        return {};
    QStringList addresses;
    for (const QString& address :
         text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
        // Duplicates are found by exact comparison, so addresses that differ only in case both
        // stay. The first occurrence sets the position.
        if (!addresses.contains(address))
            addresses << address;
    }
    return addresses;
}

// `error` is never cleared here, so pass an empty string in. With several bad words it ends up
// naming the last one; with null they are simply left out.
QList<QByteArray> ParsePublicKeys(const QString& text, QString* error)
{
    QList<QByteArray> keys;
    for (const QString& word : text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
        const auto decoded =
            QByteArray::fromBase64Encoding(word.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        // Both lengths count: a key written without its closing "=" has 43 characters and is
        // refused even if it decodes to 32 bytes.
        if (decoded && decoded.decoded.size() == PublicKeySize && word.size() == PublicKeyTextSize) {
            keys << decoded.decoded;
        } else if (error) {
            *error = QStringLiteral("not an ed25519 public key: ") + word;
        }
    }
    return keys;
}

} // namespace SettingsSchema

// proxyHost is empty both for a direct connection and for an unusable proxy, so whoever sends
// requests must look at proxyError first.
TNetworkSettings TNetworkSettings::Of(const TKelSettings& settings)
{
    using namespace SettingsKeys;
    TNetworkSettings net;
    net.serverAddress = settings.GetStrParameter(UpdatesServerAddress, QString());
    if (settings.GetBoolParameter(UseProxyServer, false) && settings.ParameterExists(ProxyServerAddress) &&
        settings.ParameterExists(ProxyServerPort)) {
        // Trimming makes an address of blanks count as empty, which ends in proxyError rather than
        // in a useless host name.
        const QString host = settings.GetStrParameter(ProxyServerAddress, QString()).trimmed();
        const int port = settings.GetIntParameter(ProxyServerPort, 0);
        // A switched-on proxy is never bypassed: an address or port no socket can use stops
        // every request instead of quietly going direct.
        if (host.isEmpty()) {
            net.proxyError = QStringLiteral("прокси-сервер включён (%1), но его адрес (%2) пуст")
                                 .arg(UseProxyServer, ProxyServerAddress);
        } else if (port <= 0 || port > 65535) {
            net.proxyError =
                QStringLiteral("прокси-сервер включён (%1), но порт (%2) вне пределов 1–65535: %3")
                    .arg(UseProxyServer, ProxyServerPort)
                    .arg(port);
        } else {
            net.proxyHost = host;
            net.proxyPort = port;
        }
    }
    net.caFile = settings.GetStrParameter(UpdatesServerCaFile, QString());
    net.tracing = settings.GetBoolParameter(GlobalDebugSaveApiLog, false);
    net.signingKeys = settings.GetStrParameter(UpdatesSigningKeys, QString());
    net.mirrors = SettingsSchema::ParseMirrors(SettingsSchema::TextValue(settings, UpdatesMirrors));
    return net;
}

// Reads the file again on each call, so later edits are seen. Defaults are not filled in, so a
// missing server address comes out empty, and policy problems are not collected.
TNetworkSettings TNetworkSettings::Now(const QString& dataPath)
{
    TKelSettings settings;
    SettingsSchema::OpenGlobalSettings(settings, dataPath);
    return Of(settings);
}

// The address is judged first, so with both fields wrong the answer is EmptyAddress. "0", "65536"
// and "80a" all give BadPort. `port` may be null and is left alone on failure.
TProxyCheck CheckProxySettings(const QString& address, const QString& portText, int* port)
{
    if (address.isEmpty())
        return TProxyCheck::EmptyAddress;
    bool ok = false;
    const int value = portText.toInt(&ok, 10);
    if (!ok || value <= 0 || value > 65535)
        return TProxyCheck::BadPort;
    if (port)
        *port = value;
    return TProxyCheck::Ok;
}

QString ProxyCheckMessage(TProxyCheck check)
{
    switch (check) {
    case TProxyCheck::EmptyAddress:
        return QStringLiteral("Адрес прокси-сервера не может быть пустым.");
    case TProxyCheck::BadPort:
        return QStringLiteral("Некорректное значение порта прокси-сервера.");
    case TProxyCheck::Ok:
        break;
    }
    return QString();
}
