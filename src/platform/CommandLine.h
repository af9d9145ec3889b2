#pragma once

#include <QStringList>
#include <QStringView>

// Splits a command line into arguments by the rules every program of the system reads its
// own command line with:
// - characters with a code of 32 or below separate arguments; runs of them are skipped,
//   and so is an empty pair of double quotes that stands where an argument would begin;
// - inside an argument a double quote opens a stretch that runs to the next double quote
//   (or to the end of the line) in which blanks belong to the argument; the quotes
//   themselves are dropped and there is no escape for a quote;
// - a NUL character ends the line, as it would end a zero-terminated one.
// Every argument is returned, the first one included.
QStringList SplitCommandLine(QStringView line);
