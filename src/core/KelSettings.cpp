/*
 * Keeps typed settings by name in two lists: the user's own, which is read from and written to an
 * XML file, and the policy's, which is not saved with it. Reads by name go through Lookup, which
 * weighs both lists, while calls by index work on the user's list alone. Writes by name check the
 * policy's lock first and then go on to the Add methods or the setters by index. A boolean can be
 * bound to an action: setting the value checks the action, and WriteParametersList takes the
 * action's state back before saving.
 */
#include "core/KelSettings.h"

#include "core/KelXMLParser.h"
#include "core/TextUtils.h"

#include <QFileInfo>
#include <QLocale>

#include <cmath>

TKelSettings::TKelSettings(QObject* AOwner) : QObject(AOwner) {}

// Bound actions are borrowed: they stay untouched.
TKelSettings::~TKelSettings() = default;

int TKelSettings::FindParameter(const QString& Name) const
{
    if (FParamList.isEmpty())
        return NotFound;
    // Only the requested name is converted; stored names are expected in upper case already, as
    // Append and AddPolicyParameter leave them. With duplicates in the list the first one is
    // found.
    const QString upper = UpperCase(Name);
    for (int i = 0; i < FParamList.size(); ++i) {
        if (FParamList[i].Name == upper)
            return i;
    }
    return NotFound;
}

int TKelSettings::IndexOf(const QString& Name) const
{
    const int i = FindParameter(Name);
    // Turns an index beyond MaxParameters into -1, so that callers can test for absence by sign.
    return i > MaxParameters ? -1 : i;
}

// Checks range and type in one place for the methods that take an index; -1 from IndexOf may be
// passed in and gives null. The pointer leads into the list, so use it before parameters are added
// or removed.
const TParamRec* TKelSettings::Typed(int Index, quint8 type) const
{
    if (Index < 0 || Index >= FParamList.size() || FParamList[Index].ParamType != type)
        return nullptr;
    return &FParamList[Index];
}

TParamRec* TKelSettings::Typed(int Index, quint8 type)
{
    if (Index < 0 || Index >= FParamList.size() || FParamList[Index].ParamType != type)
        return nullptr;
    return &FParamList[Index];
}

bool TKelSettings::Append(const QString& Name, TParamRec rec)
{
    // The duplicate check ignores case, because IndexOf converts the name. A refused record leaves
    // the list as it was.
    if (FParamList.size() >= MaxParameters || IndexOf(Name) >= 0)
        return false;
    rec.Name = UpperCase(Name);
    FParamList.append(std::move(rec));
    return true;
}

void TKelSettings::MirrorToAction(TParamRec& rec)
{
    if (rec.Action)
        rec.Action->setChecked(rec.BoolCont);
}

// The Add methods look at the user's list alone: they do not consult the policy, and they refuse a
// present name instead of overwriting it.
bool TKelSettings::AddStrParameter(const QString& Name, const QString& Content)
{
    TParamRec rec;
    rec.ParamType = ptString;
    rec.StrCont = Content;
    return Append(Name, std::move(rec));
}

bool TKelSettings::AddIntParameter(const QString& Name, qint32 Content)
{
    TParamRec rec;
    rec.ParamType = ptInteger;
    rec.IntCont = Content;
    return Append(Name, std::move(rec));
}

bool TKelSettings::AddFloatParameter(const QString& Name, double Content)
{
    TParamRec rec;
    rec.ParamType = ptFloat;
    rec.FloatCont = Content;
    return Append(Name, std::move(rec));
}

bool TKelSettings::AddBoolParameter(const QString& Name, bool Content)
{
    TParamRec rec;
    rec.ParamType = ptBoolean;
    rec.BoolCont = Content;
    return Append(Name, std::move(rec));
}

QString TKelSettings::GetStrParameter(int Index) const
{
    // A bad index and a value of another type look the same to the caller: both give the neutral
    // value. Use the overloads with a default to tell them from a stored one.
    const TParamRec* r = Typed(Index, ptString);
    return r ? r->StrCont : QString();
}

qint32 TKelSettings::GetIntParameter(int Index) const
{
    const TParamRec* r = Typed(Index, ptInteger);
    return r ? r->IntCont : 0;
}

double TKelSettings::GetFloatParameter(int Index) const
{
    const TParamRec* r = Typed(Index, ptFloat);
    return r ? r->FloatCont : 0.0;
}

bool TKelSettings::GetBoolParameter(int Index) const
{
    const TParamRec* r = Typed(Index, ptBoolean);
    return r ? r->BoolCont : false;
}

QString TKelSettings::GetStrParameter(const QString& Name) const
{
    return GetStrParameter(Name, QString());
}

