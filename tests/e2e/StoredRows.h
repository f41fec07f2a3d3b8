// Reading what hosts answered and stored on a PostgreSQL server, for the end-to-end tests that
// check that every -1 has its row and that no number went to two documents.
#pragma once

#include <map>
#include <sstream>
#include <string>

#include "PgServer.h"

namespace e2e {

// The number in an answered document's APPNO ("1", then "BCUID-2", ...), 0 when there is none.
inline long Number(const std::string& document) {
    size_t open = document.find("APPNO>");  // the opening tag, with or without a prefix
    if (open == std::string::npos) return 0;
    open += 6;
    std::string text = document.substr(open, document.find('<', open) - open);
    if (text.rfind("BCUID-", 0) == 0) text.erase(0, 6);
    try {
        return std::stol(text);
    } catch (...) {
        return 0;
    }
}

// The stored submissions of `database` on `server`: number -> document, byte for byte.
inline std::map<long, std::string> StoredDocuments(const PgServer& server,
                                                   const std::string& database) {
    const std::string stored = server.Psql(
        "SELECT \"SAPID\", encode(convert_to(\"SAPXML\", 'UTF8'), 'hex') FROM "
        "\"BuildControl_Submitaplan\"",
        database);
    std::map<long, std::string> rows;
    std::istringstream lines(stored);
    for (std::string line; std::getline(lines, line);) {
        const size_t bar = line.find('|');
        const std::string hex = line.substr(bar + 1);
        std::string text;
        for (size_t k = 0; k + 1 < hex.size(); k += 2)
            text += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
        rows[Number("APPNO>" + line.substr(0, bar) + "<")] = text;
    }
    return rows;
}

}  // namespace e2e
