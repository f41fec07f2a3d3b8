/*
 * Turns the command line, an INI file, the environment and files with secrets into one
 * HostSettings, or throws a Failure at the first value that is wrong. The sources are laid over
 * each other in a fixed order: built-in defaults, then the INI file, then the options, which are
 * gathered first because one of them may name the INI file. Secrets come last, since the INI file
 * may say where they lie, and the checks on the gate's address, token and TLS follow once those
 * values are final. The helpers write straight into the settings they are given, so a refusal
 * leaves them half filled, and the exception keeps them from the caller.
 */
#include "host/HostSettings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>
#include <type_traits>

#include "platform/Failure.h"
#include "platform/Secrets.h"

namespace {

// The same number that HostUsage() gives as the exit status for a wrong setting or option; the two
// have to stay equal.
constexpr int32_t kSettingFailure = 2;

// Does not return, and the callers build on that: the code after a failed check runs on without an
// else, as if the value were good.
[[noreturn]] void Refuse(const std::string& message) {
    throw Failure(kSettingFailure, "cvbhost", message);
}

// A settings file that is there but out of this user's reach (its folder's or its own mode).
[[noreturn]] void RefuseUnreadable(const std::filesystem::path& file, int error) {
    // `error` is an errno value, which the generic category turns into words; EACCES gives the
    // text for a refused permission.
    Refuse("the settings file " + file.string() + " cannot be read: " +
           std::generic_category().message(error) + " (run the program as the user it belongs to)");
}

// Gives the folder named by `variable`, else `fallbackBelowHome` under HOME. HOME is looked at
// only when it is needed, so a host with both XDG variables set runs without it.
std::filesystem::path XdgFolder(const char* variable, const char* fallbackBelowHome) {
    const char* value = std::getenv(variable);
    // An unset, empty or relative value is passed over: XDG_CONFIG_HOME=conf leads to
    // $HOME/.config, not to a folder that would change with the working directory.
    if (value && *value == '/') return value;
    const char* home = std::getenv("HOME");
    if (!home || !*home) Refuse(std::string("neither ") + variable + " nor HOME is set");
    return std::filesystem::path(home) / fallbackBelowHome;
}

// Reads `text` as a number of the target's own type and refuses it outside `low` to `high`, both
// of which are allowed. `what` names the setting in the message.
template <typename Number>
Number ParseNumber(const std::string& text, const std::string& what, Number low, Number high) {
    Number value{};
    // from_chars knows no locale and skips no blanks, and it reports a number too big for the type
    // instead of wrapping it. For a port, "70000" overflows uint16_t and is refused, and "-1" is
    // no number for an unsigned type. "80x" stops at the x, so the end pointer shows that text is
    // left over.
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || value < low ||
        value > high)
        Refuse(what + " must be a whole number from " + std::to_string(low) + " to " +
               std::to_string(high) + ", not \"" + text + "\"");
    return value;
}

// "ADDR:PORT", with IPv6 addresses in brackets ("[::1]:8740").
void ParseListen(const std::string& text, HostSettings& settings) {
    // The last colon parts address from port, so the colons within "[::1]:8740" stay with the
    // address. A colon in first place, as in ":8740", would mean an empty address and is refused.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        Refuse("--listen must be ADDRESS:PORT, not \"" + text + "\"");
    std::string address = text.substr(0, colon);
    // The brackets belong to the notation only: "[::1]" becomes "::1", the form that inet_pton()
    // in IsLoopback() understands.
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    settings.gate.address = address;
    settings.gate.port = ParseNumber<uint16_t>(text.substr(colon + 1), "the gate's port", 0, 65535);
}

