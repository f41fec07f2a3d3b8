// HostSettings: everything cvbhost is told at start, from its INI file, command line and
// environment, read once by LoadHostSettings and held as the values their users take:
//   database    the DatabaseLocation the connection, cvbadmin and the health check are handed
//               ([database] user, server (one or several, comma-separated), name,
//               busy_timeout_ms (the lock timeout, from which a server session's own bounds
//               follow), sslmode, sslrootcert, connect_timeout_s; --db-server, --db-name,
//               --db-user; the password)
//   gate        the transport's CVaneTransportOptions ([gate] address, port, limits, timeouts,
//               TLS certificate and key; --listen, --max-document-bytes; the token); main.cpp
//               adds only the callbacks
//   redelivery  the handler's RedeliverySettings ([gate] redelivery_window_s,
//               idempotency_retention_days; the wait is the lock timeout)
// The defaults are those structs' own; nothing here states them again.
//
// Order of precedence: command-line option, then the INI file ($XDG_CONFIG_HOME/cvbhost/
// cvbhost.ini or --config FILE), then the built-in default. The database password and the gate
// token never come from the command line or the INI file in the clear: they come from
// CVBHOST_DB_PASSWORD / CVBHOST_GATE_TOKEN or from the owner-only files named by
// CVBHOST_DB_PASSWORD_FILE / CVBHOST_GATE_TOKEN_FILE (or the INI keys password_file and
// token_file), or systemd's credentials; the TLS key from [gate] tls_key or the credential
// gate-tls-key. Loading throws Failure with a message fit for an operator for any wrong setting.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "gate/CVaneHttpTransport.h"
#include "intake/DeliveryKeys.h"
#include "storage/DatabaseLocation.h"

struct HostSettings {
    enum class Command { Run, Show, Menu, Help, Version };
    Command command = Command::Run;

    std::filesystem::path configFile;  // the INI file read (may not exist)
    std::filesystem::path dataFolder;  // $XDG_DATA_HOME/cvbhost, created when the host runs;
                                       // also database.dataFolder

    // Where the database is and how to log on: the one value the connection, the tools and the
    // health check take ([database] settings, --db-server, --db-name, --db-user; the password
    // from the environment or an owner-only file). Its defaults are DatabaseLocation's.
    DatabaseLocation database;

    // The gate's transport as it runs ([gate] settings, --listen, --max-document-bytes; the
    // token from the environment or an owner-only file; the TLS certificate and key as PEM
    // texts, read at start-up for Run only). Its defaults are the transport's. The host adds
    // only its callbacks (operations, refused).
    CVaneTransportOptions gate;
    // Unsafe: lets a gate on a non-loopback address serve without a token.
    bool allowUnauthenticatedNetwork = false;
    // Said on standard error and the status line at start-up: a token that would cross a network
    // in the clear. Empty when there is nothing to warn of.
    std::string gateWarning;
    // Deliveries sent again ([gate] redelivery_window_s, idempotency_retention_days); their wait
    // for another delivery of the same key is the database's lock timeout.
    RedeliverySettings redelivery;

    bool headless = false;  // --headless, or no display to be had
};

// Reads the settings for the command line `args` (without the program name). A reader of the
// database that serves no gate (cvbadmin) passes `gateSecrets` false: the gate's secrets (its token
// and TLS key, which the service's user may not read outside systemd) are then never read.
HostSettings LoadHostSettings(const std::vector<std::string>& args, bool gateSecrets = true);

// The --help text.
std::string HostUsage();
