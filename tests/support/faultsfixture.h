#pragma once

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

// Persons for the fault tests, added to the sample register: three of
// insurer 97007 (two registration points, one and two persons) and two of
// 97009, so that a K export by list writes two files of different sizes and
// a DN split writes both of its files.
inline const char* const kFaultsFixture = R"(
INSERT INTO people (ID, FAM, IM, OT, W, DR, DS, NPOL, ENP, Q, DBEG, DEND, PRZ, OKATO) VALUES
    (201, 'АЛЬФИН', 'АЛЕКСЕЙ', 'АЛЕКСЕЕВИЧ', 1, '1980-01-01', NULL, 'A001', '9700000000000201', 97007, '2015-01-01', NULL, '001', '45000000000'),
    (202, 'СОГАЗОВА', 'СВЕТЛАНА', NULL, 2, '1981-01-01', NULL, 'S001', '9700000000000202', 97009, '2015-01-01', NULL, '001', '45000000000'),
    (203, 'СОГАЗОВ', 'СЕМЁН', NULL, 1, '1982-01-01', NULL, 'S002', '9700000000000203', 97009, '2015-01-01', NULL, '002', '45000000000'),
    (204, 'АЛЬФИНА', 'АННА', NULL, 2, '1983-01-01', NULL, 'A002', '9700000000000204', 97007, '2015-01-01', NULL, '002', '45000000000'),
    (205, 'АЛЬФИНОВ', 'АРТЁМ', NULL, 1, '1984-01-01', NULL, 'A003', '9700000000000205', 97007, '2015-01-01', NULL, '002', '45000000000');
INSERT INTO POLIS (ID, PID, Q, OKATO, POLTP, POLVID, DBEG, DEND, DSTOP, DSTOP_CS, ST) VALUES
    (2201, 201, 97007, '06000', 3, 3, '2015-01-01', NULL, '2030-01-01', NULL, NULL),
    (2202, 202, 97009, '06000', 3, 3, '2015-01-01', NULL, '2030-01-01', NULL, NULL),
    (2203, 203, 97009, '06000', 3, 3, '2015-01-01', NULL, '2030-01-01', NULL, NULL),
    (2204, 204, 97007, '06000', 3, 3, '2015-01-01', NULL, '2030-01-01', NULL, NULL),
    (2205, 205, 97007, '06000', 3, 3, '2015-01-01', NULL, '2030-01-01', NULL, NULL);
)";

// A DN file with the three persons A001, S001 and S002.
inline const char* const kFaultsDnFile =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ZL_LIST><ZGLV><VERSION>1.0</VERSION>"
    "<ZAP>3</ZAP><CODE_MO>970001</CODE_MO></ZGLV>"
    "<PERS><ID_PAC>1</ID_PAC><NPOLIS>A001</NPOLIS><DS>I10</DS></PERS>"
    "<PERS><ID_PAC>2</ID_PAC><NPOLIS>S001</NPOLIS><DS>I10</DS></PERS>"
    "<PERS><ID_PAC>3</ID_PAC><NPOLIS>S002</NPOLIS><DS>E11</DS></PERS></ZL_LIST>\n";

// Makes the working folder of one fault run with these folders under it,
// makes it the current folder and links the real 7za into it (the MIAC jobs
// call ./7za). False when any step fails.
inline bool enterWorkFolder(const QString& work, const QStringList& folders)
{
    for (const QString& folder : folders)
        if (!QDir().mkpath(work + "/" + folder))
            return false;
    return QDir::setCurrent(work) && QFile::link(QStringLiteral("/usr/bin/7za"), work + "/7za");
}