// Each key that ReadIni() lets through, written as section/key. A new setting must be entered here
// as well as read, or a file that uses it is refused as having an unknown setting. The clear-text
// keys database/password and gate/token are left out and get a refusal of their own.
constexpr const char* kIniKeys[] = {
    "database/user",
    "database/server",
    "database/name",
    "database/password_file",
    "database/busy_timeout_ms",
    "database/sslmode",
    "database/sslrootcert",
    "database/connect_timeout_s",
    "gate/address",
    "gate/port",
    "gate/max_document_bytes",
    "gate/token_file",
    "gate/max_header_bytes",
    "gate/header_timeout_ms",
    "gate/body_timeout_ms",
    "gate/idle_timeout_ms",
    "gate/max_connections",
    "gate/max_connections_per_address",
    "gate/allow_unauthenticated_network",
    "gate/tls_certificate",
    "gate/tls_key",
    "gate/redelivery_window_s",
    "gate/idempotency_retention_days",
};

// QSettings reads an unquoted value with a comma as a list, whose toString() is empty: the host
// would quietly run on the default database instead of the one named.
std::string IniText(QSettings& ini, const char* key) {
    // An unquoted db1:5432,db2:5432 arrives here as a list of two strings; in double quotes it
    // arrives as one string.
    const QVariant value = ini.value(key);
    if (value.typeId() == QMetaType::QStringList)
        Refuse("the setting " + std::string(key) + " in the settings file " +
               ini.fileName().toStdString() +
               " holds a comma; put the whole value in double quotes");
    // A key that is not in the file gives an empty string, which ReadIni() uses for the file names
    // it fetches without asking contains() first.
    return value.toString().toStdString();
}

// The limits that hold for every client of the gate.
void ReadGateLimits(QSettings& ini, HostSettings& settings) {
    // The type of `target` chooses how the text is parsed, and the limits are cast to that type,
    // so one lambda serves fields of different integer types. A key that is absent leaves the
    // default in place.
    auto number = [&ini](const char* key, auto& target, auto low, auto high) {
        using Number = std::remove_reference_t<decltype(target)>;
        if (ini.contains(key))
            target = ParseNumber<Number>(IniText(ini, key), key, static_cast<Number>(low),
                                         static_cast<Number>(high));
    };
    // A duration in whole units of its own type (milliseconds, seconds).
    auto duration = [&ini](const char* key, auto& target, int low, int high) {
        using Duration = std::remove_reference_t<decltype(target)>;
        // The number becomes a count of whatever unit the field has; nothing is converted. The
        // unit in the key's name (_ms, _s) and the field's duration type therefore have to agree.
        if (ini.contains(key))
            target = Duration(ParseNumber<int>(IniText(ini, key), key, low, high));
    };
    CVaneTransportOptions& gate = settings.gate;
    // The upper limit is 16 MiB, 16777216 bytes.
    number("gate/max_header_bytes", gate.maxHeaderBytes, 1024, size_t{16} << 20);
    duration("gate/header_timeout_ms", gate.headerTimeout, 1, 3600000);
    duration("gate/body_timeout_ms", gate.bodyTimeout, 1, 3600000);
    duration("gate/idle_timeout_ms", gate.idleTimeout, 1, 3600000);
    number("gate/max_connections", gate.maxConnections, 1, 100000);
    // Here 0 is allowed and means no limit, while max_connections must be at least 1.
    number("gate/max_connections_per_address", gate.maxConnectionsPerAddress, 0, 100000);
    // From 0, which turns the window off, to 31 days, 2678400 seconds. LoadHostSettings() looks at
    // this value later to decide whether every document gets a digest.
    duration("gate/redelivery_window_s", settings.redelivery.window, 0, 31 * 86400);
    // Days are counted as 24 hours each, so 7 gives 168 hours. At least one day is asked for;
    // there is no value here that turns the memory off.
    if (ini.contains("gate/idempotency_retention_days"))
        settings.redelivery.retention =
            std::chrono::hours(24) *
            ParseNumber<int>(IniText(ini, "gate/idempotency_retention_days"),
                             "gate/idempotency_retention_days", 1, 3650);
    if (ini.contains("gate/allow_unauthenticated_network")) {
        // Only the two exact lower-case words count. "True", "yes" or "1" is refused rather than
        // guessed at, as this switch decides whether a gate without a token may face the network.
        const std::string text = IniText(ini, "gate/allow_unauthenticated_network");
        if (text == "true")
            settings.allowUnauthenticatedNetwork = true;
        else if (text == "false")
            settings.allowUnauthenticatedNetwork = false;
        else
            Refuse("gate/allow_unauthenticated_network must be true or false, not \"" + text +
                   "\"");
    }
}

