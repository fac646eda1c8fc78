// The access log: exact lines for a table of request lines, addresses,
// statuses and time zones; the file written through write_access_line; and
// GoAccess, a real reader of the format, taking every line of a file made
// by the formatter as valid.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "log/access_log.hpp"
#include "log/stats.hpp"
#include "support/process.hpp"
#include "support/programs.hpp"

namespace {

using namespace std::string_literals;

// 2026-12-23 20:50:01 UTC.
constexpr time_t WHEN = 1798059001;

// Builds an IPv4 client address from dotted text. The port stays 0, as the log line shows only the
// address.
sockaddr_in v4(const char* text)
{
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, text, &addr.sin_addr);
    return addr;
}

sockaddr_in6 v6(const char* text)
{
    sockaddr_in6 addr = {};
    addr.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &addr.sin6_addr);
    return addr;
}

// Sets TZ for the life of the object and puts the old value back.
class TimeZone {
public:
    explicit TimeZone(const char* zone)
    {
        const char* old = getenv("TZ");
        had_ = old != nullptr;
        // Copied before setenv below, which may invalidate the string that getenv points at.
        if (had_)
            old_ = old;
        setenv("TZ", zone, 1);
        // Makes the C library take up the new zone now, as localtime_r isn't required to look at
        // TZ again by itself.
        tzset();
    }
    // Puts back an unset TZ as unset, not as empty: an empty value means UTC, an unset one the
    // system's zone.
    ~TimeZone()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // A copy would restore the old zone a second time, perhaps in the middle of another object's
    // life.
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

private:
    bool had_ = false;
    std::string old_;
};

// Formats one entry and returns the text with its newline. A formatter result of 0 is reported as
// a failure but doesn't stop the test; the caller then gets an empty string.
std::string line_for(const AccessEntry& entry)
{
    char buf[ACCESS_LINE_MAX];
    size_t len = format_access_line(buf, sizeof buf, entry);
    EXPECT_GT(len, 0u);
    return std::string(buf, len);
}

// The entry only points at the client and the request bytes, so both must outlive it. A literal
// passed as request becomes a temporary string that lives to the end of the full expression,
// enough when the entry is used within that same call.
AccessEntry entry_for(const sockaddr* client, const std::string& request, int status)
{
    // The fixed figures come out as "1234" after the status and "56 78" at the end of the line.
    // The user is left out here and set by the tests that need one.
    return {WHEN, client, request.data(), request.size(), status, 1234, 56, 78};
}

// Takes an IPv4 or an IPv6 address through void pointer, which spares each call a
// reinterpret_cast.
const sockaddr* as_sockaddr(const void* addr)
{
    return static_cast<const sockaddr*>(addr);
}

} // namespace