qint32 TKelSettings::GetIntParameter(const QString& Name) const
{
    return GetIntParameter(Name, 0);
}

double TKelSettings::GetFloatParameter(const QString& Name) const
{
    return GetFloatParameter(Name, 0.0);
}

bool TKelSettings::GetBoolParameter(const QString& Name) const
{
    return GetBoolParameter(Name, false);
}

QString TKelSettings::GetStrParameter(const QString& Name, const QString& Default) const
{
    // The default also comes back when the name exists but holds another type; values are not
    // converted between types.
    const TParamRec* r = Lookup(Name, ptString);
    return r ? r->StrCont : Default;
}

qint32 TKelSettings::GetIntParameter(const QString& Name, qint32 Default) const
{
    const TParamRec* r = Lookup(Name, ptInteger);
    return r ? r->IntCont : Default;
}

double TKelSettings::GetFloatParameter(const QString& Name, double Default) const
{
    const TParamRec* r = Lookup(Name, ptFloat);
    return r ? r->FloatCont : Default;
}

bool TKelSettings::GetBoolParameter(const QString& Name, bool Default) const
{
    const TParamRec* r = Lookup(Name, ptBoolean);
    return r ? r->BoolCont : Default;
}

bool TKelSettings::SetStrParameter(int Index, const QString& Content)
{
    // The setters by index neither change a parameter's type nor check the policy's lock; that
    // check belongs to the overloads that take a name.
    TParamRec* r = Typed(Index, ptString);
    if (!r)
        return false;
    r->StrCont = Content;
    return true;
}

bool TKelSettings::SetIntParameter(int Index, qint32 Content)
{
    TParamRec* r = Typed(Index, ptInteger);
    if (!r)
        return false;
    r->IntCont = Content;
    return true;
}

bool TKelSettings::SetFloatParameter(int Index, double Content)
{
    TParamRec* r = Typed(Index, ptFloat);
    if (!r)
        return false;
    r->FloatCont = Content;
    return true;
}

bool TKelSettings::SetBoolParameter(int Index, bool Content)
{
    TParamRec* r = Typed(Index, ptBoolean);
    if (!r)
        return false;
    r->BoolCont = Content;
    // Keeps a bound action in step at once. Without this, WriteParametersList would read the
    // action's old state and save it over the new value.
    MirrorToAction(*r);
    return true;
}

// By name: an absent name is added; a present one of another type is left alone. A locked
// name is not set; an absent one set to the policy's value stays absent from the file.
bool TKelSettings::SetStrParameter(const QString& Name, const QString& Content)
{
    if (IsLocked(Name))
        return false;
    const int i = IndexOf(Name);
    TParamRec rec;
    rec.ParamType = ptString;
    rec.StrCont = Content;
    if (i < 0 && MatchesPolicy(Name, rec))
        return true;
    return i < 0 ? AddStrParameter(Name, Content) : SetStrParameter(i, Content);
}

bool TKelSettings::SetIntParameter(const QString& Name, qint32 Content)
{
    if (IsLocked(Name))
        return false;
    const int i = IndexOf(Name);
    TParamRec rec;
    rec.ParamType = ptInteger;
    rec.IntCont = Content;
    // With an unlocked policy value of 5 and no user value, setting 5 succeeds and stores nothing,
    // so a later change of the policy still shows through. Setting 6 adds a user value; setting 5
    // after that changes the user's entry to 5 and keeps it.
    if (i < 0 && MatchesPolicy(Name, rec))
        return true;
    return i < 0 ? AddIntParameter(Name, Content) : SetIntParameter(i, Content);
}

bool TKelSettings::SetFloatParameter(const QString& Name, double Content)
{
    if (IsLocked(Name))
        return false;
    const int i = IndexOf(Name);
    TParamRec rec;
    rec.ParamType = ptFloat;
    rec.FloatCont = Content;
    if (i < 0 && MatchesPolicy(Name, rec))
        return true;
    return i < 0 ? AddFloatParameter(Name, Content) : SetFloatParameter(i, Content);
}

bool TKelSettings::SetBoolParameter(const QString& Name, bool Content)
{
    // The lock comes before everything else, so a locked name is refused even when the new value
    // equals the policy's.
    if (IsLocked(Name))
        return false;
    const int i = IndexOf(Name);
    TParamRec rec;
    rec.ParamType = ptBoolean;
    rec.BoolCont = Content;
    if (i < 0 && MatchesPolicy(Name, rec))
        return true;
    return i < 0 ? AddBoolParameter(Name, Content) : SetBoolParameter(i, Content);
}

bool TKelSettings::DelParameter(int Index)
{
    if (Index < 0 || Index >= FParamList.size())
        return false;
    // Later parameters move down by one, so indexes obtained earlier must be looked up again.
    FParamList.removeAt(Index);
    return true;
}