// True for addresses only this machine can reach: 127.0.0.0/8, ::1 and "localhost".
bool IsLoopback(const std::string& address) {
    // Judges the text alone and looks up no name: apart from "localhost", a host name counts as
    // reachable from outside even if it resolves to this machine. An empty address counts so too.
    if (address == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

// The files the secrets come from; the INI file names them, their contents are read later.
struct SecretFiles {
    // Paths, not contents. An empty one means that the INI file names no such file, and all of
    // them stay empty when there is no INI file.
    std::string password, token;
    // [gate] tls_certificate and tls_key (owner-only, or the systemd credential gate-tls-key).
    std::string tlsCertificate, tlsKey;
};

// Lays the INI file over the defaults in `settings` and notes the secrets' paths in `files`. It
// must run before the options are applied, because it overwrites whatever the fields hold.
void ReadIni(const std::filesystem::path& file, HostSettings& settings, SecretFiles& files) {
    QSettings ini(QString::fromStdString(file.string()), QSettings::IniFormat);
    // QSettings reports trouble through status() and throws nothing, so without these checks an
    // unreadable file would look like an empty one. It gives no errno either, hence the fixed
    // EACCES.
    if (ini.status() == QSettings::AccessError) RefuseUnreadable(file, EACCES);
    if (ini.status() != QSettings::NoError)
        Refuse("cannot read the settings file " + file.string());
    // Comes before the search for unknown keys, which would also stop at these two but would not
    // tell the operator what to do instead. The key alone is enough: an empty password is refused
    // as well.
    if (ini.contains("database/password") || ini.contains("gate/token"))
        Refuse("the settings file " + file.string() +
               " holds a password or token in the clear; name an owner-only file with "
               "password_file / token_file, or use CVBHOST_DB_PASSWORD / CVBHOST_GATE_TOKEN");
    // A mistyped key or section would otherwise be passed over, and the host would run on a
    // default (another database, another address) without a word.
    for (const QString& key : ini.allKeys()) {
        // The comparison is exact, including upper and lower case, and covers the section: a
        // `port` written above any section header comes back as plain "port" and is unknown.
        bool known = false;
        for (const char* name : kIniKeys) known = known || key == QLatin1String(name);
        if (!known)
            Refuse("the settings file " + file.string() + " has an unknown setting \"" +
                   key.toStdString() + "\" (see --help for the settings it may hold)");
    }
    // contains() guards each field so that an absent key keeps its default. A key that is present
    // but empty does replace it: `server =` sets an empty server, which stands for the embedded
    // database.
    DatabaseLocation& database = settings.database;
    if (ini.contains("database/user")) database.user = IniText(ini, "database/user");
    if (ini.contains("database/server")) database.server = IniText(ini, "database/server");
    if (ini.contains("database/name")) database.database = IniText(ini, "database/name");
    // Up to one hour. The value also becomes the redelivery wait in LoadHostSettings().
    if (ini.contains("database/busy_timeout_ms"))
        database.lockTimeoutMs = ParseNumber<int>(IniText(ini, "database/busy_timeout_ms"),
                                                  "database/busy_timeout_ms", 0, 3600000);
    if (ini.contains("database/sslmode")) {
        database.sslMode = IniText(ini, "database/sslmode");
        // Checked here so that a misspelt mode ends the start with a list of the valid ones. The
        // match is exact, so "Require" is refused.
        bool known = false;
        for (const char* mode :
             {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"})
            known = known || database.sslMode == mode;
        if (!known)
            Refuse(
                "database/sslmode must be disable, allow, prefer, require, verify-ca or "
                "verify-full, not \"" +
                database.sslMode + "\"");
    }
    if (ini.contains("database/sslrootcert"))
        database.sslRootCert = IniText(ini, "database/sslrootcert");
    if (ini.contains("database/connect_timeout_s"))
        database.connectTimeoutS = ParseNumber<int>(IniText(ini, "database/connect_timeout_s"),
                                                    "database/connect_timeout_s", 2, 3600);
    // No contains() is needed for the file names: an absent key and an empty value both mean that
    // no file is named.
    files.password = IniText(ini, "database/password_file");
    if (ini.contains("gate/address")) settings.gate.address = IniText(ini, "gate/address");
    if (ini.contains("gate/port"))
        settings.gate.port =
            ParseNumber<uint16_t>(IniText(ini, "gate/port"), "gate/port", 0, 65535);
    // The upper bound is all that size_t can hold, so only 0, text that is no number and an
    // overflow are refused.
    if (ini.contains("gate/max_document_bytes"))
        settings.gate.maxDocumentBytes =
            ParseNumber<size_t>(IniText(ini, "gate/max_document_bytes"), "gate/max_document_bytes",
                                1, std::numeric_limits<size_t>::max());
    files.token = IniText(ini, "gate/token_file");
    files.tlsCertificate = IniText(ini, "gate/tls_certificate");
    files.tlsKey = IniText(ini, "gate/tls_key");
    // These limits have no command-line option, so what is read here is final.
    ReadGateLimits(ini, settings);
}

// A certificate is no secret, but a large file named by mistake is not read into memory.
std::string ReadCertificate(const std::string& path) {
    std::error_code error;
    // The overload with an error code keeps a missing file from throwing a filesystem_error, which
    // would bypass Refuse() and its message.
    const auto size = std::filesystem::file_size(path, error);
    // When the size cannot be had, the second test is skipped and `error` keeps the first reason.
    // When the path exists but is a device, say, `error` may be clear, and the message names the
    // kind of file instead.
    if (error || !std::filesystem::is_regular_file(path, error))
        Refuse("the gate's TLS certificate " + path + " cannot be read" +
               (error ? ": " + error.message() : std::string(": not a regular file")));
    // The limit is 1 MiB, tested before the file is opened.
    if (size > (std::uintmax_t{1} << 20))
        Refuse("the gate's TLS certificate " + path + " is too large for a certificate");
    // The extra parentheses around the first iterator are needed: without them the next statement
    // would declare a function instead of a string.
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Catches a file that could be examined but not opened: the failed open sets the fail bit
    // without the end-of-file bit.
    if (!in && !in.eof()) Refuse("the gate's TLS certificate " + path + " cannot be read");
    // Looks only for the PEM marker, which is enough to catch a wrong file named by mistake; the
    // certificate itself is not parsed here.
    if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
        Refuse("the gate's TLS certificate " + path + " holds no PEM certificate");
    return text;
}

// Both or neither: a certificate without its key (or the other way round) is a setting half made.
void ReadGateTls(HostSettings& settings, const SecretFiles& files) {
    std::string& key = settings.gate.tlsKey;
    // The two null arguments stand where the token's call names its environment variables: the key
    // has none and comes from the INI's file or the systemd credential.
    key = cvb::ReadSecret(nullptr, nullptr, files.tlsKey, cvb::kGateTlsKeyCredential);
    // Neither is set, so the gate goes without TLS, and both fields stay empty. LoadHostSettings()
    // reads the empty certificate as "no TLS" when it decides on its warning.
    if (files.tlsCertificate.empty() && key.empty()) return;
    if (files.tlsCertificate.empty())
        Refuse(
            "the gate has a TLS key but no certificate; name its PEM file with [gate] "
            "tls_certificate");
    if (key.empty())
        Refuse(
            "[gate] tls_certificate needs its key: name an owner-only PEM file with [gate] "
            "tls_key, or pass it as the systemd credential " +
            std::string(cvb::kGateTlsKeyCredential));
    // The tail of the marker is matched, so that "BEGIN PRIVATE KEY-----" and "BEGIN RSA PRIVATE
    // KEY-----" both pass.
    if (key.find("PRIVATE KEY-----") == std::string::npos)
        Refuse("the gate's TLS key holds no PEM private key");
    settings.gate.tlsCertificate = ReadCertificate(files.tlsCertificate);
}

// A variable that is set but empty counts as not set.
bool NonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// A token file that holds nothing would leave the gate open to every caller while the operator
// believes it closed; a token with blanks or control characters cannot travel in an HTTP header
// as it is, so every request would be refused. Neither is used. The token itself is never named.
void CheckGateToken(const std::string& token, const std::string& tokenFileFromIni) {
    // True also when no token is set up at all; `configured` then tells the two cases apart.
    // Having no token is allowed here, and LoadHostSettings() decides whether the address permits
    // it.
    const bool fromFile = !NonEmptyEnv(cvb::kGateTokenEnv);
    const bool configured = !fromFile || NonEmptyEnv(cvb::kGateTokenFileEnv) ||
                            !cvb::CredentialFile(cvb::kGateTokenCredential).empty() ||
                            !tokenFileFromIni.empty();
    if (!configured) return;
    // Names the source the operator has to mend, since the message must not show the token.
    const std::string where = fromFile ? "the gate's token file" : cvb::kGateTokenEnv;
    if (token.empty()) Refuse(where + " holds no token; put the token in it or remove the setting");
    // Bytes 0x21 to 0x7e pass. The blank, control characters, DEL and each byte of a UTF-8 letter
    // beyond ASCII are refused.
    for (char c : token)
        if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f)
            Refuse(where +
                   " holds a token with blanks, line ends or other characters that an HTTP "
                   "header cannot carry; use visible ASCII characters only");
}

}  // namespace

// `args` holds the arguments without the program's name, as reading starts at index 0. With
// `gateSecrets` false, the gate's token and TLS files are neither read nor checked, so the result
// is not fit for opening the gate.
HostSettings LoadHostSettings(const std::vector<std::string>& args, bool gateSecrets) {
    HostSettings settings;
    settings.configFile = XdgFolder("XDG_CONFIG_HOME", ".config") / "cvbhost" / "cvbhost.ini";
    settings.dataFolder = XdgFolder("XDG_DATA_HOME", ".local/share") / "cvbhost";

    // First pass: the options, kept aside so that they win over the INI file.
    struct Option {
        std::string name;
        std::string value;
    };
    // Kept in the order given. They are applied in that order too, so the last of a repeated
    // option wins.
    std::vector<Option> options;
    // The options that take a value. A name added here also needs a line in the second pass below,
    // or it would be accepted and have no effect.
    static const char* const kValued[] = {"--config",  "--db-server", "--db-name",
                                          "--db-user", "--listen",    "--max-document-bytes"};
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::string value;
        bool hasValue = false;
        // Splits at the first equals sign only, so "--config=a=b" gives the value "a=b". Arguments
        // that do not begin with two dashes are left whole.
        if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            hasValue = true;
        }
        bool valued = false;
        for (const char* name : kValued) valued = valued || arg == name;
        if (valued) {
            if (!hasValue) {
                // The following argument is taken as the value whatever it looks like, and the
                // index moves past it so that it is not read as an option. An empty value is
                // possible, as in "--db-server=", and picks the embedded database.
                if (i + 1 >= args.size()) Refuse(arg + " needs a value");
                value = args[++i];
            }
            options.push_back({arg, value});
        } else if (arg == "--db-password" || arg == "--token") {
            // Also in the --name=value form, which would otherwise be answered "takes no value".
            Refuse(arg +
                   " is not taken on the command line, where other users can read it; "
                   "use the environment variable or an owner-only file (see --help)");
        } else if (hasValue) {
            // Stands before the plain switches, so that "--headless=no" is refused instead of
            // switching headless on.
            Refuse(arg + " takes no value");
        } else if (arg == "--headless") {
            settings.headless = true;
        } else if (arg == "--show") {
            // --show and --menu share one field, so the later of the two counts.
            settings.command = HostSettings::Command::Show;
        } else if (arg == "--menu") {
            settings.command = HostSettings::Command::Menu;
        } else if (arg == "--help" || arg == "-h") {
            // Returns at once, before the settings file or a secret is touched, so the help can be
            // read even when the settings file is broken. Arguments after it are not looked at.
            settings.command = HostSettings::Command::Help;
            return settings;
        } else if (arg == "--version") {
            settings.command = HostSettings::Command::Version;
            return settings;
        } else {
            Refuse("unknown option \"" + arg + "\" (see --help)");
        }
    }

    // The one option needed early: it says which INI file to read.
    for (const Option& option : options)
        if (option.name == "--config") settings.configFile = option.value;

    SecretFiles files;
    std::error_code examined;
    // A missing file gives false and no error. An error means that the question could not be
    // answered, for instance because a folder on the way may not be entered, and is not taken for
    // "no file".
    const bool configExists = std::filesystem::exists(settings.configFile, examined);
    if (examined) RefuseUnreadable(settings.configFile, examined.value());
    if (configExists) {
        ReadIni(settings.configFile, settings, files);
    } else {
        // The default file may be missing, and the host then runs on its defaults. A file asked
        // for with --config must exist, or a mistyped path would go unnoticed.
        bool named = false;
        for (const Option& option : options) named = named || option.name == "--config";
        if (named) Refuse("the settings file " + settings.configFile.string() + " does not exist");
    }

    // Runs after ReadIni() so that an option overwrites the same setting from the file. Numbers
    // have the same limits as there.
    for (const Option& option : options) {
        if (option.name == "--db-server") settings.database.server = option.value;
        if (option.name == "--db-name") settings.database.database = option.value;
        if (option.name == "--db-user") settings.database.user = option.value;
        if (option.name == "--listen") ParseListen(option.value, settings);
        if (option.name == "--max-document-bytes")
            settings.gate.maxDocumentBytes = ParseNumber<size_t>(
                option.value, "--max-document-bytes", 1, std::numeric_limits<size_t>::max());
    }

    // No option or INI key changes the data folder; only XDG_DATA_HOME or HOME does.
    settings.database.dataFolder = settings.dataFolder;
    // Has to wait for ReadIni(), which supplies `files.password`.
    settings.database.password = cvb::ReadSecret(cvb::kDbPasswordEnv, cvb::kDbPasswordFileEnv,
                                                 files.password, cvb::kDbPasswordCredential);
    // Copied after the INI file is read, so that the wait follows a changed busy_timeout_ms: 5000
    // there gives a wait of five seconds here.
    settings.redelivery.wait = std::chrono::milliseconds(settings.database.lockTimeoutMs);
    if (!gateSecrets) return settings;
    CVaneTransportOptions& gate = settings.gate;
    // With a window, every delivered document's digest is made; else only those with a key.
    gate.digestDocuments = settings.redelivery.window.count() > 0;
    gate.token = cvb::ReadSecret(cvb::kGateTokenEnv, cvb::kGateTokenFileEnv, files.token,
                                 cvb::kGateTokenCredential);
    // Must come before the address check below. An empty token file then gets a message about that
    // file, and is not taken for a gate that was meant to have no token.
    CheckGateToken(gate.token, files.token);
    // Anyone who reaches the port could deliver, or log the gate off until a restart.
    if (settings.command == HostSettings::Command::Run && gate.token.empty() &&
        !IsLoopback(gate.address) && !settings.allowUnauthenticatedNetwork)
        Refuse("the gate would listen on " + gate.address +
               ", which other machines can reach, without a token; set one with "
               "CVBHOST_GATE_TOKEN_FILE (or [gate] token_file) naming an owner-only file, or "
               "CVBHOST_GATE_TOKEN, or, unsafe, allow it with "
               "allow_unauthenticated_network = true in [gate]");
    // Only a host that is to run needs the certificate and key; --show and --menu work without
    // access to those files.
    if (settings.command == HostSettings::Command::Run) {
        ReadGateTls(settings, files);
        if (!gate.token.empty() && !IsLoopback(gate.address) && gate.tlsCertificate.empty())
            settings.gateWarning =
                "the gate on " + gate.address +
                " takes its token in the clear: anyone who can watch the network can read it; "
                "set [gate] tls_certificate and tls_key";
    }
    return settings;
}

