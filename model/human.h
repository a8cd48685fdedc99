#pragma once

#include "model/identytype.h"

#include <QObject>

#include <map>
#include <string>

// One attachment of a person to a medical organisation: "id", "pid", "lpu",
// "subdiv", "lpudt", "lpudx", "lpuauto", "method", "ss_doctor", "district",
// and "mzcode" (regional register) or "areaType" (federal register); dates
// as "yyyy-MM-dd". An empty map means no current attachment (or not read).
using AttachInfoMap = std::map<std::string, std::string>;

// The person record that every lookup fills. Lookups create it on the heap
// with a null parent and hand it to the caller, who deletes it. All texts are
// UTF-8. A new record has empty texts, SMO 0, both flags false and an empty
// attachment map.
class Human : public QObject
{
    Q_OBJECT

public:
    explicit Human(QObject* parent = nullptr);
    ~Human() override;

    bool isAlive() const { return m_alive; }
    void setAlive(bool alive) { m_alive = alive; }

    bool isActive() const { return m_active; }
    void setActive(bool active) { m_active = active; }

    // Row id in the regional register (dbo.people ID); empty for a federal record.
    std::string ID() const { return m_ID; }
    void setID(std::string v) { m_ID = std::move(v); }

    std::string oip() const { return m_oip; }
    void setOIP(std::string v) { m_oip = std::move(v); }

    std::string fam() const { return m_fam; }
    void setFam(std::string v) { m_fam = std::move(v); }

    std::string name() const { return m_name; }
    void setName(std::string v) { m_name = std::move(v); }

    // Patronymic. The setter's spelling is the established one.
    std::string secondName() const { return m_secondName; }
    void setsSecondName(std::string v) { m_secondName = std::move(v); }

    std::string snils() const { return m_snils; }
    void setSnils(std::string v) { m_snils = std::move(v); }

    std::string enp() const { return m_enp; }
    void setENP(std::string v) { m_enp = std::move(v); }

    std::string polis() const { return m_polis; }
    void setPolis(std::string v) { m_polis = std::move(v); }

    // Birth date, "yyyy-MM-dd".
    std::string BD() const { return m_BD; }
    void setBD(std::string v) { m_BD = std::move(v); }

    // Death date, "yyyy-MM-dd"; empty while alive.
    std::string DD() const { return m_DD; }
    void setDD(std::string v) { m_DD = std::move(v); }

    // Five-digit insurer code (region digits, insurer digits); 0 means none.
    int SMO() const { return m_SMO; }
    void setSMO(int v) { m_SMO = v; }

    // Code of the medical organisation of the current attachment.
    std::string Attach() const { return m_Attach; }
    void setAttach(std::string v) { m_Attach = std::move(v); }

    // The current attachment in full. The getter returns a copy: reading an
    // absent key from it leaves the record's own map as it is.
    AttachInfoMap AttachInfo() const { return m_AttachInfo; }
    void setAttachInfo(AttachInfoMap v) { m_AttachInfo = std::move(v); }

    std::string SMOOGRN() const { return m_SMOOGRN; }
    void setSMOOGRN(std::string v) { m_SMOOGRN = std::move(v); }

    // Policy start date, "yyyy-MM-dd".
    std::string SMODateBegin() const { return m_SMODateBegin; }
    void setSMODateBegin(std::string v) { m_SMODateBegin = std::move(v); }

    std::string SmoName() const { return m_SmoName; }
    void setSmoName(std::string v) { m_SmoName = std::move(v); }

    // Start date of the current attachment, "yyyy-MM-dd".
    std::string AttachDateBegin() const { return m_AttachDateBegin; }
    void setAttachDateBegin(std::string v) { m_AttachDateBegin = std::move(v); }

    // No lookup fills it: it stays empty.
    std::string ActivityDateEnd() const { return m_ActivityDateEnd; }
    void setActivityDateEnd(std::string v) { m_ActivityDateEnd = std::move(v); }

    std::string SMOOKATO() const { return m_SMOOKATO; }
    void setSMOOKATO(std::string v) { m_SMOOKATO = std::move(v); }

    std::string DulSer() const { return m_DulSer; }
    void setDulSer(std::string v) { m_DulSer = std::move(v); }

    std::string DulNum() const { return m_DulNum; }
    void setDulNum(std::string v) { m_DulNum = std::move(v); }

    // Set by the regional lookup only.
    std::string phone() const { return m_phone; }
    void setPhone(std::string v) { m_phone = std::move(v); }

    // Set by the regional lookup only.
    std::string email() const { return m_email; }
    void setEmail(std::string v) { m_email = std::move(v); }

private:
    bool m_alive = false;
    bool m_active = false;
    std::string m_ID;
    std::string m_oip;
    std::string m_fam;
    std::string m_name;
    std::string m_secondName;
    std::string m_snils;
    std::string m_enp;
    std::string m_polis;
    std::string m_BD;
    std::string m_DD;
    int m_SMO = 0;
    std::string m_Attach;
    AttachInfoMap m_AttachInfo;
    std::string m_SMOOGRN;
    std::string m_SMODateBegin;
    std::string m_SmoName;
    std::string m_AttachDateBegin;
    std::string m_ActivityDateEnd;
    std::string m_SMOOKATO;
    std::string m_DulSer;
    std::string m_DulNum;
    std::string m_phone;
    std::string m_email;
};
