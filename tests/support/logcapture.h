#pragma once

#include "model/daylog.h"

#include <string>
#include <vector>

// Collects the day-log lines written while it lives.
struct LogCapture {
    std::vector<std::string> lines;

    LogCapture()
    {
        DayLog::setSink([this](const std::string& l) { lines.push_back(l); });
    }
    ~LogCapture() { DayLog::setSink({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Some line holds `part`.
    bool has(const std::string& part) const
    {
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    }
};