// The defaults, keys and exit statuses in this text are written by hand. A change to kIniKeys,
// kValued or a default has to be repeated here, all the more as the refusals send the operator to
// --help.
std::string HostUsage() {
    // A raw string: line breaks, quotes and indentation are printed as they stand, and only a
    // closing parenthesis directly followed by a double quote ends it.
    return R"(Usage: cvbhost [OPTION]...
Numbers, stores and answers building regulations submissions delivered through the gate.

Options:
  --config FILE              settings file (default $XDG_CONFIG_HOME/cvbhost/cvbhost.ini)
  --db-server S              database server (PostgreSQL): HOST, HOST:PORT, [ADDRESS]:PORT or
                             the folder of its socket, or several comma-separated (a primary
                             and its standbys: the host writes to the one that takes writes);
                             empty or "embedded" for the embedded database
  --db-name N                database name; for the embedded database a file, relative to
                             the data folder $XDG_DATA_HOME/cvbhost (default cvbhost.db)
  --db-user U                database user name
  --listen ADDR:PORT         where the gate listens (default 127.0.0.1:8740; port 0: any free)
  --max-document-bytes N     largest document the gate accepts (default 67108864)
  --headless                 run without showing anything, even with a display
  --show                     show or hide the window of the host running for this data folder
  --menu                     open the Corvane menu of the host running for this data folder
  --help                     this text
  --version                  product name and version

Settings file (INI):
  [database] user, server (several: "db1:5432,db2:5432", in double quotes), name,
             password_file, busy_timeout_ms,
             sslmode (default prefer), sslrootcert, connect_timeout_s (default 10)
  [gate]     address, port, max_document_bytes, token_file,
             max_header_bytes (default 65536; more gets 431, a longer request line 414),
             header_timeout_ms (10000), body_timeout_ms (60000), idle_timeout_ms (30000),
             max_connections (256; when full, the connection longest without a request
             makes room), max_connections_per_address (32; 0: no limit),
             allow_unauthenticated_network (false; true is UNSAFE: lets a non-loopback
             address serve without a token),
             redelivery_window_s (0: off; the same bytes within it get the first answer),
             idempotency_retention_days (7; how long an Idempotency-Key is remembered),
             tls_certificate, tls_key (PEM files, the key owner-only: HTTPS only)

Environment:
  CVBHOST_DB_PASSWORD, CVBHOST_DB_PASSWORD_FILE   database password, or a file holding it
  CVBHOST_GATE_TOKEN, CVBHOST_GATE_TOKEN_FILE     bearer token the gate requires, or a file
  CREDENTIALS_DIRECTORY                           under systemd: the credentials db-password,
                                                  gate-token and gate-tls-key (LoadCredential=),
                                                  read after the variables above and before the
                                                  INI's files
  Files holding a secret must be readable by their owner only (chmod 600).

Monitoring: GET /healthz (200, or 503 with the reason) and GET /metrics (Prometheus text
format), behind the gate's token like every other request.

Exit status: 0 after a normal end (File > Exit, SIGTERM, SIGINT, SIGHUP); 1 when the host
cannot start (the reason is on standard error); 2 for a wrong setting or option, or a
non-loopback --listen address without a token. --show and --menu:
0 when the running host took the command; 1 when no host is running for the data folder or it
has no notification icon.
)";
}
