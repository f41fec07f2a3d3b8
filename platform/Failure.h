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

// The numbers of the failures the program raises of its own, as the classic runtime numbers them
// (callers and logs compare them, so they never change). Other layers add numbers of their own:
// SQLite's result codes, the HTTP transport's and the registry's answers.
inline constexpr int32_t kFailureInvalidArgument = 5;      // invalid procedure call or argument
inline constexpr int32_t kFailureOverflow = 6;             // a number beyond its type
inline constexpr int32_t kFailureSubscriptOutOfRange = 9;  // a position outside a table
inline constexpr int32_t kFailureTypeMismatch = 13;        // a value without the form needed
inline constexpr int32_t kFailureFileNotFound = 53;        // a file that does not exist
inline constexpr int32_t kFailurePermissionDenied = 70;    // a file the program may not use
inline constexpr int32_t kFailureFileAccess = 75;          // a path or file that cannot be used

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