bool TKelSettings::DelParameter(const QString& Name)
{
    // Removes the user's value only; an unlocked policy value for the name becomes visible again
    // in reads.
    const int i = IndexOf(Name);
    return i >= 0 && DelParameter(i);
}

bool TKelSettings::ParameterExists(const QString& Name) const
{
    // True for a name known to the policy alone, so it does not promise that IndexOf finds an
    // index.
    return IndexOf(Name) >= 0 || PolicyIndex(Name) >= 0;
}

int TKelSettings::PolicyIndex(const QString& Name) const
{
    if (FPolicy.isEmpty())
        return -1;
    const QString upper = UpperCase(Name);
    for (int i = 0; i < FPolicy.size(); ++i) {
        if (FPolicy[i].rec.Name == upper)
            return i;
    }
    return -1;
}

const TParamRec* TKelSettings::Lookup(const QString& Name, quint8 type) const
{
    const int p = PolicyIndex(Name);
    // A locked policy value, else the user's, else the policy's default.
    const int i = p >= 0 && FPolicy[p].locked ? -1 : IndexOf(Name);
    const TParamRec* found = nullptr;
    if (i >= 0)
        found = &FParamList[i];
    else if (p >= 0)
        found = &FPolicy[p].rec;
    // The type is checked after the source has been chosen. A user's string therefore hides a
    // policy integer of the same name: an integer read with default 7 returns 7, not the policy's
    // number.
    return found && found->ParamType == type ? found : nullptr;
}

bool TKelSettings::MatchesPolicy(const QString& Name, const TParamRec& rec) const
{
    const int p = PolicyIndex(Name);
    if (p < 0)
        return false;
    const TParamRec& policy = FPolicy[p].rec;
    // Comparing the types first makes it valid to compare just the one field that belongs to the
    // type.
    if (policy.ParamType != rec.ParamType)
        return false;
    switch (rec.ParamType) {
    case ptString:
        return policy.StrCont == rec.StrCont;
    case ptInteger:
        return policy.IntCont == rec.IntCont;
    case ptFloat:
        // Exact comparison: a value that differs in the last bit counts as the user's own and is
        // stored.
        return policy.FloatCont == rec.FloatCont;
    case ptBoolean:
        return policy.BoolCont == rec.BoolCont;
    default:
        return false;
    }
}

bool TKelSettings::AddPolicyParameter(TParamRec rec, bool locked)
{
    // The first policy entry for a name stays; a later one is refused, whatever its lock.
    if (PolicyIndex(rec.Name) >= 0)
        return false;
    rec.Name = UpperCase(rec.Name);
    // A policy value is not tied to an action, even if the record passed in was.
    rec.Action = nullptr;
    FPolicy.append({std::move(rec), locked});
    return true;
}

bool TKelSettings::IsLocked(const QString& Name) const
{
    const int p = PolicyIndex(Name);
    return p >= 0 && FPolicy[p].locked;
}

bool TKelSettings::FromPolicy(const QString& Name) const
{
    const int p = PolicyIndex(Name);
    // Matches the choice Lookup makes: a locked policy value counts even when the user has one, an
    // unlocked one only when the user has none.
    return p >= 0 && (FPolicy[p].locked || IndexOf(Name) < 0);
}

void TKelSettings::ClearParametersList()
{
    // The policy's list stays, so locks and defaults remain in force after this.
    FParamList.clear();
}

bool TKelSettings::AssignActionCheck(int Index, QAction* action)
{
    TParamRec* r = Typed(Index, ptBoolean);
    if (!r || !action)
        return false;
    r->Action = action;
    // On binding, the stored value goes to the action, not the other way round; the action's own
    // earlier state is lost.
    MirrorToAction(*r);
    return true;
}

bool TKelSettings::AssignActionCheck(const QString& Name, QAction* action)
{
    // Looks in the user's list only, so a name known just from the policy is not bound here.
    const int i = IndexOf(Name);
    return i >= 0 && AssignActionCheck(i, action);
}

bool TKelSettings::AssignActionCheck(const QString& Name, QAction* action, bool Default)
{
    if (!action)
        return false;
    int i = IndexOf(Name);
    // A present parameter of another type is neither replaced nor bound. A present boolean keeps
    // its value, and Default is not used for it.
    if (i >= 0 && FParamList[i].ParamType != ptBoolean)
        return false;
    if (i < 0) {
        if (!SetBoolParameter(Name, Default))
            return false;
        i = IndexOf(Name);
    }
    return AssignActionCheck(i, action);
}

