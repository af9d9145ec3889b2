#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// The console helper: creates or removes the menu, desktop and install-folder shortcuts and
// the document-type association of one application, as its command line asks.
class TIconRegistrar
{
public:
    using LineWriter = std::function<void(const QString&)>;

    // The values of one run; all start empty or false.
    struct Values
    {
        QString task;
        QString code;
        QString fname;
        QString path;
        QString wdir;
        QString ipath;
        QString ext;
        QString fipath;
        QString fdescr;
        bool crmainmenu = false;
        bool crdesktop = false;
    };

    // `arguments` without the program's own path; `writeLine` prints one output line.
    TIconRegistrar(QStringList arguments, LineWriter writeLine);
    virtual ~TIconRegistrar();

    // Reads the arguments into the values and validates them; writes the first error line
    // and returns false when they are not usable.
    bool ParseArguments();
    // Carries out the task of the values.
    virtual void ExecuteTask();
    // Whether the process runs as an administrator.
    virtual bool IsUserAdmin() const;

    const Values& values() const { return m_values; }
    // Whether the task could not be done (rights, or a file it could not write or read); told in
    // "ERROR:" lines.
    bool taskFailed() const { return m_taskFailed; }

protected:
    void writeLine(const QString& line) const { m_writeLine(line); }

private:
    bool fail(const QString& line) const;

    QStringList m_arguments;
    LineWriter m_writeLine;
    Values m_values;
    bool m_taskFailed = false;
};

// The program body: ParseArguments, then ExecuteTask; an error raised on the way becomes
// one line "ERROR: <type name>: <message>". The exit status is 1 after any "ERROR" line, else 0.
int RunIconRegistrar(TIconRegistrar& registrar, const TIconRegistrar::LineWriter& writeLine);