TEST(AccessLine, RequestLineEscaping)
{
    // Without a fixed zone the expected time and offset would depend on the machine.
    TimeZone utc("UTC0");
    sockaddr_in client = v4("127.0.0.1");
    const std::string prefix = "127.0.0.1 - - [23/Dec/2026:20:50:01 +0000] \"";
    const std::string suffix = "\" 200 1234 \"-\" \"-\" 56 78\n";
    struct Case {
        const char* name;
        std::string request;
        std::string logged;
    };
    // Long enough to pass the 512-byte bound: "GET /" takes 5 bytes, so 507 of these remain.
    const std::string long_path(600, 'a');
    const std::vector<Case> cases = {
        {"plain, CR LF dropped", "GET http://h/a?b=1 HTTP/1.1\r\n", "GET http://h/a?b=1 HTTP/1.1"},
        {"bare LF dropped", "GET http://h/ HTTP/1.0\n", "GET http://h/ HTTP/1.0"},
        {"no line end (cut or at end of stream)", "GET http://h/", "GET http://h/"},
        {"quote and backslash", "GET http://h/\"x\\y\" HTTP/1.0\r\n",
         "GET http://h/\\\"x\\\\y\\\" HTTP/1.0"},
        {"control bytes, tab, NUL and DEL", "GET /\t\x01\0\x7f HTTP/1.0\r\n"s,
         "GET /\\x09\\x01\\x00\\x7F HTTP/1.0"},
        {"CR inside the line", "GET /a\rb HTTP/1.0\r\n", "GET /a\\x0Db HTTP/1.0"},
        {"non-ASCII bytes", "GET /caf\xc3\xa9 HTTP/1.0\r\n", "GET /caf\\xC3\\xA9 HTTP/1.0"},
        {"empty line", "\r\n", "-"},
        {"cut at 512 bytes", "GET /" + long_path + " HTTP/1.0\r\n",
         "GET /" + long_path.substr(0, 507)},
        // 510 plain bytes and then an escape of 4 would pass 512: the
        // escape is left out whole.
        {"an escape is never cut", std::string(510, 'b') + "\x01zz", std::string(510, 'b')},
        {"a quote escape is never cut", std::string(511, 'c') + "\"", std::string(511, 'c')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The client, status and counts are the same for each row, so only the text between the
        // quotes can differ.
        std::string line = line_for(entry_for(as_sockaddr(&client), c.request, 200));
        EXPECT_EQ(line, prefix + c.logged + suffix);
        // The bound applies to the escaped text, not to the bytes received: 511 plain bytes and a
        // quote are 512 bytes raw but would be 513 escaped, so the quote is left out.
        EXPECT_LE(c.logged.size(), ACCESS_REQUEST_MAX);
    }
}

TEST(AccessLine, AddressesStatusesAndTimeZones)
{
    sockaddr_in loop4 = v4("127.0.0.1");
    sockaddr_in6 loop6 = v6("::1");
    sockaddr_in6 mapped = v6("::ffff:127.0.0.2");
    sockaddr unknown = {};
    // Neither IPv4 nor IPv6, so the address field must fall back to "-".
    unknown.sa_family = AF_UNIX;
    struct Case {
        const char* name;
        const char* zone;
        AccessEntry entry;
        std::string line;
    };
    const std::string req = "GET http://h/ HTTP/1.1\r\n";
    // POSIX zone strings count westward, so XST-5:30 lies 5:30 ahead of UTC: 20:50:01 becomes
    // 02:20:01 on the next day, logged as +0530. YST8 lies 8 hours behind, giving 12:50:01 and
    // -0800. Status -1 is logged as "-". The last row has a null request with a length of 5, which
    // must not be read, and a time of -40, logged as 0.
    const std::vector<Case> cases = {
        {"IPv4, origin status",
         "UTC0",
         {WHEN, as_sockaddr(&loop4), req.data(), req.size(), 304, 0, 120, 3},
         "127.0.0.1 - - [23/Dec/2026:20:50:01 +0000] \"GET http://h/ HTTP/1.1\" 304 0 \"-\" \"-\" "
         "120 3\n"},
        {"IPv6, no response head",
         "UTC0",
         {WHEN, as_sockaddr(&loop6), req.data(), req.size(), -1, 0, 0, 0},
         "::1 - - [23/Dec/2026:20:50:01 +0000] \"GET http://h/ HTTP/1.1\" - 0 \"-\" \"-\" 0 0\n"},
        {"v4-mapped IPv6, large counts",
         "UTC0",
         {WHEN, as_sockaddr(&mapped), req.data(), req.size(), 200, 18446744073709551615ul,
          4294967296ul, 61000},
         "::ffff:127.0.0.2 - - [23/Dec/2026:20:50:01 +0000] \"GET http://h/ HTTP/1.1\" 200 "
         "18446744073709551615 \"-\" \"-\" 4294967296 61000\n"},
        {"east of UTC, next day",
         "XST-5:30",
         {WHEN, as_sockaddr(&loop4), req.data(), req.size(), 404, 9, 8, 7},
         "127.0.0.1 - - [24/Dec/2026:02:20:01 +0530] \"GET http://h/ HTTP/1.1\" 404 9 \"-\" \"-\" "
         "8 7\n"},
        {"west of UTC",
         "YST8",
         {WHEN, as_sockaddr(&loop4), req.data(), req.size(), 503, 1, 2, 3},
         "127.0.0.1 - - [23/Dec/2026:12:50:01 -0800] \"GET http://h/ HTTP/1.1\" 503 1 \"-\" \"-\" "
         "2 3\n"},
        {"unknown family, no request, clock set back",
         "UTC0",
         {WHEN, &unknown, nullptr, 5, 400, 1, 2, -40},
         "- - - [23/Dec/2026:20:50:01 +0000] \"-\" 400 1 \"-\" \"-\" 2 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set inside the loop, since the zone matters when the line is formatted, not when the
        // entry is made; it is undone before the next row.
        TimeZone zone(c.zone);
        EXPECT_EQ(line_for(c.entry), c.line);
    }
}

TEST(AccessLine, ShortBufferGetsNoPartLine)
{
    TimeZone utc("UTC0");
    sockaddr_in client = v4("127.0.0.1");
    const std::string req = "GET http://h/ HTTP/1.1\r\n";
    AccessEntry entry = entry_for(as_sockaddr(&client), req, 200);
    std::string whole = line_for(entry);
    // whole.size() bytes would hold the text but not its NUL, so even that is too short. A size of
    // 1 has room for the NUL alone.
    for (size_t size : {whole.size(), size_t{10}, size_t{1}}) {
        SCOPED_TRACE(size);
        std::vector<char> buf(size, 'X');
        EXPECT_EQ(format_access_line(buf.data(), buf.size(), entry), 0u);
        // Besides the 0 returned, the buffer holds an empty string, so no part of a line can be
        // used by mistake.
        EXPECT_EQ(buf[0], '\0');
    }
    // The longest request text and the longest numbers still fit.
    std::string worst(9000, '\x01');
    // Has no zero groups that could be shortened, so the address prints with all its groups.
    sockaddr_in6 wide = v6("1111:2222:3333:4444:5555:6666:255.255.255.255");
    // Each blank in a user name is escaped to 4 bytes, so this fills the user field up to its
    // bound.
    std::string worst_user(1000, ' ');
    // The numbers are the largest of their types, so each numeric field has its greatest width.
    // The time of day is the usual WHEN, as its format has a fixed width.
    AccessEntry longest = {WHEN,
                           as_sockaddr(&wide),
                           worst.data(),
                           worst.size(),
                           2147483647,
                           18446744073709551615ul,
                           18446744073709551615ul,
                           9223372036854775807L,
                           worst_user.c_str()};
    // line_for already fails on a result of 0; a size above the request bound also shows that the
    // line wasn't cut down to fit.
    EXPECT_GT(line_for(longest).size(), ACCESS_REQUEST_MAX);
}

// The user name stands unquoted between blanks and just before the bracketed time, so blanks and
// brackets are escaped here, though the request field keeps them. A quote becomes \x22 here, not a
// backslash and a quote.
TEST(AccessLine, UserField)
{
    TimeZone utc("UTC0");
    sockaddr_in client = v4("127.0.0.1");
    const std::string req = "GET http://h/ HTTP/1.0\r\n";
    const struct {
        const char* name;
        const char* user;
        std::string logged;
    } cases[] = {
        {"none", nullptr, "-"},
        {"empty", "", "-"},
        {"plain", "alice", "alice"},
        {"e-mail form", "bob@example.org", "bob@example.org"},
        {"blank, quote, brackets, backslash", "a b\"[c]\\", "a\\x20b\\x22\\x5Bc\\x5D\\x5C"},
        {"non-ASCII", "B\xc3\xbc", "B\\xC3\\xBC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccessEntry entry = entry_for(as_sockaddr(&client), req, 200);
        // entry_for sets no user, so it is filled in afterwards; the pointer must stay valid until
        // the line is formatted.
        entry.user = c.user;
        EXPECT_EQ(line_for(entry),
                  "127.0.0.1 - " + c.logged +
                      " [23/Dec/2026:20:50:01 +0000] \"GET http://h/ HTTP/1.0\" 200 "
                      "1234 \"-\" \"-\" 56 78\n");
    }
    // 127 plain bytes and then a blank: the escape would pass the bound,
    // so the text stops before it.
    std::string long_user = std::string(ACCESS_USER_MAX - 1, 'u') + " tail";
    AccessEntry entry = entry_for(as_sockaddr(&client), req, 200);
    entry.user = long_user.c_str();
    // The bracket of the time must follow the last u after a single blank, which shows that
    // neither the escaped blank nor any of "tail" got in.
    EXPECT_NE(line_for(entry).find(" - " + std::string(ACCESS_USER_MAX - 1, 'u') + " ["),
              std::string::npos);
}

TEST(AccessLog, AppendsAndFlushesEachLineAndWritesNothingWhenClosed)
{
    TimeZone utc("UTC0");
    sockaddr_in client = v4("127.0.0.1");
    const std::string req = "GET http://h/ HTTP/1.0\r\n";
    std::string path = make_temp_dir() + "/access.log";
    // A line already in the file shows that opening appends and doesn't truncate. The temporary
    // stream closes at the end of the statement, so the text is in the file before the log is
    // opened.
    std::ofstream(path) << "kept\n";

    write_access_line(entry_for(as_sockaddr(&client), req, 200)); // none open: nothing
    ASSERT_EQ(open_access_log(path.c_str()), 0);
    write_access_line(entry_for(as_sockaddr(&client), req, 200));
    // Flushed at once: readable before the log is closed.
    std::string expected = "kept\n" + line_for(entry_for(as_sockaddr(&client), req, 200));
    EXPECT_EQ(read_file(path), expected);
    write_access_line(entry_for(as_sockaddr(&client), req, -1));
    close_access_log();
    write_access_line(entry_for(as_sockaddr(&client), req, 200));
    // Only the line with status -1 was added: the write after the close left no trace.
    EXPECT_EQ(read_file(path), expected + line_for(entry_for(as_sockaddr(&client), req, -1)));
    close_access_log(); // twice is harmless

    // A missing directory is not created; the open reports -1.
    EXPECT_EQ(open_access_log((make_temp_dir() + "/no/such/dir/access.log").c_str()), -1);
}

namespace {

// Caps the size of the files this process writes at limit bytes for the
// life of the object, as a full disk would: a write that would pass the
// cap writes what fits and reports the short count, and one at the cap
// fails (with SIGXFSZ ignored, as EFBIG).
class FileSizeCap {
public:
    // The limit holds for the whole process, so while the object lives it applies to other files
    // being written as well.
    explicit FileSizeCap(rlim_t limit)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // By default SIGXFSZ ends the process at the cap; ignored, it lets the write return an
        // error that the log can handle.
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit capped = saved_;
        // Only the soft limit is lowered. The hard one stays, so the destructor can raise the soft
        // limit again without privileges.
        capped.rlim_cur = limit;
        ok_ = setrlimit(RLIMIT_FSIZE, &capped) == 0;
    }
    ~FileSizeCap()
    {
        // The limit goes back before the signal handler, so no write can meet the cap while the
        // signal is deadly again.
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, old_handler_);
    }
    FileSizeCap(const FileSizeCap&) = delete;
    FileSizeCap& operator=(const FileSizeCap&) = delete;
    // Has to be checked before the writes: if the limit wasn't set, they would succeed and the
    // test would prove nothing.
    bool ok() const
    {
        return ok_;
    }

private:
    rlimit saved_ = {};
    void (*old_handler_)(int) = SIG_DFL;
    bool ok_ = false;
};

} // namespace

// A disk that takes part of a record: the part is taken back, the record
// counted as dropped, and none of it joins a later record; once there is
// room again records are whole.
TEST(AccessLog, RecordTheDiskCutsShortIsDroppedWhole)
{
    TimeZone utc("UTC0");
    sockaddr_in client = v4("127.0.0.1");
    // The expected lines are formatted ahead because the cap is worked out from their sizes.
    const std::string first =
        line_for(entry_for(as_sockaddr(&client), "GET http://first/ HTTP/1.0", 200));
    const std::string second =
        line_for(entry_for(as_sockaddr(&client), "GET http://second/ HTTP/1.0", 200));
    const std::string third =
        line_for(entry_for(as_sockaddr(&client), "GET http://third/ HTTP/1.0", 404));
    std::string path = make_temp_dir() + "/access.log";
    ASSERT_EQ(open_access_log(path.c_str()), 0);
    // The drop counter is global, so it starts from zero here for the exact counts below.
    Stats = StatsRecord{};
    {
        // Room for the first record and half of the second.
        FileSizeCap cap(first.size() + second.size() / 2);
        ASSERT_TRUE(cap.ok());
        write_access_line(entry_for(as_sockaddr(&client), "GET http://first/ HTTP/1.0", 200));
        write_access_line(entry_for(as_sockaddr(&client), "GET http://second/ HTTP/1.0", 200));
        // Half of the second record fitted on the disk, yet the file must end exactly where the
        // first record does.
        EXPECT_EQ(read_file(path), first);
        EXPECT_EQ(Stats.access_log_dropped, 1u);
        // The same again, cut at the same byte: still never a part.
        write_access_line(entry_for(as_sockaddr(&client), "GET http://second/ HTTP/1.0", 200));
        // The second attempt starts at the end of the first record again, so it is cut at the same
        // byte and taken back in the same way.
        EXPECT_EQ(read_file(path), first);
        EXPECT_EQ(Stats.access_log_dropped, 2u);
    }
    {
        // A disk with no room at all: the write fails and writes nothing.
        FileSizeCap cap(first.size());
        // The file is already as long as this cap, so there is no part to take back, but the
        // record still counts as dropped.
        ASSERT_TRUE(cap.ok());
        write_access_line(entry_for(as_sockaddr(&client), "GET http://second/ HTTP/1.0", 200));
        EXPECT_EQ(Stats.access_log_dropped, 3u);
    }
    // The cap is gone, and the log that stayed open through three failures must take a record
    // again without being reopened.
    write_access_line(entry_for(as_sockaddr(&client), "GET http://third/ HTTP/1.0", 404));
    close_access_log();
    // The third record follows the first directly, with no remains of the second between them.
    EXPECT_EQ(read_file(path), first + third);
    EXPECT_EQ(Stats.access_log_dropped, 3u);
    // Leaves the shared counters clean for the tests that run after this one.
    Stats = StatsRecord{};
}

// A device that takes nothing, such as /dev/full, loses each record whole.
TEST(AccessLog, FailedWritesAreCounted)
{
    sockaddr_in client = v4("127.0.0.1");
    // Opening /dev/full succeeds; it is each write that fails, for lack of space.
    ASSERT_EQ(open_access_log("/dev/full"), 0);
    Stats = StatsRecord{};
    for (int i = 0; i < 3; i++)
        write_access_line(entry_for(as_sockaddr(&client), "GET http://h/ HTTP/1.0", 200));
    close_access_log();
    // One drop for each of the three records: a failed write neither closes the log nor ends the
    // counting.
    EXPECT_EQ(Stats.access_log_dropped, 3u);
    Stats = StatsRecord{};
}

TEST(AccessLog, GoAccessReadsEveryLine)
{
    std::string goaccess = find_on_path("goaccess");
    REQUIRE_PROGRAM(goaccess, "goaccess", "goaccess");
    // An offset with half an hour in it, so the reader has to cope with "+0530" and not just a
    // plain zero offset.
    TimeZone zone("XST-5:30");
    sockaddr_in loop4 = v4("127.0.0.1");
    sockaddr_in6 loop6 = v6("::1");
    const std::vector<std::string> requests = {
        "GET http://h/a?b=1 HTTP/1.1\r\n",
        "POST http://h/\"quoted\"\\back HTTP/1.0\r\n",
        "GET /caf\xc3\xa9\t\x01 HTTP/1.0\r\n",
        "CONNECT 127.0.0.1:443 HTTP/1.1\r\n",
        "GET http://h/" + std::string(700, 'x') + " HTTP/1.1\r\n",
        "\r\n",
        "garbage",
    };
    std::string text;
    int lines = 0;
    for (size_t i = 0; i < requests.size(); i++) {
        // Each request appears with two real statuses and with -1, logged as "-", so 7 requests
        // give 21 lines.
        for (int status : {200, 404, -1}) {
            // Odd requests come from IPv6 and even ones from IPv4, so the reader meets both
            // address forms.
            const sockaddr* client = i % 2 ? as_sockaddr(&loop6) : as_sockaddr(&loop4);
            AccessEntry entry = {WHEN + static_cast<time_t>(i),
                                 client,
                                 requests[i].data(),
                                 requests[i].size(),
                                 status,
                                 100 * i,
                                 i,
                                 static_cast<long>(i * 7)};
            // Users of every kind, escaped, and none.
            const char* users[] = {nullptr, "alice", "a b\"[x]\\ \xc3\xbc"};
            // Goes by the request's index: 0, 3 and 6 have no user, 1 and 4 have alice, and 2 and
            // 5 have the name that needs escaping.
            entry.user = users[i % 3];
            text += line_for(entry);
            lines++;
        }
    }
    std::string dir = make_temp_dir();
    std::string path = dir + "/access.log";
    // The temporary stream is closed at the end of the statement, so the whole text is on disk
    // before GoAccess starts.
    std::ofstream(path, std::ios::binary) << text;

    // Inside a private network namespace: GoAccess has no reason to look
    // anything up, and so it cannot.
    ProgramRun run = run_program({QUILLMERE_SOURCE_DIR "/tests/in_private_net", goaccess, path,
                                  "--no-global-config", "--no-strict-status",
                                  "--log-format=%h %^[%d:%t %^] \"%r\" %s %b \"%R\" \"%u\" %^ %L",
                                  "--date-format=%d/%b/%Y", "--time-format=%T",
                                  "--invalid-requests=" + dir + "/invalid.txt", "-o", "json"},
                                 {}, 60);
    ASSERT_EQ(run.status, 0) << run.err;
    // Drops whatever the program printed before the JSON. With no brace at all the whole output is
    // kept, so the checks below fail and show it.
    std::string json =
        run.out.substr(run.out.find('{') == std::string::npos ? 0 : run.out.find('{'));
    // The comma ends the number: without it, 21 would also match a total of 210.
    std::string want_total = "\"total_requests\": " + std::to_string(lines) + ",";
    EXPECT_NE(json.find(want_total), std::string::npos) << json.substr(0, 600);
    // Total and valid must both equal the number of lines written; on failure the lines GoAccess
    // refused are shown.
    EXPECT_NE(json.find("\"valid_requests\": " + std::to_string(lines) + ","), std::string::npos)
        << json.substr(0, 600) << "\ninvalid lines:\n"
        << read_file(dir + "/invalid.txt");
    EXPECT_NE(json.find("\"failed_requests\": 0,"), std::string::npos) << json.substr(0, 600);
}
