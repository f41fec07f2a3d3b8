// Failure: the one way the program reports that a step could not be carried out.
//
// A failure carries a signed 32-bit number, the source that raised it and a description. Routines
// that handle failures catch it; everything else lets it travel to its caller. Descriptions are
// shown to operators and stored in logs, so they never carry a secret.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

// The numbers of the failures the program raises of its own, each with one name, here and
// nowhere else. They follow the classic runtime's and its data-access engine's numbering (callers
// and logs compare them, so they never change). Other layers add numbers that are not ours:
// SQLite's extended result codes, the HTTP transport's and the registry's answers.
inline constexpr int32_t kFailureInvalidArgument = 5;      // invalid procedure call or argument
inline constexpr int32_t kFailureOverflow = 6;             // a number beyond its type
inline constexpr int32_t kFailureSubscriptOutOfRange = 9;  // a position outside a table, a
                                                           // field position or column name
                                                           // outside a database table
inline constexpr int32_t kFailureTypeMismatch = 13;        // a value without the form needed
inline constexpr int32_t kFailureFileNotFound = 53;        // a file that does not exist: a secret's
                                                           // file, a database file missing
inline constexpr int32_t kFailurePermissionDenied = 70;    // a file the program may not use
inline constexpr int32_t kFailureFileAccess = 75;          // a path or file that cannot be used
inline constexpr int32_t kFailureNotConnected = 91;        // a connection used before it connected
inline constexpr int32_t kFailureCannotCreate = 429;       // an object (the gate) not created
// The database's.
inline constexpr int32_t kFailureNoCurrentRecord = 3021;  // a call out of order on a table (no
                                                          // current record, the table closed, a
                                                          // record still open)
inline constexpr int32_t kFailureClaimLost = 3022;        // a delivery key's claim taken over
inline constexpr int32_t kFailureFileGone = 3044;         // the open database file is no longer
                                                          // the file at its path
inline constexpr int32_t kFailureNoSuchTable = 3078;      // no table of that name; a database
                                                          // without the host's tables
inline constexpr int32_t kFailureStatement = 3146;        // a database server refused a statement
inline constexpr int32_t kFailureConnection = 3151;       // a database server not reached, the
                                                          // logon refused or the connection lost
inline constexpr int32_t kFailureNotSupported = 3251;     // a step the engine cannot do on request
inline constexpr int32_t kFailureTableShape = 3265;       // a table of the host with other columns
                                                          // than the host needs

class Failure : public std::exception {
public:
    Failure(int32_t number, std::string source, std::string description)
        : m_lngNumber(number),
          m_strSource(std::move(source)),
          m_strDescription(std::move(description)) {}

    int32_t Number() const noexcept { return m_lngNumber; }
    const std::string& Source() const noexcept { return m_strSource; }
    const std::string& Description() const noexcept { return m_strDescription; }
    const char* what() const noexcept override { return m_strDescription.c_str(); }

private:
    int32_t m_lngNumber;
    std::string m_strSource;
    std::string m_strDescription;
};
