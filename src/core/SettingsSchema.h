#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

class TKelSettings;

// Every key of "global.cfg": its type, the launcher's default, its range and the check a new
// value must pass. The launcher's start, `orvi settings`, the connection settings dialog and the
// installer all go by it: a key's default and range are written here and nowhere else.
namespace SettingsSchema {

enum class TType
{
    Text,
    Flag,
    Number,
};

struct TKey
{
    QString name;
    TType type;
    // Set in memory at start when the key is missing. Invalid: none; a missing key then reads as
    // empty, false or 0.
    QVariant defaultValue;
    // What a refused value should have been, for the user.
    QString expected = {};
    // A check beyond the type; null: any value of the type.
    bool (*accepts)(const QString& text) = nullptr;
    // A check that says why it refuses: empty when the text is taken. Null: none.
    QString (*refusal)(const QString& text) = nullptr;
    // Number keys: the smallest and the largest value taken; both 0: any number. Without an
    // `expected` text of its own, a refusal names the range.
    int minimum = 0;
    int maximum = 0;
};

// In the order the launcher fills in defaults and orvi lists them.
const QList<TKey>& Keys();
// The key of that name (settings names ignore case); null when there is none.
const TKey* FindKey(const QString& name);

// A value as a user types it: "true" or "false", a decimal number, or text. False when its
// type or the key's check refuses it.
bool ParseValue(const TKey& key, const QString& text, QVariant* value);
// True when `text` would be taken as the value of the key `name`.
bool Accepts(const QString& name, const QString& text);
// Why ParseValue refuses `text`, or empty when it takes it.
QString RefusalReason(const TKey& key, const QString& text);
// The same as "KEY: reason".
QString Refusal(const TKey& key, const QString& text);
// Stores a parsed value with the setter of the key's type.
bool StoreValue(TKelSettings& settings, const TKey& key, const QVariant& value);
// The value as text in the form ParseValue takes; missing keys read as empty, false or 0.
QString ValueText(const TKelSettings& settings, const TKey& key);

// The value of the key `name` as its readers should see it: the stored one when it has the
// key's type and the key's check takes it, else the key's default (missing, of another type,
// out of range or refused alike). A key without a default reads as 0, false or empty; so does
// a name the schema does not know.
int IntValue(const TKelSettings& settings, const QString& name);
bool FlagValue(const TKelSettings& settings, const QString& name);
QString TextValue(const TKelSettings& settings, const QString& name);
// The default of the key `name`, for values that start out without a settings object.
int IntDefault(const QString& name);

// Reads "global.cfg" of the data folder into `settings` as the file has it, with the
// administrator's policy laid over it (SettingsPolicy.h), defaults not filled in; false when
// there is no readable file. Everything that opens the file opens it here. What is wrong with
// the policy, or a file too large to read, goes to `policyProblems` (may be null): the program's
// start says it, once.
bool OpenGlobalSettings(TKelSettings& settings, const QString& dataPath,
                        QStringList* policyProblems = nullptr);
// Writes the policy's problems to the trace log when `settings` switch tracing on.
void TracePolicyProblems(const TKelSettings& settings, const QStringList& problems);
// Sets every missing key that has a default to it, in memory only.
void FillDefaults(TKelSettings& settings);

// Public keys of the signing keys text: base64 ed25519 keys separated by blanks. Sets `error`
// (and returns what it could read) when one is not a 32-byte key.
QList<QByteArray> ParsePublicKeys(const QString& text, QString* error = nullptr);
// The mirror addresses of the "UPDATES_MIRRORS" text, in its order, each once; none when one of
// them is refused (a hand-edited file): a half-read list would hide the mistake.
QStringList ParseMirrors(const QString& text);

} // namespace SettingsSchema

// The network settings of one moment, read in one place and handed to whatever talks to the
// update server: the jobs, the catalogue refresh, the installer.
struct TNetworkSettings
{
    // "UPDATES_SERVER_ADDRESS", unchanged (it ends with "/").
    QString serverAddress;
    // Empty: no proxy (switched off, or an address or port missing).
    QString proxyHost;
    int proxyPort = 0;
    // Set when the proxy is switched on with an address or port no socket can use (a
    // hand-edited file): nothing may then be sent, and this says which setting is wrong.
    QString proxyError;
    QString caFile;
    // "GLOBAL_DEBUG_SAVE_API_LOG".
    bool tracing = false;
    QString signingKeys;
    // "UPDATES_MIRRORS": further addresses of the same tree, in the user's order.
    QStringList mirrors;

    static TNetworkSettings Of(const TKelSettings& settings);
    // As "global.cfg" of the data folder has them now.
    static TNetworkSettings Now(const QString& dataPath);
};

// The rule for a proxy that is switched on: an address, and a port from 1 to 65535.
enum class TProxyCheck
{
    Ok,
    EmptyAddress,
    BadPort,
};

// Checks the proxy fields as typed; `port` gets the port when the check passes.
TProxyCheck CheckProxySettings(const QString& address, const QString& portText, int* port);

// The message the user sees for a failed check (empty for Ok).
QString ProxyCheckMessage(TProxyCheck check);
