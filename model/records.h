#pragma once

#include "model/money.h"

#include <string>

// Plain value records. They are aggregates: copied into and out of vectors
// member by member. Texts are UTF-8; a new record has empty texts and zero
// numbers.

// A person item of a federal-register reply (personItems or
// personDataShortItem). Each field holds its reply element's text as received.
struct Person {
    std::string firstName;
    std::string surname;
    std::string patronymic;
    std::string birthDay;
    std::string deathDate; // empty while alive
    std::string oip;       // filled only by the person search
    int gender = 0;
};

// A policy item of a federal-register reply (policyItems).
struct Polis {
    std::string enp;
    std::string pcyNum;
    std::string pcyDateB;
    std::string pcyDateE; // empty while the policy is open
    std::string pcyType;
    std::string pcyStatus;
    std::string okato;
    std::string dsource;
    std::string dsourceType;
    short gender = 0;
    std::string insurfOgrn;
    std::string insurfCode; // five-digit insurer code
    std::string insurName;
    std::string blankNum;
    std::string firstName;
    std::string surname;
    std::string patronymic;
    std::string birthDay;
};

// An attachment item of a federal-register reply (attachItems).
struct Attach {
    int areaType = 0;
    int attachMethod = 0;
    int mCapitation = 0;
    std::string district; // the reply fills nothing into it
    std::string dateAttachB;
    std::string dateAttachE;
    std::string moCode;
    std::string subdiv; // the reply fills nothing into it
    std::string snilsDoctor;
    std::string doctorSince;
    std::string attachStatus;
};

// An identity-document item of a federal-register reply (dudlItems).
struct Dul {
    std::string dudlSer;
    std::string dudlNum;
    std::string dudlDateB;
    int dudlType = 0;
    std::string firstName;
    std::string surname;
    std::string patronymic;
    std::string birthDay;
    std::string dudlStatus;
    int gender = 0;
};

// One paid medical case from the cases database; each field comes from the
// result column of the same name.
struct Case {
    // Paid sum (zs.sump), exact to the kopeck: see Money. Read it with
    // Money::fromVariant and print it with Money::toString or
    // Money::toCompactString.
    Money sump;
    std::string mkb;
    std::string usl;
    std::string profil;
    std::string date_z_1;
    std::string date_z_2;
    std::string mo;
    std::string lpu;
    std::string datedoc;
    std::string number;
};

// One counted combination of the DN statistics.
struct DNStatRecord {
    std::string MO;   // code of the medical organisation
    std::string PRVS; // the doctor's specialty code
    int count = 0;    // how often the combination occurred
    std::string DS;   // diagnosis code
};
