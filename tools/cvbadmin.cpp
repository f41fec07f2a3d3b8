// cvbadmin: the department's look at the submissions its hosts stored: lists them, shows one
// exactly as stored, checks the numbering's invariants and exports the documents.
//
// It reads the host's own settings (HostSettings) and opens the database through
// SubmissionArchive, read-only where the engine allows and in one snapshot, so it may run beside
// hosts that keep delivering.
#include <fcntl.h>
#include <langinfo.h>
#include <pwd.h>
#include <sys/stat.h>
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
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/HostSettings.h"
#include "middleware/CVXML.h"
#include "platform/Failure.h"
#include "platform/Utf8.h"
#include "platform/VersionInfo.h"
#include "storage/ApplicationNumber.h"
#include "storage/SqliteBackup.h"
#include "storage/SubmissionArchive.h"
#include "tools/AppnoText.h"

namespace {

// Exit statuses, and the path that leads to each. Run parses the arguments, loads the settings,
// opens the archive and hands it to one command function, whose return value becomes the exit
// status. A UsageError leaves the parsing for main and ends as kUsageError. A Failure while the
// settings load ends as kUsageError too, but one thrown once the database is in use ends as
// kNoDatabase, as does output that cannot be written in List and Show or a folder Export cannot
// create.
constexpr int kSound = 0;
constexpr int kFound = 1;  // breaches found, a number not stored, files not written
constexpr int kUsageError = 2;
constexpr int kNoDatabase = 3;

// Run prints this on standard output for --help and returns kSound. It states the option names Run
// compares, the fields List writes and the exit statuses above, so a change to one of those has to
// be made here as well.
const char* const kUsage =
    "Usage: cvbadmin [SETTINGS] list [--since YYYY-MM-DD] [--type TYPE]\n"
    "       cvbadmin [SETTINGS] show NUMBER\n"
    "       cvbadmin [SETTINGS] verify\n"
    "       cvbadmin [SETTINGS] export DIR\n"
    "       cvbadmin [SETTINGS] backup FILE\n"
    "\n"
    "Reads the database of the host that runs on the same settings, read-only, and works while\n"
    "hosts are delivering.\n"
    "\n"
    "Commands:\n"
    "  list     one line per stored submission, in the order stored:\n"
    "           NUMBER<tab>TYPE<tab>DATE ACCEPTED<tab>SIZE IN BYTES<tab>YYYY-MM-DD\n"
    "           the date as stored, then as YYYY-MM-DD (\"-\" where it does not read). The\n"
    "           stored date is read in the short date format of LC_TIME, which must be the\n"
    "           host's (LC_TIME=... cvbadmin list); two-digit years read as 1969 to 2068.\n"
    "           --since keeps those accepted on or after the date, and those whose date does\n"
    "           not read (counted on standard error); --type keeps those of that type\n"
    "  show     the stored document of NUMBER, byte for byte, on standard output\n"
    "  verify   checks that every submission's APPNO holds its number, that every number has\n"
    "           the form 1 or BCUID-n and is stored once, that the counter is at least the\n"
    "           highest number, and that every stored document is well-formed XML; prints\n"
    "           \"breach: ...\" for each fault and \"gap: ...\" (information only) for numbers\n"
    "           drawn but not stored, such as those spent on documents of an unknown type;\n"
    "           and that every answer recorded for a delivery key names a stored submission\n"
    "  export   writes each stored document to DIR/NUMBER.xml, byte for byte (owner-only\n"
    "           files; an existing file is never overwritten)\n"
    "  backup   copies the embedded database to the new file FILE (owner-only) while hosts\n"
    "           deliver: one consistent snapshot, by SQLite's online backup; the copy is\n"
    "           checked by SQLite's integrity check and by verify, whose lines it prints. A\n"
    "           database server's is backed up with pg_dump (see the README)\n"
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
    "Exit status: 0 done (verify: no breach); 1 verify found a breach (backup: the copy is\n"
    "kept, the breach is the database's own), show found no such number, or export could not\n"
    "write every file; 2 a usage error or a wrong setting (backup: FILE exists, or the database\n"
    "is on a server); 3 the database cannot be read (or this user may not: run cvbadmin as its\n"
    "owner, sudo -u cvbhost for the system service), or the copy cannot be written.\n";

// Thrown by Run and ParseSince for a command line that cannot be carried out, and caught in main,
// which prints what() behind the program's name. It owns its message, so the pointer from what()
// stays valid as long as the exception lives.
class UsageError : public std::exception {
public:
    explicit UsageError(std::string message) : m_message(std::move(message)) {}
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

// Writes the whole of `bytes` to `fd` by looping, since one write() may take less than it is
// given: of 100000 bytes a pipe may take 65536 first, and the loop then offers the remaining
// 34464. On false, errno still holds the reason, which Show and Export print. Empty input returns
// true without a call.
bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // A signal that arrives before anything was written is no failure; the same bytes are
            // offered again.
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// A plain calendar date with the month from 1 to 12, unlike std::tm. The defaulted comparison goes
// through the members in the order declared, so year must stay before month and month before day
// for List's `<` to mean earlier.
struct Date {
    int year = 0, month = 0, day = 0;
    auto operator<=>(const Date&) const = default;
};

// Whether the day exists in the calendar (no 30 February).
bool DayExists(const Date& date) {
    // The ranges are checked first because timegm would quietly carry a month 13 into the next
    // year and leave the day unchanged, which the test below could not notice.
    if (date.month < 1 || date.month > 12 || date.day < 1 || date.day > 31) return false;
    std::tm parts{};
    parts.tm_year = date.year - 1900;
    parts.tm_mon = date.month - 1;
    parts.tm_mday = date.day;
    parts.tm_hour = 12;
    // timegm normalises the fields in place: 30 February 2026 becomes 2 March, so tm_mday turns
    // from 30 into 2 and no longer equals the day given. It reckons in UTC, so no daylight saving
    // change of the local zone can shift the day.
    timegm(&parts);
    return parts.tm_mday == date.day;
}

// Pads with zeros to a fixed width, so 7 March 2026 gives 2026-03-07 and such texts sort in date
// order.
std::string IsoDate(const Date& date) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", date.year, date.month, date.day);
    return text;
}

// Reads the value of --since, moving `p` through the text part by part. Throws UsageError with one
// of two messages: 2026-13-01 fails the form and range check, while 2026-02-30 passes that and
// fails DayExists.
Date ParseSince(const std::string& text) {
    Date date;
    const char* p = text.data();
    const char* end = p + text.size();
    // Reads one part of exactly `digits` characters into `value` and, with `dash`, the hyphen
    // after it; `p` then stands at the next part. The part must be used up whole: in 2026-3-07 the
    // month's two characters are "3-", from_chars stops at the hyphen, and the date is refused.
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
    // The order of these calls is the order of the parts, since each one moves `p`; `||` evaluates
    // them left to right and stops at the first that fails. The comparison of `p` with `end`
    // afterwards refuses trailing text, as in 2026-03-07x.
    if (!part(date.year, 4, true) || !part(date.month, 2, true) || !part(date.day, 2, false) ||
        p != end || date.month < 1 || date.month > 12 || date.day < 1 || date.day > 31)
        throw UsageError("--since needs a date as YYYY-MM-DD, not \"" + text + "\"");
    if (!DayExists(date))
        throw UsageError("--since names a day that does not exist: \"" + text + "\"");
    return date;
}

// A stored date read in the short date format (what "%x" writes) of this program's LC_TIME
// locale, which is what the host wrote when it ran in that locale; a two-digit year reads as 1969
// to 2068. Nullopt when the text does not read as a whole date of that format or names a day that
// does not exist. The locale's format is given to strptime as it stands: glibc's "%x" falls back
// to the C locale's month/day/year where the locale's own does not match, and would read
// 12/18/26 in en_GB, whose hosts write 18/12/26.
std::optional<Date> StoredDate(const std::string& text) {
    std::tm parts{};
    // strptime returns the place where it stopped, or null when the text does not match. The next
    // line therefore asks for the end of the text, so a date with something behind it does not
    // read.
    const char* end = strptime(text.c_str(), nl_langinfo(D_FMT), &parts);
    if (text.empty() || !end || *end != '\0') return std::nullopt;
    // std::tm counts years from 1900 and months from 0. In en_GB, 18/12/26 gives tm_mday 18,
    // tm_mon 11 and tm_year 126, which become 2026-12-18.
    const Date date{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday};
    // strptime checks each field by itself and accepts a day 31 in a month of 30 days, so the
    // calendar is asked as well.
    if (!DayExists(date)) return std::nullopt;
    return date;
}

// Prints the rows that pass both filters, in the order ForEach delivers them. It needs a
// document's size but never its text, and passes false to ForEach where Verify and Export, which
// read row.document, pass true.
int List(SubmissionArchive& archive, const std::optional<Date>& since,
         const std::optional<std::string>& type) {
    size_t unreadableDates = 0;
    archive.ForEach(false, [&](const StoredSubmission& row) {
        // The type must match exactly, including case. This test comes before the date is read, so
        // a row of another type is not counted among the unreadable dates.
        if (type && row.type != *type) return true;
        const std::optional<Date> accepted = StoredDate(row.dateAccepted);
        // Without --since an unreadable date is not counted, only shown as "-". With it, the
        // comparison leaves out earlier days only, so a submission accepted on the very day is
        // listed.
        if (since) {
            if (!accepted)
                ++unreadableDates;  // listed: better one line too many than one hidden
            else if (*accepted < *since)
                return true;
        }
        // The date appears twice on purpose: the stored text lets a reader check how the locale's
        // format was applied, and the second form can be sorted and compared.
        std::cout << row.number << '\t' << row.type << '\t' << row.dateAccepted << '\t'
                  << row.documentBytes << '\t' << (accepted ? IsoDate(*accepted) : "-") << '\n';
        return true;
    });
    // The flush has to come before the stream is tested below: lines still in the buffer have not
    // met a full disk yet, and the command would report success for a list that was cut short.
    std::cout.flush();
    if (unreadableDates)
        std::cerr << "cvbadmin: " << unreadableDates
                  << " submission(s) have a date that does not read in this locale's short date "
                     "format; they are listed whatever their date"
                  << std::endl;
    return std::cout ? kSound : kNoDatabase;
}

// Writes the document straight to the descriptor, with no newline added, so that redirected output
// equals the stored bytes. Every message goes to standard error for the same reason.
int Show(SubmissionArchive& archive, const std::string& number) {
    const std::vector<StoredSubmission> rows = archive.Find(number);
    if (rows.empty()) {
        std::cerr << "cvbadmin: no submission is stored under the number " << number << std::endl;
        return kFound;
    }
    // A number stored more than once is a breach for Verify to report. Here it is only a warning,
    // and the status stays kSound once the first document has been written.
    if (rows.size() > 1)
        std::cerr << "cvbadmin: the number " << number << " is stored " << rows.size()
                  << " times (run verify); showing the first" << std::endl;
    if (!WriteAll(STDOUT_FILENO, rows.front().document)) {
        std::cerr << "cvbadmin: cannot write the document: " << std::strerror(errno) << std::endl;
        return kNoDatabase;
    }
    return kSound;
}

// Checks in three passes: each submission by itself, then the numbers against each other and the
// counter, then the delivery keys. The first pass fills `stored` and `numbers`, which the later
// ones depend on, so the order matters. Breaches decide the status; gaps and key counts are only
// printed. Backup runs this on its copy and returns the result as its own.
int Verify(SubmissionArchive& archive) {
    size_t breaches = 0;
    size_t count = 0;
    // Each breach goes through here, so the count in the last line and the exit status cannot
    // differ from the lines printed.
    auto breach = [&](const std::string& text) {
        ++breaches;
        std::cout << "breach: " << text << '\n';
    };
    // Keyed by the numeric value and so in ascending order, which both the search for the highest
    // number and the walk over the gaps rely on. Each list has at least one entry, as entries are
    // made only by push_back. Numbers without a valid form are missing here but are kept in
    // `numbers`.
    std::map<int64_t, std::vector<std::string>> stored;  // value -> the numbers stored for it
    std::set<std::string> numbers;                       // as stored
    archive.ForEach(true, [&](const StoredSubmission& row) {
        ++count;
        numbers.insert(row.number);
        const std::string who = "submission \"" + row.number + "\"";
        const std::optional<int64_t> value = cvb::ApplicationNumberValue(row.number);
        if (value)
            stored[*value].push_back(row.number);
        else
            breach(who + " has a number that is neither 1 nor of the form BCUID-n");
        bool wellFormed = false;
        {  // gone before the APPNO is read, so a large document is held in memory once
            CVXML document;
            wellFormed = document.LoadXML(std::string_view(row.document));
        }
        // A document that does not parse ends its checks here, so it gives one breach and not a
        // second one for an APPNO that could not be looked up in it.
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
        // A missing element and a wrong number are separate breaches. The comparison is by text
        // with the number as stored, so it also works for a number whose form was reported above.
        const std::optional<std::string> appno = AppnoText(row.document);
        if (!appno)
            breach(who + " holds a document without an APPNO element");
        else if (*appno != row.number)
            breach(who + " holds a document whose APPNO is \"" + *appno + "\"");
        return true;
    });

    for (const auto& [value, numbers] : stored) {
        // One entry is the normal case. With two or more, the breach lists the texts as stored,
        // because different spellings could lead to the same value.
        if (numbers.size() < 2) continue;
        std::string list;
        for (const std::string& number : numbers) list += (list.empty() ? "" : ", ") + number;
        breach("the number " + cvb::ApplicationNumberOf(value) + " is stored " +
               std::to_string(numbers.size()) + " times (" + list + ")");
    }

    const std::optional<std::string> counterText = archive.CounterValue();
    // Three cases are kept apart: no counter stored counts as 0, a readable one gives its value,
    // and text that is no number leaves `counter` empty. An archive without submissions and
    // without a counter therefore compares 0 with 0 and is no breach.
    std::optional<int64_t> counter = counterText ? cvb::CounterValue(*counterText) : int64_t{0};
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
    // The lowest number not yet accounted for. With the values 1, 2 and 5 stored and a counter of
    // 7, the calls are gap(1, 0) and gap(2, 1), which print nothing, then gap(3, 4), and after the
    // loop gap(6, 7).
    int64_t expected = 1;
    // Prints one line for the range from `from` to `to`, both included, and only one number when
    // they are equal. An empty range, with `from` above `to`, is the usual case between neighbours
    // and prints nothing.
    auto gap = [&](int64_t from, int64_t to) {
        if (from > to) return;
        std::cout << "gap: "
                  << (from == to
                          ? cvb::ApplicationNumberOf(from)
                          : cvb::ApplicationNumberOf(from) + " to " + cvb::ApplicationNumberOf(to))
                  << " not stored (drawn for documents of an unknown type or not recorded)\n";
    };
    for (const auto& entry : stored) {
        gap(expected, entry.first - 1);
        expected = entry.first + 1;
    }
    // Covers the numbers above the last one stored, up to the counter. When nothing is stored this
    // is the only call, and it runs from 1.
    gap(expected, last);

    // The record of delivery keys: each answer it gives again must name a stored submission;
    // claims are of deliveries being handled (or of a host that stopped while handling one).
    size_t keys = 0, claims = 0;
    archive.ForEachDeliveryKey([&](const StoredDeliveryKey& record) {
        ++keys;
        if (!record.claim.empty()) ++claims;
        // A record without a number has no answer to check. The others are looked up by their text
        // as stored, so a submission whose number has a faulty form still counts as stored.
        if (!record.number.empty() && !numbers.count(record.number))
            breach("the delivery key \"" + record.key + "\" answers with the number " +
                   record.number + ", which is not stored");
        return true;
    });
    if (keys > 0)
        std::cout << "keys: " << keys << " delivery key record(s), " << claims
                  << " claimed by a delivery being handled\n";

    // Printed whether or not breaches were found, so a run without any still shows how much was
    // checked and in which database.
    std::cout << "verify: " << count << " submission(s), counter "
              << (counterText ? "\"" + *counterText + "\"" : std::string("empty")) << ", "
              << breaches << " breach(es) in " << archive.Describe() << std::endl;
    return breaches ? kFound : kSound;
}

// Writes one file per submission and carries on after a failure, counting it, so one bad row does
// not keep the rest from being exported. If one or more are refused the status is kFound; only a
// folder that cannot be made ends the command early.
int Export(SubmissionArchive& archive, const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // The second test catches a path that exists as something other than a folder, for which
    // `error` may be empty; the message then supplies its own reason.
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
        if (!cvb::ApplicationNumberValue(row.number)) {
            ++refused;
            std::cerr << "cvbadmin: submission \"" << row.number
                      << "\" is not exported: its number is not of the form 1 or BCUID-n"
                      << std::endl;
            return true;
        }
        const std::filesystem::path file = folder / (row.number + ".xml");
        // O_EXCL makes creating the file and checking that it is new one step. A second export
        // into the same folder therefore refuses every file already there, and of two submissions
        // with the same number the first one written is kept. Mode 0600 applies from the moment of
        // creation, as these are personal documents.
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            ++refused;
            std::cerr << "cvbadmin: " << file.string()
                      << " is not written: " << std::strerror(errno) << std::endl;
            return true;
        }
        const bool ok = WriteAll(fd, row.document);
        // Saved at once, because close() below may set errno itself and hide why the write failed.
        const int writeError = errno;
        // close() stands first so that it runs after a failed write too and the descriptor is not
        // leaked. Its own result counts because some file systems report a write error only then.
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

// backup: the copy is made and checked by the engine, then read back as an archive and verified
// as `verify` does, so that what it reports is what a restore would bring back.
int Backup(const DatabaseLocation& location, const std::filesystem::path& target) {
    // Empty when the settings name a database server, which has no file that could be copied here.
    const std::optional<std::filesystem::path> source = location.EmbeddedFile();
    if (!source) {
        std::cerr << "cvbadmin: backup copies the embedded database only; back up a database "
                     "server's with pg_dump, all of the host's tables in one run (one snapshot): "
                     "pg_dump -Fc -d "
                  << (location.database.empty() ? std::string("NAME") : location.database)
                  << " -f FILE (the README says how to restore it)" << std::endl;
        return kUsageError;
    }
    // The reasons the database cannot be read are the archive's (missing, out of reach, not the
    // host's), said before anything is written.
    OpenSubmissionArchive(location).reset();
    // The wait for a lock is the host's own setting but at least 1000, so a very small value does
    // not make the copy give up at once while a host is writing: 200 becomes 1000 and 5000 stays.
    const SqliteBackupResult copied =
        BackUpSqliteDatabase(*source, target, std::max(location.lockTimeoutMs, 1000));
    std::cout << "backup: " << source->string() << " copied to " << target.string() << " ("
              << copied.pages * copied.pageSize << " bytes); checking the copy" << std::endl;
    // Only the path is set and the rest keeps its defaults, so the host's other database settings
    // do not reach the copy.
    DatabaseLocation copyLocation;
    copyLocation.database = target.string();
    std::unique_ptr<SubmissionArchive> copy = OpenSubmissionArchive(copyLocation);
    // The copy's findings become the command's status. A breach gives kFound although the copying
    // itself succeeded, and the copy stays in place.
    return Verify(*copy);
}

// The value (uid_t)-1 is never a real user's; calls such as chown reserve it to mean no change.
// That makes it free to stand for "not found".
constexpr uid_t kNoOwner = static_cast<uid_t>(-1);

// The owner of `file`, or of the nearest folder above it that this user may look at (the one
// that keeps it out); kNoOwner when none can be examined.
uid_t OwnerOf(const std::filesystem::path& file) {
    std::error_code error;
    // Climbs until stat succeeds. For /var/lib/cvbhost/cvbhost.db in a folder closed to this user,
    // stat on the file fails but stat on /var/lib/cvbhost works, as it needs access only to the
    // folders above, and so that folder's owner is returned.
    for (std::filesystem::path path = std::filesystem::absolute(file, error);;
         path = path.parent_path()) {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0) return info.st_uid;
        // The root is its own parent, so without this test the loop would never end. The path is
        // empty when absolute() failed.
        if (path.empty() || path == path.root_path()) return kNoOwner;
    }
}

