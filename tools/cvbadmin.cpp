// cvbadmin: the department's look at the submissions its hosts stored: lists them, shows one
// exactly as stored, checks the numbering's invariants and exports the documents.
//
// It reads the host's own settings (HostSettings) and opens the database through
// SubmissionArchive, read-only where the engine allows and in one snapshot, so it may run beside
// hosts that keep delivering.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "host/HostSettings.h"
#include "middleware/CVXML.h"
#include "middleware/SubmissionArchive.h"
#include "platform/Failure.h"
#include "platform/Utf8.h"
#include "platform/VersionInfo.h"

namespace {

constexpr int kSound = 0;
constexpr int kFound = 1;  // breaches found, a number not stored, files not written
constexpr int kUsageError = 2;
constexpr int kNoDatabase = 3;

const char* const kUsage =
    "Usage: cvbadmin [SETTINGS] list [--since YYYY-MM-DD] [--type TYPE]\n"
    "       cvbadmin [SETTINGS] show NUMBER\n"
    "       cvbadmin [SETTINGS] verify\n"
    "       cvbadmin [SETTINGS] export DIR\n"
    "\n"
    "Reads the database of the host that runs on the same settings, read-only, and works while\n"
    "hosts are delivering.\n"
    "\n"
    "Commands:\n"
    "  list     one line per stored submission, in the order stored:\n"
    "           NUMBER<tab>TYPE<tab>DATE ACCEPTED<tab>SIZE IN BYTES\n"
    "           --since keeps those accepted on or after the date (the stored dates are read\n"
    "           in this locale's short date format, as the host wrote them); --type keeps\n"
    "           those of that type\n"
    "  show     the stored document of NUMBER, byte for byte, on standard output\n"
    "  verify   checks that every submission's APPNO holds its number, that every number has\n"
    "           the form 1 or BCUID-n and is stored once, that the counter is at least the\n"
    "           highest number, and that every stored document is well-formed XML; prints\n"
    "           \"breach: ...\" for each fault and \"gap: ...\" (information only) for numbers\n"
    "           drawn but not stored, such as those spent on documents of an unknown type\n"
    "  export   writes each stored document to DIR/NUMBER.xml, byte for byte (owner-only\n"
    "           files; an existing file is never overwritten)\n"
    "\n"
    "Settings (as for cvbhost):\n"
    "  --config FILE     settings file (default $XDG_CONFIG_HOME/cvbhost/cvbhost.ini)\n"
    "  --db-server S     database server; empty or \"embedded\" for the embedded database\n"
    "  --db-name N       database name; for the embedded database a file, relative to the\n"
    "                    data folder $XDG_DATA_HOME/cvbhost (default cvbhost.db)\n"
    "  --db-user U       database user name\n"
    "  --system          the settings and data of the system service: /etc/cvbhost/cvbhost.ini\n"
    "                    and /var/lib/cvbhost (run it as the service's user: sudo -u cvbhost)\n"
    "  --help, --version\n"
    "\n"
    "Environment: CVBHOST_DB_PASSWORD, CVBHOST_DB_PASSWORD_FILE as for cvbhost.\n"
    "\n"
    "Exit status: 0 done (verify: no breach); 1 verify found a breach, show found no such\n"
    "number, or export could not write every file; 2 a usage error or a wrong setting; 3 the\n"
    "database cannot be read.\n";

class UsageError : public std::exception {
public:
    explicit UsageError(std::string message) : m_message(std::move(message)) {}
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

// The numeric value of an application number of the one form: "1", or "BCUID-" and a whole
// number from 1 without leading zeros; nullopt for any other text.
std::optional<int64_t> NumberValue(std::string_view number) {
    if (number == "1") return 1;
    constexpr std::string_view prefix = "BCUID-";
    if (!number.starts_with(prefix)) return std::nullopt;
    std::string_view digits = number.substr(prefix.size());
    if (digits.empty() || digits.front() == '0') return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::string NumberText(int64_t value) {
    return value == 1 ? std::string("1") : "BCUID-" + std::to_string(value);
}

// The counter's value read as the host reads it: a whole number, blanks around it allowed; an
// empty counter is 0 (no number issued yet).
std::optional<int64_t> CounterNumber(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return 0;
    const size_t last = text.find_last_not_of(" \t");
    int64_t value = 0;
    const char* begin = text.data() + first;
    const char* end = text.data() + last + 1;
    auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc() || ptr != end || value < 0) return std::nullopt;
    return value;
}

// The text of the first element whose local name is APPNO, in document order; nullopt when the
// document has none (or cannot be read at all).
std::optional<std::string> AppnoText(const std::string& document) {
    pugi::xml_document tree;
    if (!tree.load_buffer(document.data(), document.size(), pugi::parse_default))
        return std::nullopt;
    pugi::xml_node appno = tree.find_node([](const pugi::xml_node& node) {
        if (node.type() != pugi::node_element) return false;
        std::string_view name = node.name();
        const size_t colon = name.find(':');
        if (colon != std::string_view::npos) name = name.substr(colon + 1);
        return name == "APPNO";
    });
    if (!appno) return std::nullopt;
    return std::string(appno.text().get());
}

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

struct Date {
    int year = 0, month = 0, day = 0;
    auto operator<=>(const Date&) const = default;
};

Date ParseSince(const std::string& text) {
    Date date;
    const char* p = text.data();
    const char* end = p + text.size();
    auto part = [&](int& value, size_t digits, bool dash) {
        const char* stop = p + digits;
        if (stop > end) return false;
        auto [ptr, ec] = std::from_chars(p, stop, value);
        if (ec != std::errc() || ptr != stop) return false;
        p = stop;
        if (dash) {
            if (p == end || *p != '-') return false;
            ++p;
        }
        return true;
    };
    std::tm check{};
    if (!part(date.year, 4, true) || !part(date.month, 2, true) || !part(date.day, 2, false) ||
        p != end || date.month < 1 || date.month > 12 || date.day < 1 || date.day > 31)
        throw UsageError("--since needs a date as YYYY-MM-DD, not \"" + text + "\"");
    check.tm_year = date.year - 1900;
    check.tm_mon = date.month - 1;
    check.tm_mday = date.day;
    check.tm_hour = 12;
    std::tm normal = check;
    timegm(&normal);
    if (normal.tm_mday != date.day)
        throw UsageError("--since names a day that does not exist: \"" + text + "\"");
    return date;
}

// A stored date in the locale's short date format (what the host writes); nullopt when it does
// not read as one.
std::optional<Date> StoredDate(const std::string& text) {
    std::tm parts{};
    const char* end = strptime(text.c_str(), "%x", &parts);
    if (!end || *end != '\0') return std::nullopt;
    return Date{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday};
}

int List(SubmissionArchive& archive, const std::optional<Date>& since,
         const std::optional<std::string>& type) {
    size_t unreadableDates = 0;
    archive.ForEach(false, [&](const StoredSubmission& row) {
        if (type && row.type != *type) return true;
        if (since) {
            const std::optional<Date> accepted = StoredDate(row.dateAccepted);
            if (!accepted)
                ++unreadableDates;  // listed: better one line too many than one hidden
            else if (*accepted < *since)
                return true;
        }
        std::cout << row.number << '\t' << row.type << '\t' << row.dateAccepted << '\t'
                  << row.documentBytes << '\n';
        return true;
    });
    std::cout.flush();
    if (unreadableDates)
        std::cerr << "cvbadmin: " << unreadableDates
                  << " submission(s) have a date that does not read in this locale's short date "
                     "format; they are listed whatever their date"
                  << std::endl;
    return std::cout ? kSound : kNoDatabase;
}

int Show(SubmissionArchive& archive, const std::string& number) {
    const std::vector<StoredSubmission> rows = archive.Find(number);
    if (rows.empty()) {
        std::cerr << "cvbadmin: no submission is stored under the number " << number << std::endl;
        return kFound;
    }
    if (rows.size() > 1)
        std::cerr << "cvbadmin: the number " << number << " is stored " << rows.size()
                  << " times (run verify); showing the first" << std::endl;
    if (!WriteAll(STDOUT_FILENO, rows.front().document)) {
        std::cerr << "cvbadmin: cannot write the document: " << std::strerror(errno) << std::endl;
        return kNoDatabase;
    }
    return kSound;
}

int Verify(SubmissionArchive& archive) {
    size_t breaches = 0;
    size_t count = 0;
    auto breach = [&](const std::string& text) {
        ++breaches;
        std::cout << "breach: " << text << '\n';
    };
    std::map<int64_t, std::vector<std::string>> stored;  // value -> the numbers stored for it
    archive.ForEach(true, [&](const StoredSubmission& row) {
        ++count;
        const std::string who = "submission \"" + row.number + "\"";
        const std::optional<int64_t> value = NumberValue(row.number);
        if (value)
            stored[*value].push_back(row.number);
        else
            breach(who + " has a number that is neither 1 nor of the form BCUID-n");
        bool wellFormed = false;
        {  // gone before the APPNO is read, so a large document is held in memory once
            CVXML document;
            wellFormed = document.LoadXML(std::string_view(row.document));
        }
        if (!wellFormed) {
            // Where the text itself is at fault, say where: such bytes are hard to see.
            const size_t bad = cvb::utf8::FirstNonXmlChar(row.document);
            breach(who + " holds a document that is not well-formed XML" +
                   (bad == std::string::npos
                        ? std::string()
                        : " (byte " + std::to_string(bad) +
                              " begins no character that XML allows in UTF-8)"));
            return true;
        }
        const std::optional<std::string> appno = AppnoText(row.document);
        if (!appno)
            breach(who + " holds a document without an APPNO element");
        else if (*appno != row.number)
            breach(who + " holds a document whose APPNO is \"" + *appno + "\"");
        return true;
    });

    for (const auto& [value, numbers] : stored) {
        if (numbers.size() < 2) continue;
        std::string list;
        for (const std::string& number : numbers) list += (list.empty() ? "" : ", ") + number;
        breach("the number " + NumberText(value) + " is stored " + std::to_string(numbers.size()) +
               " times (" + list + ")");
    }

    const std::optional<std::string> counterText = archive.CounterValue();
    std::optional<int64_t> counter = counterText ? CounterNumber(*counterText) : int64_t{0};
    const int64_t highest = stored.empty() ? 0 : stored.rbegin()->first;
    if (!counter) {
        breach("the counter holds \"" + *counterText + "\", which is not a whole number");
    } else if (*counter < highest) {
        breach("the counter is " + std::to_string(*counter) +
               ", below the highest number stored, " + stored.rbegin()->second.front() +
               " (the next submission would be refused or take a number already issued)");
    }

    // Numbers drawn but not stored: spent on documents of an unknown type, or drawn for a
    // submission that then could not be recorded. Information, not a fault.
    const int64_t last = std::max(highest, counter.value_or(0));
    int64_t expected = 1;
    auto gap = [&](int64_t from, int64_t to) {
        if (from > to) return;
        std::cout << "gap: "
                  << (from == to ? NumberText(from) : NumberText(from) + " to " + NumberText(to))
                  << " not stored (drawn for documents of an unknown type or not recorded)\n";
    };
    for (const auto& entry : stored) {
        gap(expected, entry.first - 1);
        expected = entry.first + 1;
    }
    gap(expected, last);

    std::cout << "verify: " << count << " submission(s), counter "
              << (counterText ? "\"" + *counterText + "\"" : std::string("empty")) << ", "
              << breaches << " breach(es) in " << archive.Describe() << std::endl;
    return breaches ? kFound : kSound;
}

int Export(SubmissionArchive& archive, const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error || !std::filesystem::is_directory(folder)) {
        std::cerr << "cvbadmin: cannot create the folder " << folder.string() << ": "
                  << (error ? error.message() : std::string("not a folder")) << std::endl;
        return kNoDatabase;
    }
    size_t written = 0;
    size_t refused = 0;
    archive.ForEach(true, [&](const StoredSubmission& row) {
        // Only a number of the one form names a file: a hand-edited SAPID such as "../x" must
        // not write outside the folder.
        if (!NumberValue(row.number)) {
            ++refused;
            std::cerr << "cvbadmin: submission \"" << row.number
                      << "\" is not exported: its number is not of the form 1 or BCUID-n"
                      << std::endl;
            return true;
        }
        const std::filesystem::path file = folder / (row.number + ".xml");
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            ++refused;
            std::cerr << "cvbadmin: " << file.string()
                      << " is not written: " << std::strerror(errno) << std::endl;
            return true;
        }
        const bool ok = WriteAll(fd, row.document);
        const int writeError = errno;
        if (::close(fd) != 0 || !ok) {
            ++refused;
            std::cerr << "cvbadmin: " << file.string()
                      << " could not be written whole: " << std::strerror(ok ? errno : writeError)
                      << std::endl;
            return true;
        }
        ++written;
        return true;
    });
    std::cout << "export: " << written << " document(s) written to " << folder.string()
              << (refused ? ", " + std::to_string(refused) + " not written" : std::string())
              << std::endl;
    return refused ? kFound : kSound;
}