QString TKelSettings::FloatToText(double value)
{
    // Fifteen significant digits hide binary noise: 0.1 + 0.2 is written as 0.3. Some doubles
    // therefore read back with a tiny difference.
    QString text = QString::number(value, 'g', 15);
    const QString sep = QLocale().decimalPoint();
    if (sep != QLatin1String("."))
        text.replace(QLatin1Char('.'), sep);
    return text;
}

bool TKelSettings::TextToFloat(const QString& text, double& value)
{
    // Only the user's decimal separator counts: a full stop is not a separator under a locale
    // that uses the comma, so such a file does not read back there.
    QString t = text;
    const QString sep = QLocale().decimalPoint();
    if (sep != QLatin1String(".")) {
        // Under a comma locale "2,5" becomes "2.5" for the C parser below, while a text that
        // already has a full stop is refused before the replacement could make it look valid.
        if (t.contains(QLatin1Char('.')))
            return false;
        t.replace(sep, QLatin1String("."));
    }
    bool ok = false;
    const double v = QLocale::c().toDouble(t, &ok);
    // Infinity and not-a-number are refused as well; value is left untouched on each failure.
    if (!ok || !std::isfinite(v))
        return false;
    value = v;
    return true;
}

bool TKelSettings::WriteParametersList()
{
    if (FFileName.isEmpty())
        return false;
    K_XMLParser doc;
    doc.set_name(QStringLiteral("config"));
    // Not const, because a bound boolean is refreshed from its action below.
    for (TParamRec& rec : FParamList) {
        K_XMLNode* node = doc.add_child_node(QStringLiteral("param"));
        node->set_attribute(QStringLiteral("name"), rec.Name, false);
        node->set_attribute(QStringLiteral("type"), QString::number(rec.ParamType), false);
        switch (rec.ParamType) {
        case ptString:
            node->set_attribute(QStringLiteral("value"), rec.StrCont, false);
            break;
        case ptInteger:
            node->set_attribute(QStringLiteral("value"), QString::number(rec.IntCont), false);
            break;
        case ptFloat:
            node->set_attribute(QStringLiteral("value"), FloatToText(rec.FloatCont), false);
            break;
        case ptBoolean:
            // The user may have toggled the action since the value was last set, so the action has
            // the last word here.
            if (rec.Action)
                rec.BoolCont = rec.Action->isChecked();
            node->set_attribute(QStringLiteral("value"),
                                rec.BoolCont ? QStringLiteral("1") : QStringLiteral("0"), false);
            break;
        // A parameter of an unknown type is written with its name and type but no value.
        default:
            break;
        }
    }
    return doc.save_to_file(FFileName, true);
}

QString TKelSettings::FileSizeProblem()
{
    // Integer division: a limit that is not a whole number of MiB is shown rounded down.
    return QStringLiteral("файл больше %1 МиБ").arg(MaxFileSize / (1024 * 1024));
}

bool TKelSettings::ReadParametersList()
{
    const QFileInfo info(FFileName);
    // The size is checked before loading, so an oversized file is not parsed at all.
    if (FFileName.isEmpty() || !info.isFile() || info.size() > MaxFileSize)
        return false;
    K_XMLParser doc;
    if (!doc.load_from_file(FFileName))
        return false;

    // Parameters are added to the list as it stands. Call ClearParametersList first to replace the
    // content; otherwise an earlier entry of the same name hides the one read here.
    const int count = doc.get_child_nodes_count();
    for (int i = 0; i < count; ++i) {
        const K_XMLNode* node = doc.get_child_node(i);
        bool ok = false;
        const int type = node->get_attribute_value(QStringLiteral("type")).toInt(&ok, 10);
        if (!ok)
            continue; // an unreadable parameter is skipped; the rest still counts
        TParamRec rec;
        rec.Name = node->get_attribute_value(QStringLiteral("name"));
        // Only the low byte counts: 257 is taken as type 1.
        rec.ParamType = static_cast<quint8>(type & 0xFF);
        const QString value = node->get_attribute_value(QStringLiteral("value"));
        // From here ok tells whether the value can be used. It is already true from the type, so
        // strings and unknown types pass without a check.
        switch (rec.ParamType) {
        case ptString:
            rec.StrCont = value;
            break;
        case ptInteger:
            rec.IntCont = value.toInt(&ok, 10);
            break;
        case ptFloat:
            ok = TextToFloat(value, rec.FloatCont);
            break;
        case ptBoolean:
            // Any number other than 1 reads as false, but a text such as "true" is no number and
            // drops the parameter.
            rec.BoolCont = value.toInt(&ok, 10) == 1;
            break;
        default:
            break;
        }
        if (ok)
            FParamList.append(std::move(rec));
    }
    // True means that the document was loaded, even if each parameter in it was skipped.
    return true;
}