// Quotes one argument so that the command ExplainPermission prints can be pasted into a shell
// unchanged. Words made only of the listed characters stay bare; anything else, the empty word
// included, goes into single quotes.
std::string ShellWord(const std::string& word) {
    if (!word.empty() &&
        word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                               "0123456789_-+=.,/:@%") == std::string::npos)
        return word;
    std::string quoted = "'";
    // A single quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
    // quote added and the quoting opened again: it's becomes 'it'\''s'.
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// After "Permission denied": how to run the same command as the user the database belongs to.
void ExplainPermission(const DatabaseLocation& location, const std::vector<std::string>& args) {
    const std::optional<std::filesystem::path> file = location.EmbeddedFile();
    const uid_t owner = file ? OwnerOf(*file) : kNoOwner;
    std::string user = "cvbhost";  // the system service's user
    if (owner != kNoOwner) {
        const passwd* entry = ::getpwuid(owner);
        // A user id without an account is written as sudo takes it, for example #1001. ShellWord
        // then quotes it, as a bare # would start a comment in the shell.
        user = entry ? entry->pw_name : "#" + std::to_string(owner);
    }
    std::string command = "sudo -u " + ShellWord(user) + " cvbadmin";
    for (const std::string& arg : args) command += " " + ShellWord(arg);
    // The effective user is compared because that is the one file permissions are checked against.
    // For the owner, sudo to the same user would change nothing, so the advice is about the file's
    // mode.
    if (owner != kNoOwner && owner == ::geteuid())
        std::cerr << "cvbadmin: the database is this user's own, but its permissions keep this "
                     "user out: give it back read access (chmod u+r, and u+x on its folder)"
                  << std::endl;
    else
        std::cerr << "cvbadmin: run cvbadmin as the user the database belongs to, " << user
                  << " (the system service's is cvbhost): " << command << std::endl;
}

