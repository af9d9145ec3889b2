#pragma once

#include <QAction>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

// One named, typed parameter of the settings file.
struct TParamRec
{
    QString Name;
    quint8 ParamType = 0; // 0 text, 1 integer, 2 real, 3 boolean
    QString StrCont;
    qint32 IntCont = 0;
    double FloatCont = 0.0;
    bool BoolCont = false;
    // Borrowed: an action whose check mark mirrors a boolean parameter. QPointer so that an
    // action destroyed before the settings object is simply forgotten.
    QPointer<QAction> Action;
};

// Named, typed parameters kept in memory and stored as a small XML file ("global.cfg").
class TKelSettings : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString FileName READ FileName WRITE SetFileName)

public:
    enum : quint8
    {
        ptString = 0,
        ptInteger = 1,
        ptFloat = 2,
        ptBoolean = 3
    };
    static constexpr int MaxParameters = 5000;
    // Settings are a few dozen short values; a larger file is not read, so that a broken or
    // hostile one cannot take the memory and the time of every start.
    static constexpr qint64 MaxFileSize = 4 * 1024 * 1024;
    static QString FileSizeProblem(); // what to say of such a file

    explicit TKelSettings(QObject* AOwner = nullptr);
    ~TKelSettings() override;

    QString FileName() const { return FFileName; }
    void SetFileName(const QString& name) { FFileName = name; }

    bool AddStrParameter(const QString& Name, const QString& Content);
    bool AddIntParameter(const QString& Name, qint32 Content);
    bool AddFloatParameter(const QString& Name, double Content);
    bool AddBoolParameter(const QString& Name, bool Content);

    QString GetStrParameter(int Index) const;
    qint32 GetIntParameter(int Index) const;
    double GetFloatParameter(int Index) const;
    bool GetBoolParameter(int Index) const;

    QString GetStrParameter(const QString& Name) const;
    qint32 GetIntParameter(const QString& Name) const;
    double GetFloatParameter(const QString& Name) const;
    bool GetBoolParameter(const QString& Name) const;

    QString GetStrParameter(const QString& Name, const QString& Default) const;
    qint32 GetIntParameter(const QString& Name, qint32 Default) const;
    double GetFloatParameter(const QString& Name, double Default) const;
    bool GetBoolParameter(const QString& Name, bool Default) const;

    bool SetStrParameter(int Index, const QString& Content);
    bool SetIntParameter(int Index, qint32 Content);
    bool SetFloatParameter(int Index, double Content);
    bool SetBoolParameter(int Index, bool Content);

    bool SetStrParameter(const QString& Name, const QString& Content);
    bool SetIntParameter(const QString& Name, qint32 Content);
    bool SetFloatParameter(const QString& Name, double Content);
    bool SetBoolParameter(const QString& Name, bool Content);

    bool DelParameter(int Index);
    bool DelParameter(const QString& Name);
    bool ParameterExists(const QString& Name) const;
    int Count() const { return static_cast<int>(FParamList.size()); }
    void ClearParametersList();

    bool WriteParametersList();
    bool ReadParametersList();

    // Administrator policy laid over the parameters of the file: a locked value wins over the
    // file's and cannot be set; another one stands in for a parameter the file lacks. Lookups by
    // name see them; the index operations, Count and WriteParametersList see the file's
    // parameters only, so the file never receives a policy value. False when the name already
    // has a policy value.
    bool AddPolicyParameter(TParamRec rec, bool locked);
    bool IsLocked(const QString& Name) const;
    // True when a lookup by name finds the policy's value rather than the file's.
    bool FromPolicy(const QString& Name) const;

    bool AssignActionCheck(int Index, QAction* action);
    bool AssignActionCheck(const QString& Name, QAction* action);
    bool AssignActionCheck(const QString& Name, QAction* action, bool Default);

    // The value texts of the file, exposed for the tests and for anyone who must read the
    // file format without a settings object.
    static QString FloatToText(double value);
    static bool TextToFloat(const QString& text, double& value);

private:
    static constexpr int NotFound = MaxParameters + 1;

    // Index of the first parameter with the upper-cased name, or NotFound.
    int FindParameter(const QString& Name) const;
    const TParamRec* Typed(int Index, quint8 type) const;
    TParamRec* Typed(int Index, quint8 type);
    // Index of the named parameter, or -1 when the lookup treats it as absent.
    int IndexOf(const QString& Name) const;
    bool Append(const QString& Name, TParamRec rec);
    // The record a lookup by name finds: a locked policy value, the file's, then the policy's.
    const TParamRec* Lookup(const QString& Name, quint8 type) const;
    int PolicyIndex(const QString& Name) const;
    // A name the file lacks, set to exactly the policy's value: nothing to keep in the file.
    bool MatchesPolicy(const QString& Name, const TParamRec& rec) const;
    static void MirrorToAction(TParamRec& rec);

    QString FFileName;
    QList<TParamRec> FParamList;
    struct TPolicyRec
    {
        TParamRec rec;
        bool locked = false;
    };
    QList<TPolicyRec> FPolicy;
};
