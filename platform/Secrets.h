// Secrets: the database password and the gate token, read from the environment or from a file
// that only its owner may read.
//
// A secret never travels on a command line or sits in the INI file in the clear. ReadSecret()
// looks, in this order, at an environment variable holding the secret itself, an environment
// variable naming a file, and a file named by the settings. The file's content is the secret, with
// one trailing line end removed. A file that its group or others may read or write is refused:
// the secret there is no longer private, and the operator should know rather than have it used;
// so is a file that another user owns, whatever its mode, since that user can change or read it.
//
// Failures name the file and the cause, never the content. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace cvb {

// Names of the variables the programs read.
inline constexpr const char* kDbPasswordEnv = "CVBHOST_DB_PASSWORD";
inline constexpr const char* kDbPasswordFileEnv = "CVBHOST_DB_PASSWORD_FILE";
inline constexpr const char* kGateTokenEnv = "CVBHOST_GATE_TOKEN";
inline constexpr const char* kGateTokenFileEnv = "CVBHOST_GATE_TOKEN_FILE";

// Names of the credentials a systemd unit passes with LoadCredential= ($CREDENTIALS_DIRECTORY).
inline constexpr const char* kDbPasswordCredential = "db-password";
inline constexpr const char* kGateTokenCredential = "gate-token";
inline constexpr const char* kGateTlsKeyCredential = "gate-tls-key";

// The secret from `envVar` when that variable is set and not empty; else the content of the file
// named by `fileEnvVar` (when set and not empty), else of the systemd credential `credential`
// (when given and present), else of `fileFromSettings` (when not empty); else an empty text.
// Any name may be null. Throws Failure when the file is missing, unreadable, not a regular file,
// too large for a secret, owned by another user or open to its group or others.
std::string ReadSecret(const char* envVar, const char* fileEnvVar,
                       const std::string& fileFromSettings, const char* credential = nullptr);

// The file of the credential `name` in $CREDENTIALS_DIRECTORY; empty when the variable is not
// set to an absolute folder or the folder holds no such file.
std::string CredentialFile(const char* name);

// The secret held in `path`, with the same checks.
std::string ReadSecretFile(const std::string& path);

// `message`, a message that may carry text a server or client library echoed, with each value in
// double quotes that holds `secret` replaced by "***" as a whole. A server quotes what it echoes
// of its client's input (a name, a value); a secret can reach a message only that way, since the
// programs never put one into a message themselves. The wording outside quotes is left alone, so
// a short secret that is part of a word garbles nothing and shows nowhere where it occurs. A
// secret that itself holds a double quote cannot be told apart from the quoting: then each of its
// occurrences is masked wherever it stands. An empty secret leaves the message as it is.
std::string MaskEchoedSecret(std::string message, std::string_view secret);

}  // namespace cvb
