/*
 * Orders a run's input names and records which output file names its inputs have claimed, keyed by
 * case-folded file name alone, so the folder does not matter.
 */
#include "model/runfiles.h"

#include <QFileInfo>

#include <algorithm>

void sortInRunOrder(QStringList& names)
{
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        const int c = a.compare(b, Qt::CaseInsensitive);
        // Ties in the case-blind compare fall back to QString's code-unit order, putting "DN2.XML"
        // before "DN2.xml".
        return c != 0 ? c < 0 : a < b;
    });
}

std::optional<QString> OutputNames::takenBy(const QString& outputPath) const
{
    const auto it = m_inputs.constFind(QFileInfo(outputPath).fileName().toCaseFolded());
    if (it == m_inputs.constEnd())
        return std::nullopt;
    return *it;
}

void OutputNames::take(const QString& outputPath, const QString& input)
{
    m_inputs.insert(QFileInfo(outputPath).fileName().toCaseFolded(), input);
}
