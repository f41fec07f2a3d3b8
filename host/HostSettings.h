// HostSettings: everything cvbhost is told at start, from its INI file, command line and
// environment.
//
// Order of precedence: command-line option, then the INI file ($XDG_CONFIG_HOME/cvbhost/
// cvbhost.ini or --config FILE), then the built-in default. The database password and the gate
// token never come from the command line or the INI file in the clear: they come from
// CVBHOST_DB_PASSWORD / CVBHOST_GATE_TOKEN or from the owner-only files named by
// CVBHOST_DB_PASSWORD_FILE / CVBHOST_GATE_TOKEN_FILE (or the INI keys password_file and
// token_file). Loading throws Failure with a message fit for an operator for any wrong setting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "middleware/SubmissionArchive.h"

struct HostSettings {
    enum class Command { Run, Show, Menu, Help, Version };
    Command command = Command::Run;

    std::filesystem::path configFile;  // the INI file read (may not exist)
    std::filesystem::path dataFolder;  // $XDG_DATA_HOME/cvbhost; created when the host runs

    // The four logon settings.
    std::string dbUser;
    std::string dbPassword;
    std::string dbServer;  // empty or "embedded": the embedded database; else one server or
                           // several, comma-separated
    std::string dbName = "cvbhost.db";
    int dbBusyTimeoutMs = 5000;
    // Database server only: libpq's sslmode, the CA certificate file, one connect attempt's limit.
    std::string dbSslMode = "prefer";
    std::string dbSslRootCert;
    int dbConnectTimeoutS = 10;

    // The gate's transport.
    std::string listenAddress = "127.0.0.1";
    uint16_t listenPort = 8740;
    size_t maxDocumentBytes = size_t{64} << 20;
    std::string gateToken;
    // What no client may exceed ([gate] settings).
    size_t maxHeaderBytes = size_t{64} << 10;
    int headerTimeoutMs = 10000;
    int bodyTimeoutMs = 60000;
    int idleTimeoutMs = 30000;
    unsigned maxConnections = 256;
    unsigned maxConnectionsPerAddress = 32;  // 0: no limit per address
    // Unsafe: lets a gate on a non-loopback address serve without a token.
    bool allowUnauthenticatedNetwork = false;
    // [gate] tls_certificate and tls_key (owner-only, or the systemd credential gate-tls-key):
    // the gate speaks HTTPS only. The PEM texts are read at start-up (Run only).
    std::string tlsCertificateFile;
    std::string tlsKeyFile;
    std::string tlsCertificate;
    std::string tlsKey;
    // Said on standard error and the status line at start-up: a token that would cross a network
    // in the clear. Empty when there is nothing to warn of.
    std::string gateWarning;
    // Deliveries sent again: the same bytes within the window get the first answer (0: off);
    // how long an Idempotency-Key's answer is kept.
    int redeliveryWindowS = 0;
    int idempotencyRetentionDays = 7;

    bool headless = false;  // --headless, or no display to be had
};

// Reads the settings for the command line `args` (without the program name).
HostSettings LoadHostSettings(const std::vector<std::string>& args);

// The --help text.
std::string HostUsage();

// Where the settings' database is, for reading it beside the host (cvbadmin, the health check).
ArchiveLocation DatabaseLocation(const HostSettings& settings);