// Works in two stages. Options before the command go to the settings, then the command's own
// arguments are checked in full before settings or database are touched, so a mistyped command
// never opens anything. Options meant for the settings are therefore not recognised after the
// command.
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
            // Replaces values already in the environment, and has to happen before
            // LoadHostSettings runs below, since the default locations are taken from these two
            // variables. With /etc the settings file becomes /etc/cvbhost/cvbhost.ini.
            setenv("XDG_CONFIG_HOME", "/etc", 1);
            setenv("XDG_DATA_HOME", "/var/lib", 1);
            continue;
        }
        bool setting = false;
        // Accepts both spellings and passes them on as written: "--db-name x" as two entries,
        // "--db-name=x" as one. `arg` refers to the element and not to the index, so it stays the
        // option's name after ++i has stepped to the value.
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
    if (i >= args.size())
        throw UsageError("a command is needed: list, show, verify, export or backup");
    const std::string command = args[i++];
    rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());

    std::optional<Date> since;
    std::optional<std::string> type;
    if (command == "list") {
        for (size_t k = 0; k < rest.size(); ++k) {
            // Checked before the branches below, whose ++k can then step to the value without
            // running past the end. An option given twice keeps its last value.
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
    } else if (command == "backup") {
        if (rest.size() != 1) throw UsageError("backup needs one FILE, the new copy");
        // symlink_status looks at the link itself, so a symbolic link that points nowhere counts
        // as existing too. Anything but a definite "not found" is refused.
        std::error_code error;
        if (std::filesystem::symlink_status(rest.front(), error).type() !=
            std::filesystem::file_type::not_found)
            throw UsageError("backup never overwrites a file: " + rest.front() +
                             " exists already; name a new file");
    } else if (command == "verify") {
        if (!rest.empty()) throw UsageError("verify takes no arguments");
    } else {
        throw UsageError("unknown command \"" + command +
                         "\" (list, show, verify, export or backup)");
    }

    HostSettings settings;
    // Kept apart from the try block below because the same exception type means something else
    // here: a wrong setting is the user's to correct and gives 2, not 3.
    try {
        settings = LoadHostSettings(settingsArgs, false);
    } catch (const Failure& failure) {
        std::cerr << "cvbadmin: " << failure.Description() << std::endl;
        return kUsageError;
    }
    const DatabaseLocation& location = settings.database;

    try {
        if (command == "backup") return Backup(location, rest.front());
        std::unique_ptr<SubmissionArchive> archive = OpenSubmissionArchive(location);
        if (command == "list") return List(*archive, since, type);
        if (command == "show") return Show(*archive, rest.front());
        if (command == "verify") return Verify(*archive);
        // Only export is left at this point, as every unknown command was refused while parsing. A
        // new command needs its check above and its own line here.
        return Export(*archive, rest.front());
    } catch (const Failure& failure) {
        std::cerr << "cvbadmin: " << failure.Description() << std::endl;
        if (failure.Number() == kFailurePermissionDenied) ExplainPermission(location, args);
        return kNoDatabase;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // StoredDate depends on this call: without it the program stays in the C locale, and
    // nl_langinfo gives month/day/year whatever LC_TIME says. C++ streams keep their own locale,
    // so the numbers List prints get no grouping marks.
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
