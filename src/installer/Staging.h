#pragma once

#include <QSet>
#include <QString>

#include <functional>

class TOrviFile;
class TOrviInstallPackage;

// Where the files of a package wait until the whole version is there: the library folder's
// ".staging" folder, each file at its place below the library folder. Partial downloads grow
// apart in ".staging/.part", so that no file name can meet another's download.
class TStaging
{
public:
    // The package is borrowed; the catalogue it points into must outlive the staging.
    explicit TStaging(const TOrviInstallPackage* package) : m_package(package) {}

    // Empty without a catalogue or a library folder.
    QString root() const;
    // Empty for a file with no safe place below the library folder.
    QString stagedPath(const TOrviFile* file) const;
    QString partialPath(const TOrviFile* file) const;
    // Where the patch from version `from` to `file` is fetched; empty where partialPath is.
    QString patchPath(const TOrviFile* file, const QString& from) const;
    // The first symbolic link on the way to a place the package writes (installed, staged,
    // partial or patch); empty when there is none.
    QString linkOnTheWay() const;

    struct MoveResult
    {
        bool ok = false;
        // Something reached its final place (a rollback has files to delete).
        bool moved = false;
        QString failure;
    };
    // Moves the staged package into place: the version folder whole (or swapped with an
    // installed copy, keeping the files the application wrote into it), then the application's
    // own files. `beforeMove` runs once the staged files are on disk, right before the first
    // move; it may refuse (false, with its reason in `failure`). `trace` gets what the trace log
    // should say. With `readOnly`, the staged files lose their write bits first.
    MoveResult moveIntoPlace(const std::function<bool(QString& failure)>& beforeMove,
                             const std::function<void(const QString&)>& trace, bool readOnly = false) const;
    // Removes what the package left in staging, and folders left empty.
    void remove() const;
    // Files of the package (by their local path) whose staged name is another name of an
    // installed file: their bytes reached the disk when that was installed, so the move does not
    // sync them again (the staging folder's sync keeps the new name).
    void setLinked(QSet<QString> localPaths) { m_linked = std::move(localPaths); }

private:
    // Every staged file and the staging folders naming them reach the disk; false with the
    // path and the system's reason when one does not.
    bool syncStaged(QString& path, QString& reason) const;
    // Takes the write bits from every staged file; one that keeps them is only traced.
    void makeReadOnly(const std::function<void(const QString&)>& trace) const;

    const TOrviInstallPackage* m_package;
    QSet<QString> m_linked;
};

// Removes what interrupted installs left in the library folder's staging folder once it has
// not changed for `maxAgeDays`; younger leftovers stay, so that the next install of the same
// version continues them.
void PruneStaging(const QString& libPath, int maxAgeDays = 7);
