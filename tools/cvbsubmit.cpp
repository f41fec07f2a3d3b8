// cvbsubmit: delivers submission documents to a running host's gate, as the middleware does,
// and reports the result code and application number of each.
#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gate/GateRequest.h"
#include "platform/Failure.h"
#include "platform/Secrets.h"
#include "platform/Text.h"
#include "platform/VersionInfo.h"
#include "tools/AppnoText.h"

namespace {

// Exit statuses, and how a run arrives at them. ParseArguments fills an Options or sets the status
// itself; main then reads the token, checks the address, and either makes the single log off or
// identity request or posts the files one after another over one client. kTrouble covers whatever
// kept a document from being delivered or its answer from being used, and it outranks
// kSomeNotAccepted, which means the host did answer but with a result other than -1.
constexpr int kAllAccepted = 0;
constexpr int kSomeNotAccepted = 1;
constexpr int kTrouble = 2;

// Printed on standard output for --help. The defaults named here are the initial values in
// Options, so both change together.
const char* const kUsage =
    "Usage: cvbsubmit [--url URL] [--cacert FILE] [--request N] [--result R] [--out DIR]\n"
    "                 [--token-file FILE] FILE...\n"
    "       cvbsubmit [OPTIONS] --idempotency-key KEY [--retries N] FILE\n"
    "       cvbsubmit [--url URL] [--token-file FILE] --logoff\n"
    "       cvbsubmit [--url URL] [--token-file FILE] --identity\n"
    "\n"
    "Delivers each FILE to the host's gate as the middleware does and prints one line per file:\n"
    "  FILE: result CODE NUMBER\n"
    "where CODE is the result the host answered (-1 accepted) and NUMBER the application number\n"
    "in the answered document's APPNO element, or - when it has none.\n"
    "\n"
    "Options:\n"
    "  --url URL          the gate: http://HOST:PORT or https://HOST:PORT\n"
    "                     (default http://127.0.0.1:8740)\n"
    "  --cacert FILE      for https://: the PEM certificate(s) of the authority that signed the\n"
    "                     gate's certificate (default: the system's store)\n"
    "  --request N        the request code (default 1)\n"
    "  --result R         the result code preset before the host handles it (default 0)\n"
    "  --out DIR          write each answered document to DIR under its file's name\n"
    "  --token-file FILE  read the gate's token from FILE (readable by its owner only)\n"
    "  --idempotency-key KEY\n"
    "                     send the header Idempotency-Key: KEY (1 to 255 printable ASCII\n"
    "                     characters) with the one FILE: the host answers a delivery of the\n"
    "                     same bytes with the same key as it answered the first (the same\n"
    "                     number, nothing stored again), and the key with another document 422\n"
    "  --retries N        with a key: after a delivery that got no answer (the connection was\n"
    "                     refused or ended first), send it again with the same key, up to N\n"
    "                     times (default 0), waiting 1 s more before each\n"
    "  --logoff           log the gate off and print the cancel flag it answers\n"
    "  --identity         print the gate's identity (JSON)\n"
    "  --help, --version\n"
    "\n"
    "Environment:\n"
    "  CVBHOST_GATE_TOKEN       the gate's token\n"
    "  CVBHOST_GATE_TOKEN_FILE  a file holding the token (readable by its owner only)\n"
    "  --token-file, when given, is used instead of both.\n"
    "\n"
    "Exit status: 0 every document was accepted (-1); 1 some were not; 2 a usage error, a file\n"
    "that cannot be read or written, no connection to the gate (\"connection refused: is\n"
    "cvbhost running?\"), a gate whose certificate cannot be verified, a connection the gate\n"
    "closed (it does so for a document far over its size limit, 413) or another HTTP error.\n";

// The parsed command line, filled by ParseArguments and only read afterwards. An empty optional
// means the option was not given. Once parsing has succeeded, exactly one of logoff, identity and
// a non-empty `files` is set, a key comes with one file only, and `retries` above 0 comes with a
// key; main relies on this without checking again.
struct Options {
    std::string url = "http://127.0.0.1:8740";
    int32_t request = 1;
    int32_t result = 0;
    std::optional<std::filesystem::path> out;
    std::optional<std::string> tokenFile;
    std::optional<std::string> cacert;
    std::optional<std::string> idempotencyKey;
    int32_t retries = 0;
    bool logoff = false;
    bool identity = false;
    std::vector<std::string> files;
};

// Returns the status as well as printing the message, so a caller can report and leave in one
// statement: main returns the value, ParseArguments stores it in exitCode.
int UsageError(const std::string& message) {
    std::cerr << "cvbsubmit: " << message << "\nTry 'cvbsubmit --help'.\n";
    return kTrouble;
}

// What an HTTP status from the gate means, for the operator.
std::string Explain(int status) {
    // The number itself is printed by ReportHttpError in front of this text, so a status that
    // falls through to the default can still be identified.
    switch (status) {
        case 400:
            return "the gate refused the request as malformed";
        case 401:
            return "the gate refused the token (set CVBHOST_GATE_TOKEN or --token-file)";
        case 404:
        case 405:
            return "no gate answers at this address";
        case 411:
            return "the gate needs the document's length";
        case 413:
            return "document larger than the gate accepts";
        case 415:
            return "the gate accepts documents only as they are, not compressed";
        case 422:
            return "the Idempotency-Key was used for another document";
        case 503:
            return "the gate is not available (no host subscribed, logged off or stopping)";
        default:
            return "the gate answered with an error";
    }
}

// `what` is the file's name or the request that failed. `body` is looked at only to recognise one
// particular 400, which would otherwise read as a malformed document although the address is at
// fault.
void ReportHttpError(const std::string& what, int status, const std::string& body) {
    std::cerr << "cvbsubmit: " << what << ": " << status << " " << Explain(status);
    // A gate that speaks HTTPS answers a plain request so, before it has read any of it.
    if (status == 400 && body.starts_with("this gate speaks HTTPS only")) {
        std::cerr << ": the gate speaks HTTPS only, so nothing was stored; use an https:// "
                     "address (with --cacert for a certificate of your own)";
    }
    std::cerr << "\n";
}

// The system's reason why a connection to HOST:PORT of `url` cannot be made, or empty.
std::string ConnectFailure(const std::string& url) {
    const size_t hostAt = url.find("://") + 3;
    const size_t colon = url.rfind(':');
    if (colon == std::string::npos || colon < hostAt) return {};
    std::string host = url.substr(hostAt, colon - hostAt);
    // An IPv6 address stands in brackets in a URL, but getaddrinfo wants it bare: [::1] becomes
    // ::1.
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    // The family stays unspecified, so the name may resolve to IPv4 or IPv6. `found` needs freeing
    // only after a success, which is why the early return below has nothing to release.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), url.substr(colon + 1).c_str(), &hints, &found) != 0) {
        return "cannot resolve " + host;
    }
    std::string why;
    // Connects once more to learn the system's reason, which the client's error code does not
    // carry. Only the first address found is tried. If this attempt succeeds, or no socket can be
    // made, `why` stays empty and the caller uses the client's own text.
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
        why = errno == ECONNREFUSED ? "connection refused: is cvbhost running?"
                                    : std::strerror(errno);
    }
    // `why` already holds its text, so it does not matter if close() changes errno.
    if (fd >= 0) ::close(fd);
    ::freeaddrinfo(found);
    return why;
}