int Run(const std::vector<std::string>& args) {
    std::vector<std::string> settingsArgs;
    std::vector<std::string> rest;
    static const char* const kSettings[] = {"--config", "--db-server", "--db-name", "--db-user"};
    size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return kSound;
        }
        if (arg == "--version") {
            const cvb::VersionInfo& version = cvb::AppVersion();
            std::cout << "cvbadmin (" << version.ProductName << ") " << cvb::VersionText(version)
                      << std::endl;
            return kSound;
        }
        if (arg == "--system") {
            setenv("XDG_CONFIG_HOME", "/etc", 1);
            setenv("XDG_DATA_HOME", "/var/lib", 1);
            continue;
        }
        bool setting = false;
        for (const char* name : kSettings) {
            if (arg == name) {
                if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
                settingsArgs.push_back(arg);
                settingsArgs.push_back(args[++i]);
                setting = true;
            } else if (arg.rfind(std::string(name) + "=", 0) == 0) {
                settingsArgs.push_back(arg);
                setting = true;
            }
        }
        if (setting) continue;
        if (arg.rfind("-", 0) == 0) throw UsageError("unknown option \"" + arg + "\" (see --help)");
        break;
    }
    if (i >= args.size()) throw UsageError("a command is needed: list, show, verify or export");
    const std::string command = args[i++];
    rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());

    std::optional<Date> since;
    std::optional<std::string> type;
    if (command == "list") {
        for (size_t k = 0; k < rest.size(); ++k) {
            if ((rest[k] == "--since" || rest[k] == "--type") && k + 1 >= rest.size())
                throw UsageError(rest[k] + " needs a value");
            if (rest[k] == "--since")
                since = ParseSince(rest[++k]);
            else if (rest[k] == "--type")
                type = rest[++k];
            else
                throw UsageError("list takes --since DATE and --type TYPE, not \"" + rest[k] +
                                 "\"");
        }
    } else if (command == "show" || command == "export") {
        if (rest.size() != 1)
            throw UsageError(command +
                             (command == "show" ? " needs one NUMBER" : " needs one DIR"));
    } else if (command == "verify") {
        if (!rest.empty()) throw UsageError("verify takes no arguments");
    } else {
        throw UsageError("unknown command \"" + command + "\" (list, show, verify or export)");
    }

    HostSettings settings;
    try {
        settings = LoadHostSettings(settingsArgs);
    } catch (const Failure& failure) {
        std::cerr << "cvbadmin: " << failure.Description() << std::endl;
        return kUsageError;
    }
    const ArchiveLocation location = DatabaseLocation(settings);

    try {
        std::unique_ptr<SubmissionArchive> archive = OpenSubmissionArchive(location);
        if (command == "list") return List(*archive, since, type);
        if (command == "show") return Show(*archive, rest.front());
        if (command == "verify") return Verify(*archive);
        return Export(*archive, rest.front());
    } catch (const Failure& failure) {
        std::cerr << "cvbadmin: " << failure.Description() << std::endl;
        return kNoDatabase;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    try {
        return Run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& error) {
        std::cerr << "cvbadmin: " << error.what() << std::endl;
        return kUsageError;
    } catch (const std::exception& error) {
        std::cerr << "cvbadmin: " << error.what() << std::endl;
        return kNoDatabase;
    }
}
