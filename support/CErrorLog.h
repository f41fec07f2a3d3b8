// CErrorLog: appends failure records to "Error.log" in the running executable's folder.
//
// A record is six CR LF lines: "Error Date =", "Error Time =", "Error Value =",
// "Error Description =" and "Error Procedure =", each followed directly by the caller's text
// (converted to the ANSI code page, otherwise unchanged), then an empty line. The five texts are
// those of CRegistry's Error event, in the same order, so a handler can pass them on unchanged.
//
// The object keeps only where to find the folder: each call asks for it and works out the path
// again, and the file is open only inside one WriteError, in append mode, so other programs may
// read, copy or remove it between records. Nothing is thrown; every failure answers 0 (false).
// Safe to use from any thread as long as the folder source is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

class CErrorLog {
public:
    // Answers the folder that holds the log; an empty path when it is unknown.
    using FolderSource = std::function<std::filesystem::path()>;

    // The log in the running executable's folder.
    CErrorLog();
    // The log in the folder that `folder` answers at each call (a test's temporary folder).
    explicit CErrorLog(FolderSource folder);

    // Removes the log file. -1 when it was deleted; 0 otherwise, a missing file included.
    int16_t Delete() noexcept;

    // Appends one record. -1 when the whole record was written and the file closed; 0 on any
    // failure, which leaves the lines already written in the file.
    int16_t WriteError(std::string vstrErrorDate, std::string vstrErrorTime,
                       std::string vstrErrorValue, std::string vstrErrorDescription,
                       std::string vstrErrorProcedure) noexcept;

private:
    friend class CErrorLogTestAccess;

    // The log's folder, "/" and "Error.log"; empty when the folder is unknown.
    std::string LogFilePath() const noexcept;

    FolderSource m_folder;
};