// Explains a request that got no HTTP answer at all; ReportHttpError deals with the answers that
// carry an error status. `delivery` and `keyed` matter only once the request was sent: then the
// document may be stored, and whether sending it again is harmless depends on the key. The log off
// and identity requests leave both false and get the plain text.
void ReportNoConnection(const std::string& url, httplib::Error error, bool delivery = false,
                        bool keyed = false) {
    std::cerr << "cvbsubmit: no answer from the gate at " << url << ": ";
    if (error == httplib::Error::Connection) {
        const std::string why = ConnectFailure(url);
        std::cerr << (why.empty() ? httplib::to_string(error) : why) << "\n";
        return;
    }
    if (error == httplib::Error::SSLServerVerification) {
        std::cerr << "the gate's certificate cannot be verified (is --cacert the authority that "
                     "signed it, and does it name this host?)\n";
        return;
    }
    if (error == httplib::Error::SSLConnection) {
        std::cerr << "no TLS connection could be made (does the gate speak HTTPS?)\n";
        return;
    }
    // Must stand before the test below, which is also true for a keyed delivery and would warn of
    // a duplicate the key prevents.
    if (error == httplib::Error::Read && delivery && keyed) {
        std::cerr << "no answer came (the connection ended, or no answer within the time "
                     "allowed); deliver it again with the same --idempotency-key: the host "
                     "answers as it did the first time, and stores it only if it had not\n";
        return;
    }
    if (error == httplib::Error::Read && delivery) {
        // The request went out whole: the host may have stored the document before it ended.
        std::cerr << "no answer came (the connection ended, or no answer within the time "
                     "allowed); the document may have been stored: look for it with cvbadmin "
                     "list before delivering it again\n";
        return;
    }
    std::cerr << httplib::to_string(error);
    if (error == httplib::Error::Write) {
        std::cerr << " (the gate closed the connection while the document was sent; it refuses "
                     "a document larger than it accepts, 413, before reading it)";
    }
    std::cerr << "\n";
}

