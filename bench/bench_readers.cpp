// Repeats the readers that run once per person or per list line in long jobs:
// the federal person-data reply reader, the ENP list reader and the ENP check.
//
//   bench_readers reply  [persons-in-reply] [rounds]
//   bench_readers enplist [lines] [rounds]
//   bench_readers enpcheck [rounds]
//
// Prints a checksum so the work cannot be optimised away.

#include "model/enp.h"
#include "registers/enplist.h"
#include "registers/federalclient.h"

#include <QByteArray>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Builds one reply with `items` groups of person, policy and attachment items; the ENP ends in the
// last two digits of i, zero-padded (i = 7 gives "07", i = 123 gives "23"), and the birth day
// cycles through 1 to 9.
QByteArray personDataReply(int items)
{
    QByteArray xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<soap:Body><ns2:getPersonDataResponse xmlns:ns2=\"http://ffoms.ru/types/1.0/mpiPersonInfoSchema\">"
        "<ns2:oip>1234567890123456</ns2:oip><ns2:snils>12345678901</ns2:snils>";
    for (int i = 0; i < items; ++i) {
        const QByteArray n = QByteArray::number(i);
        xml += "<ns2:personItems><ns2:firstName>ИВАН</ns2:firstName><ns2:surname>ИВАНОВ" + n
            + "</ns2:surname><ns2:patronymic>ИВАНОВИЧ</ns2:patronymic>"
              "<ns2:birthDay>1980-01-0" + QByteArray::number(i % 9 + 1) + "</ns2:birthDay></ns2:personItems>";
        xml += "<ns2:pcyItems><ns2:enp>97549108480000" + n.right(2).rightJustified(2, '0')
            + "</ns2:enp><ns2:pcyDateB>2010-01-01</ns2:pcyDateB><ns2:pcyDateE>2011-01-01+03:00</ns2:pcyDateE>"
              "<ns2:insurfCode>97001</ns2:insurfCode><ns2:insurName>СТРАХОВАЯ</ns2:insurName></ns2:pcyItems>";
        xml += "<ns2:attachItems><ns2:moCode>970001</ns2:moCode><ns2:areaType>1</ns2:areaType>"
               "<ns2:dateAttachB>2015-01-01</ns2:dateAttachB><ns2:attachMethod>2</ns2:attachMethod></ns2:attachItems>";
    }
    xml += "</ns2:getPersonDataResponse></soap:Body></soap:Envelope>";
    return xml;
}

int arg(int argc, char** argv, int i, int fallback)
{
    return argc > i ? std::atoi(argv[i]) : fallback;
}

} // namespace

int main(int argc, char** argv)
{
    // With no arguments the reply mode runs with 200 items and 200 rounds.
    const std::string what = argc > 1 ? argv[1] : "reply";
    unsigned long long sum = 0;

    if (what == "reply") {
        const QByteArray reply = personDataReply(arg(argc, argv, 2, 200));
        const int rounds = arg(argc, argv, 3, 200);
        for (int r = 0; r < rounds; ++r) {
            const Ferzl::PersonData data = Ferzl::readPersonData(reply);
            // The sizes of all three lists are summed so every parsed item counts toward the
            // printed checksum.
            sum += data.persons.size() + data.policies.size() + data.attachments.size();
        }
    } else if (what == "enplist") {
        const int lines = arg(argc, argv, 2, 100000);
        QByteArray bytes;
        // 18 bytes per line covers 16 digits and a line end of up to two bytes.
        bytes.reserve(lines * 18);
        for (int i = 0; i < lines; ++i)
            bytes += QByteArray::number(9754910848000000LL + i) + (i % 2 ? "\r\n" : "\n");
        const int rounds = arg(argc, argv, 3, 20);
        for (int r = 0; r < rounds; ++r)
            sum += EnpList::parse(bytes).enps.size();
    } else if (what == "enpcheck") {
        const int rounds = arg(argc, argv, 2, 200000);
        for (int r = 0; r < rounds; ++r)
            sum += Enp::validateEnpByYYYYMMDD("9754910848000001", "1980-08-15", r % 2 == 0) ? 1 : 0;
    } else {
        std::fprintf(stderr, "usage: bench_readers reply|enplist|enpcheck [size] [rounds]\n");
        return 2;
    }
    // The mode name and checksum go to standard output; only the usage message goes to standard
    // error.
    std::printf("%s %llu\n", what.c_str(), sum);
    return 0;
}
