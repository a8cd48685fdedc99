#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

// The files of one run of a folder job: the order in which it takes its
// inputs, and the output names its inputs have taken.

// Sorts file names with letter case ignored; names that differ only in case
// keep one order from run to run (upper case first), whatever order the
// folder lists them in.
void sortInRunOrder(QStringList& names);

// The output names that the inputs of one run have taken. Two inputs must
// never write one output: the second would replace the first. Outputs are
// compared by their file name with letter case ignored, as the Windows shares
// the files also go to compare them ("DN2.XML" and "DN2.xml" both give
// "DN2_alpha.xml"; "K97001_9a_…" and "K97001_9A_…" are one file there).
class OutputNames
{
public:
    // The input that took the output's file name earlier in the run; none
    // when the name is free.
    std::optional<QString> takenBy(const QString& outputPath) const;
    void take(const QString& outputPath, const QString& input);

private:
    QHash<QString, QString> m_inputs; // case-folded file name -> input
};