// The answered document's number, or "-" when it carries none.
std::string ApplicationNumber(const std::string& document) {
    // An element that is present but empty counts as none, so the printed line always has
    // something in the number's place for scripts that split it.
    const std::optional<std::string> text = AppnoText(document);
    return text && !text->empty() ? *text : "-";
}

// False, with the system's reason in `why`, when the file cannot be read. A folder opens like a
// file and reads as nothing, which would be delivered as an empty document; it is refused instead.
bool ReadFile(const std::string& path, std::string& content, std::string& why) {
    // With an error code the check does not throw. A path that does not exist is simply not a
    // folder and goes on to the open below, which supplies the reason.
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        why = std::strerror(EISDIR);
        return false;
    }
    // Opening a stream is not bound by the C++ standard to set errno. It is cleared so that an old
    // value is not reported, and EIO is used when it is still 0.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = std::strerror(errno != 0 ? errno : EIO);
        return false;
    }
    // Stream buffer iterators take the bytes as they are, with no whitespace skipped, and the
    // stream is opened as binary, so the document is sent exactly as it is on disk.
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        why = std::strerror(errno != 0 ? errno : EIO);
        return false;
    }
    return true;
}

// Returns the options, or nothing when the program should end, with the status in `exitCode`: 0
// after --help and --version, kTrouble after an error. Options and files may be mixed in any
// order. What one option requires of another is checked after the loop, when all are known.
std::optional<Options> ParseArguments(int argc, char** argv, int& exitCode) {
    Options options;
    bool filesOnly = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Whatever does not start with a hyphen is a file, as is a single "-", which is taken as a
        // name and not as standard input. After "--" everything is a file, so a name such as
        // --old.xml can be given.
        if (filesOnly || arg.empty() || arg[0] != '-' || arg == "-") {
            options.files.push_back(arg);
            continue;
        }
        if (arg == "--") {
            filesOnly = true;
            continue;
        }
        std::optional<std::string> inlineValue;
        // Splits at the first equals sign only, so --token-file=a=b gives the value a=b. File
        // names containing one never get here, as they were taken above.
        if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
            inlineValue = arg.substr(eq + 1);
            arg.resize(eq);
        }
        // Gives the inline value or else takes the next argument and moves `i` past it, so it may
        // be called once per option at most. The next argument is taken even if it starts with a
        // hyphen, which is what lets "--result -1" work. "--out=" counts as given, with an empty
        // value.
        auto value = [&]() -> std::optional<std::string> {
            if (inlineValue) return inlineValue;
            if (i + 1 < argc) return std::string(argv[++i]);
            return std::nullopt;
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            exitCode = 0;
            return std::nullopt;
        }
        if (arg == "--version") {
            const auto& v = cvb::AppVersion();
            std::cout << "cvbsubmit (" << v.ProductName << ") " << cvb::VersionText(v) << "\n";
            exitCode = 0;
            return std::nullopt;
        }
        if (arg == "--logoff" || arg == "--identity") {
            if (inlineValue) {
                exitCode = UsageError(arg + " takes no value");
                return std::nullopt;
            }
            (arg == "--logoff" ? options.logoff : options.identity) = true;
            continue;
        }
        // Decides whether the next argument may be consumed. Without it an unknown option would
        // swallow the argument behind it before being reported. A new option with a value has to
        // be added here as well as in the chain below.
        const bool takesValue = arg == "--url" || arg == "--request" || arg == "--result" ||
                                arg == "--out" || arg == "--token-file" || arg == "--cacert" ||
                                arg == "--idempotency-key" || arg == "--retries";
        const auto given = takesValue ? value() : std::nullopt;
        // Each branch also asks for `given`, so an option at the end of the line without its value
        // passes them all and reaches the "needs a value" message.
        if (arg == "--url" && given) {
            options.url = *given;
        } else if ((arg == "--request" || arg == "--result") && given) {
            const auto number = cvb::ParseInt32(*given);
            if (!number) {
                exitCode = UsageError(arg +
                                      " needs a whole number from -2147483648 to "
                                      "2147483647, not '" +
                                      *given + "'");
                return std::nullopt;
            }
            (arg == "--request" ? options.request : options.result) = *number;
        } else if (arg == "--out" && given) {
            options.out = *given;
        } else if (arg == "--token-file" && given) {
            options.tokenFile = *given;
        } else if (arg == "--cacert" && given) {
            options.cacert = *given;
        } else if (arg == "--idempotency-key" && given) {
            // The gate's header parser drops blanks at either end, so such a key would change.
            const bool printable = cvb::gate::ValidIdempotencyKey(*given) &&
                                   given->front() != ' ' && given->back() != ' ';
            if (!printable) {
                exitCode = UsageError(
                    "--idempotency-key needs 1 to 255 printable ASCII characters, not starting or "
                    "ending with a blank");
                return std::nullopt;
            }
            options.idempotencyKey = *given;
        } else if (arg == "--retries" && given) {
            const auto number = cvb::ParseInt32(*given);
            // The wait grows with each retry, so the limit also bounds the total: 3 retries wait 1
            // + 2 + 3 = 6 seconds, 100 wait 5050.
            if (!number || *number < 0 || *number > 100) {
                exitCode = UsageError("--retries needs a whole number from 0 to 100, not '" +
                                      *given + "'");
                return std::nullopt;
            }
            options.retries = *number;
        } else if (given || takesValue) {
            exitCode = UsageError(arg + " needs a value");
            return std::nullopt;
        } else {
            // Quotes argv[i] and not `arg`, from which an inline value has been cut off by now.
            // `i` has not moved, since no value was taken.
            exitCode = UsageError("unknown option " + std::string(argv[i]));
            return std::nullopt;
        }
    }
    // Counts kinds of action, so several files together are one. The checks below need exactly
    // one.
    const int actions =
        (options.logoff ? 1 : 0) + (options.identity ? 1 : 0) + (options.files.empty() ? 0 : 1);
    if (actions == 0) {
        exitCode = UsageError("no file to deliver");
        return std::nullopt;
    }
    if (actions > 1) {
        exitCode = UsageError("--logoff, --identity and files to deliver go one at a time");
        return std::nullopt;
    }
    // One key names one document: a second file under it would be refused (422).
    if (options.idempotencyKey && options.files.size() != 1) {
        exitCode = UsageError("--idempotency-key goes with exactly one file");
        return std::nullopt;
    }
    // Without a key, a delivery sent again is numbered again.
    if (options.retries > 0 && !options.idempotencyKey) {
        exitCode = UsageError("--retries needs --idempotency-key");
        return std::nullopt;
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    // A gate that closes the connection while a document is sent is reported, not fatal.
    std::signal(SIGPIPE, SIG_IGN);
    // Passed to ParseArguments, which sets it on each path that returns nothing.
    int exitCode = kTrouble;
    const auto parsed = ParseArguments(argc, argv, exitCode);
    if (!parsed) return exitCode;
    const Options& options = *parsed;

    std::string token;
    try {
        // --token-file replaces the environment altogether: the variables are not looked at when
        // it is given. A secret that cannot be read ends the program before any request, instead
        // of going on without a token and being answered 401.
        token = options.tokenFile ? cvb::ReadSecretFile(*options.tokenFile)
                                  : cvb::ReadSecret(cvb::kGateTokenEnv, cvb::kGateTokenFileEnv, "");
    } catch (const Failure& failure) {
        std::cerr << "cvbsubmit: " << failure.Description() << "\n";
        return kTrouble;
    }

    std::string url = options.url;
    while (url.size() > 1 && url.back() == '/') url.pop_back();
    const bool https = url.starts_with("https://");
    if (!(https || url.starts_with("http://")) ||
        url.find('/', url.find("://") + 3) != std::string::npos) {
        return UsageError("--url needs the form http://HOST:PORT or https://HOST:PORT, not '" +
                          options.url + "'");
    }
    if (options.cacert && !https) return UsageError("--cacert is for an https:// --url");
    if (options.cacert) {
        // Opened only to see that it can be read. Otherwise a mistyped name would show up later as
        // a failed TLS connection or certificate, which points the user at the gate instead of the
        // file.
        std::ifstream cacert(*options.cacert);
        if (!cacert) {
            std::cerr << "cvbsubmit: cannot read " << *options.cacert << ": "
                      << std::strerror(errno) << "\n";
            return kTrouble;
        }
    }
    httplib::Client client(url);
    if (!client.is_valid()) {
        return UsageError("--url needs the form http://HOST:PORT or https://HOST:PORT, not '" +
                          options.url + "'");
    }
    if (https) {
        // The server is always verified; without --cacert against the system's store.
        client.enable_server_certificate_verification(true);
        if (options.cacert) client.set_ca_cert_path(options.cacert->c_str());
    }
    // Ten seconds to connect, but two minutes for reading and writing, as the host handles the
    // document before it answers. When the wait for an answer runs out it appears as Error::Read,
    // which ReportNoConnection words as possibly stored.
    client.set_connection_timeout(10, 0);
    client.set_read_timeout(120, 0);
    client.set_write_timeout(120, 0);
    // Lets the files after the first reuse the connection, which saves a handshake for each when
    // TLS is in use.
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    // Asks for the answer uncompressed. The same set of headers goes with every request; the key
    // may be among them because ParseArguments allows it with a single file only.
    httplib::Headers headers = {{"Accept-Encoding", "identity"}};
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    if (options.idempotencyKey) headers.emplace("Idempotency-Key", *options.idempotencyKey);

    // These two requests end the program here. Neither is repeated when it fails, and the answer's
    // body is printed as it came.
    if (options.logoff || options.identity) {
        auto res = options.logoff ? client.Post("/logoff", headers, "", "text/plain")
                                  : client.Get("/identity", headers);
        if (!res) {
            ReportNoConnection(url, res.error());
            return kTrouble;
        }
        if (res->status != 200) {
            ReportHttpError(options.logoff ? "log off" : "identity", res->status, res->body);
            return kTrouble;
        }
        std::cout << res->body << "\n";
        return 0;
    }

    // Done before the first delivery, so a folder that cannot be made stops the run while nothing
    // has been stored yet.
    if (options.out) {
        std::error_code ec;
        std::filesystem::create_directories(*options.out, ec);
        if (ec) {
            std::cerr << "cvbsubmit: cannot create " << options.out->string() << ": "
                      << ec.message() << "\n";
            return kTrouble;
        }
    }

    // Both values are integers, so nothing in the query needs escaping; with --result -1 it reads
    // request=1&result=-1.
    const std::string path = "/dataread?request=" + std::to_string(options.request) +
                             "&result=" + std::to_string(options.result);
    // Kept apart because they lead to different statuses: `trouble` for files that could not be
    // read, delivered or written, `allAccepted` for results the host did give.
    bool trouble = false;
    bool allAccepted = true;
    for (const std::string& file : options.files) {
        std::string document;
        std::string why;
        if (!ReadFile(file, document, why)) {
            std::cerr << "cvbsubmit: cannot read " << file << ": " << why << "\n";
            // An unreadable file does not stop the ones after it; the status at the end still
            // shows it.
            trouble = true;
            continue;
        }
        auto res = client.Post(path.c_str(), headers, document, "application/xml");
        // Repeats only when there was no answer at all. An HTTP error such as 503 is an answer and
        // leaves the loop. Without a key `retries` is 0, so a document is never sent twice without
        // one.
        for (int32_t retry = 1; !res && retry <= options.retries; ++retry) {
            std::cerr << "cvbsubmit: " << file << ": no answer, sending it again with its key ("
                      << retry << " of " << options.retries << ")\n";
            // Waits as many seconds as the retry's number, so a host that is restarting gets more
            // time with each attempt.
            std::this_thread::sleep_for(std::chrono::seconds(retry));
            res = client.Post(path.c_str(), headers, document, "application/xml");
        }
        // Comes after the retries, which send the same bytes again. clear() alone keeps the
        // memory, so shrink_to_fit asks for its release before the answer, which may be just as
        // large, is parsed.
        document.clear();
        document.shrink_to_fit();
        if (!res) {
            ReportNoConnection(url, res.error(), true, options.idempotencyKey.has_value());
            return kTrouble;  // the files after it would meet the same
        }
        if (res->status != 200) {
            ReportHttpError(file, res->status, res->body);
            trouble = true;
            continue;
        }
        // Status 200 says only that the gate passed the document on and answered. Whether the host
        // accepted it is in this header, and an answer without a readable one counts as trouble,
        // not as a refusal.
        const auto result = cvb::ParseInt32(res->get_header_value("CVane-Result"));
        if (!result) {
            std::cerr << "cvbsubmit: " << file << ": the gate's answer carries no result code\n";
            trouble = true;
            continue;
        }
        // Flushed for each file, so results already given are visible while a later delivery waits
        // or if the run is broken off.
        std::cout << file << ": result " << *result << " " << ApplicationNumber(res->body)
                  << std::endl;
        if (*result != -1) allAccepted = false;
        // The answered document is written whatever the result was, so the answer to one that was
        // not accepted can be looked at too.
        if (options.out) {
            // Only the last part of the path is used: in/cv.xml is written to DIR/cv.xml, and no
            // folders are needed below DIR.
            const auto target = *options.out / std::filesystem::path(file).filename();
            std::ofstream outFile(target, std::ios::binary | std::ios::trunc);
            outFile.write(res->body.data(), static_cast<std::streamsize>(res->body.size()));
            // Closed before the test, because buffered bytes reach the disk only then and a full
            // disk would otherwise go unnoticed. A failure here does not undo the delivery, whose
            // result line has already been printed.
            outFile.close();
            if (!outFile) {
                std::cerr << "cvbsubmit: cannot write " << target.string() << "\n";
                trouble = true;
            }
        }
    }
    // Tested first, so a run with one unreadable file and one document not accepted returns 2, not
    // 1.
    if (trouble) return kTrouble;
    return allAccepted ? kAllAccepted : kSomeNotAccepted;
}
