#pragma once

#include <QString>
#include <QStringView>

// What a web catalogue may hold. Far above any real publication; they keep a hostile or broken
// answer from taking the launcher's memory and time. Every element costs a few hundred bytes
// once read, so beyond a first allowance the number of elements is also tied to the length of
// the text: memory stays a small multiple of the answer. Together they keep a catalogue that
// passes them within 256 MiB, its text and the copies the fetch holds included.
struct TWebCatalogueLimits
{
    // The text itself; the download of a text answer stops at the same size in bytes.
    qsizetype maxCharacters = 12 * 1024 * 1024;
    qsizetype maxElements = 350'000;
    // Elements every text may have, whatever its length.
    qsizetype freeElements = 4096;
    // Beyond those, one element per this many characters at most (a real file entry alone
    // takes more than sixty).
    qsizetype charactersPerElement = 24;
    int maxDepth = 32;
    qsizetype maxVersionsPerApp = 100'000;
    // Files in one "files" list: of a version, or of an application's own files.
    qsizetype maxFilesPerList = 100'000;
};

const TWebCatalogueLimits& WebCatalogueLimits();
// For tests: smaller limits than the launcher's.
void SetWebCatalogueLimits(const TWebCatalogueLimits& limits);

// Why the text of a web catalogue holds more than the limits allow, or empty text. Reads the
// tags only, before any tree is built, in time linear in the text and constant memory.
QString WebCatalogueLimitError(QStringView xml);
