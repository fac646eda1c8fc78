// The password file: the hashes taken, each kind refused with its message,
// comments and blank lines, faults of form, duplicates, several faults in
// one file, and the lookup by name.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "app/auth_file.hpp"
#include "support/process.hpp"

namespace {

// The table of faults cuts pieces out of these constants by position, so their layout matters.
// SHA512 and SHA256 each have a 3-byte prefix, a 16-byte salt and a "$", which puts the checksum
// at offset 20. A replacement with a shorter salt would make substr(20) start inside the checksum.
const std::string BCRYPT_Y = "$2y$05$e7ZyJ4K2ZQlBBZ2DjPQFVeuBzAAUjcSw9a1MukJB85V.EDiUm/EdO";
const std::string BCRYPT_B = "$2b$04$/waBHZwHLgwiQW7cUBk/Oeqq.hfOxV0opNZ8xCTTzWsBi30lBgxrm";
const std::string YESCRYPT =
    "$y$j9T$d2vq76nuy3bwphaWS7nz5/$xGZTM2YRUqKdOOLXKLuxKGyp1UiClY4BZl/PPBRggA5";
const std::string SHA512 = "$6$RvDS3Olitxiq.amG$0BlSQowJBC0D2YQfz.1P6/hCY0QUTm6OI7cQre4SuCnazvX./"
                           "8X/2178m7yQnHMDIqtlG1Dof91269hgt7Rzf.";
const std::string SHA256 = "$5$yh9W.QYD30DymAxt$Cnr2os9.w234Cj6LK440HnCGFJUyCVCZoClFxJVrGt/";
const std::string SHA256_ROUNDS =
    "$5$rounds=10000$O284r9n/w0XWi6Xm$.ZuD2/Ec8.JThBhAy/pmIpvU/yq4nJQl3gG7fazCmFB";

// Holds std::string copies, so a result stays readable after parse() has freed the parser's own
// structures.
struct Parsed {
    std::vector<std::string> users; // "name:hash@line", in name order
    std::vector<std::string> errors;
};

// Passes "users" as the file name, which is why the expected messages begin with "users:".
Parsed parse(const std::string& text)
{
    AuthFile file = {};
    AuthFileErrors errors = {};
    size_t faults = parse_auth_file(text, "users", &file, &errors);
    Parsed p;
    // Packing name, hash and line into one string lets a test compare the whole result with a
    // single EXPECT_EQ. It has to happen before auth_file_free below.
    for (size_t i = 0; i < file.count; i++)
        p.users.push_back(std::string(file.users[i].name) + ":" + file.users[i].hash + "@" +
                          std::to_string(file.users[i].line));
    for (size_t i = 0; i < errors.count; i++)
        p.errors.push_back(errors.items[i].text);
    // The returned count must agree with the list. This is EXPECT and not ASSERT because ASSERT
    // returns without a value, which a function returning Parsed cannot do, and because the two
    // frees below must still run.
    EXPECT_EQ(faults, errors.count);
    auth_file_free(&file);
    auth_file_errors_free(&errors);
    return p;
}

// Message for a hash of a kind that is not taken. The kind carries its own article, as in "a DES
// crypt hash", since it follows "is stored as". The file name appears twice, as the prefix and as
// the argument of htpasswd.
std::string refused(int line, const std::string& user, const std::string& kind)
{
    return "users:" + std::to_string(line) + ": the password of \"" + user + "\" is stored as " +
           kind +
           ", which is not accepted (bcrypt, yescrypt, SHA-512 or SHA-256 crypt are); make a "
           "bcrypt hash with: htpasswd -B users " +
           user;
}

// Message for a hash whose prefix names an accepted kind but whose remainder does not fit it. Here
// the kind has no article, because "the" is already in the text.
std::string malformed(int line, const std::string& user, const std::string& kind)
{
    return "users:" + std::to_string(line) + ": the " + kind + " of \"" + user +
           "\" is malformed; make a new one with: htpasswd -B users " + user;
}

} // namespace

TEST(AuthFile, AcceptedHashesCommentsAndBlankLines)
{
    Parsed p = parse("# made with htpasswd -B\n"
                     "\n"
                     "carol:" +
                     YESCRYPT +
                     "\n"
                     "   # an indented comment\n"
                     "alice:" +
                     BCRYPT_Y +
                     "\r\n"
                     "bob:" +
                     BCRYPT_B +
                     "  \n"
                     "\t\n"
                     "dave:" +
                     SHA512 +
                     "\n"
                     "erin:" +
                     SHA256 +
                     "\n"
                     "frank:" +
                     SHA256_ROUNDS +
                     "\n"
                     "grace smith:" +
                     BCRYPT_Y); // no final newline, a blank in the name
    // The streamed p.errors[0] is evaluated only if the check fails, and then the list has an
    // element, so the index is valid.
    EXPECT_TRUE(p.errors.empty()) << p.errors[0];
    // The order is by name although carol comes first in the text, and each "@" number is still
    // the line in the file.
    EXPECT_EQ(p.users,
              (std::vector<std::string>{"alice:" + BCRYPT_Y + "@5", "bob:" + BCRYPT_B + "@6",
                                        "carol:" + YESCRYPT + "@3", "dave:" + SHA512 + "@8",
                                        "erin:" + SHA256 + "@9", "frank:" + SHA256_ROUNDS + "@10",
                                        "grace smith:" + BCRYPT_Y + "@11"}));
}

TEST(AuthFile, EachFaultWithItsMessage)
{
    const struct {
        const char* name;
        std::string line;
        std::string message;
    } cases[] = {
        {"Apache MD5", "u:$apr1$f7lVA40V$PJBgGowpzB22PrBtSnx8X1",
         refused(1, "u", "an Apache MD5 hash ($apr1$)")},
        {"SHA-1", "u:{SHA}GpHWL3ymc5liWkNopqtdSjuqYHM=", refused(1, "u", "a SHA-1 hash ({SHA})")},
        {"MD5 crypt", "u:$1$abcdefgh$0123456789abcdefghijkl",
         refused(1, "u", "an MD5 crypt hash ($1$)")},
        {"DES crypt", "u:ojKGSQIa.Z5VA", refused(1, "u", "a DES crypt hash")},
        {"plain text", "u:secret", refused(1, "u", "plain text or a hash of an unknown kind")},
        {"old bcrypt kind", "u:$2a$05$e7ZyJ4K2ZQlBBZ2DjPQFVeuBzAAUjcSw9a1MukJB85V.EDiUm/EdO",
         refused(1, "u", "plain text or a hash of an unknown kind")},
        {"empty hash", "u:", refused(1, "u", "nothing")},
        {"bcrypt cut short", "u:" + BCRYPT_Y.substr(0, 40), malformed(1, "u", "bcrypt hash")},
        {"bcrypt cost 03", "u:$2y$03$e7ZyJ4K2ZQlBBZ2DjPQFVeuBzAAUjcSw9a1MukJB85V.EDiUm/EdO",
         malformed(1, "u", "bcrypt hash")},
        {"bcrypt with a blank inside",
         "u:$2y$05$e7ZyJ4K2ZQlBBZ2DjPQF euBzAAUjcSw9a1MukJB85V.EDiUm/EdO",
         malformed(1, "u", "bcrypt hash")},
        {"yescrypt without its hash", "u:$y$j9T$d2vq76nuy3bwphaWS7nz5/$",
         malformed(1, "u", "yescrypt hash")},
        {"SHA-512 cut short", "u:" + SHA512.substr(0, 60), malformed(1, "u", "SHA-512 crypt hash")},
        {"SHA-256 with a SHA-512 checksum", "u:$5$RvDS3Olitxiq.amG$" + SHA512.substr(20),
         malformed(1, "u", "SHA-256 crypt hash")},
        {"SHA-256 rounds without digits", "u:$5$rounds=$abc$" + SHA256.substr(20),
         malformed(1, "u", "SHA-256 crypt hash")},
        {"missing colon", "alice " + BCRYPT_Y,
         "users:1: no \":\" between a user name and its hash"},
        {"empty user", ":" + BCRYPT_Y, "users:1: no user name before the \":\""},
        {"control character in the name", std::string("a\x01") + "b:" + BCRYPT_Y,
         "users:1: a control character in the user name"},
        {"over-long name", std::string(256, 'n') + ":" + BCRYPT_Y,
         "users:1: a user name longer than 255 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = parse(c.line + "\n");
        // A refused entry must not be kept as a user as well.
        EXPECT_TRUE(p.users.empty());
        // ASSERT guards the index below. It also ends the test at the first case with another
        // number of errors, and the trace above tells which case that was.
        ASSERT_EQ(p.errors.size(), 1u);
        EXPECT_EQ(p.errors[0], c.message);
    }
}

TEST(AuthFile, NoMessageShowsTheStoredText)
{
    // A plain-text password put where the hash goes must not reach a log.
    Parsed p = parse("u:hunter2-very-secret\nv:$apr1$f7lVA40V$PJBgGowpzB22PrBtSnx8X1\n");
    // Without this check the loop would pass on an empty list, having looked at no message at all.
    ASSERT_EQ(p.errors.size(), 2u);
    // Both fragments are searched for in both messages: the start of the plain text, and the start
    // of the checksum that follows the salt.
    for (const std::string& e : p.errors) {
        EXPECT_EQ(e.find("hunter2"), std::string::npos) << e;
        EXPECT_EQ(e.find("PJBg"), std::string::npos) << e;
    }
}

TEST(AuthFile, DuplicatesNameBothLines)
{
    Parsed p = parse("alice:" + BCRYPT_Y + "\nbob:" + BCRYPT_B + "\nalice:" + YESCRYPT +
                     "\n# x\nalice:" + SHA512 + "\n");
    EXPECT_EQ(p.errors,
              (std::vector<std::string>{"users:3: user \"alice\" again, first on line 1",
                                        "users:5: user \"alice\" again, first on line 1"}));
}

TEST(AuthFile, EveryFaultIsReportedInLineOrder)
{
    Parsed p = parse("alice:" + BCRYPT_Y + "\nnocolon\nalice:" + BCRYPT_B +
                     "\nbob:plain\n:" + BCRYPT_Y + "\n");
    EXPECT_EQ(p.errors, (std::vector<std::string>{
                            "users:2: no \":\" between a user name and its hash",
                            "users:3: user \"alice\" again, first on line 1",
                            refused(4, "bob", "plain text or a hash of an unknown kind"),
                            "users:5: no user name before the \":\""}));
}

TEST(AuthFile, EmptyFileHasNoUsersAndNoFaults)
{
    // Having no users is a valid result and not a fault.
    Parsed p = parse("# nobody yet\n\n");
    EXPECT_TRUE(p.users.empty());
    EXPECT_TRUE(p.errors.empty());
}

TEST(AuthFile, FindByName)
{
    AuthFile file = {};
    AuthFileErrors errors = {};
    // The names are given out of order, so the lookups below do not depend on the order in the
    // file. ASSERT stops the test here if the parse fails.
    ASSERT_EQ(
        parse_auth_file("zed:" + YESCRYPT + "\nalice:" + BCRYPT_Y + "\nbob:" + BCRYPT_B + "\n",
                        "users", &file, &errors),
        0u);
    const AuthUser* bob = auth_file_find(file, "bob");
    ASSERT_NE(bob, nullptr);
    EXPECT_EQ(std::string(bob->hash), BCRYPT_B);
    EXPECT_NE(auth_file_find(file, "zed"), nullptr);
    EXPECT_NE(auth_file_find(file, "alice"), nullptr);
    // "bo" is a prefix of a stored name and "bobby" extends one, so the lookup has to compare
    // whole names.
    EXPECT_EQ(auth_file_find(file, "bo"), nullptr);
    EXPECT_EQ(auth_file_find(file, "bobby"), nullptr);
    EXPECT_EQ(auth_file_find(file, ""), nullptr);
    auth_file_free(&file);
    // A freed file must still be fit for a lookup and behave as an empty one.
    EXPECT_EQ(auth_file_find(file, "bob"), nullptr);
}

TEST(AuthFile, ReadFromDiskOrSayWhyNot)
{
    std::string dir = make_temp_dir();
    std::string path = dir + "/users";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(path) << "alice:" << BCRYPT_Y << "\nbroken\n";
    AuthFile file = {};
    AuthFileErrors errors = {};
    // One good line and one bad one: the return value counts faults, not users.
    EXPECT_EQ(read_auth_file(path.c_str(), &file, &errors), 1u);
    ASSERT_EQ(errors.count, 1u);
    EXPECT_EQ(std::string(errors.items[0].text),
              path + ":2: no \":\" between a user name and its hash");
    // Both structures are used again below, so what they hold is released first.
    auth_file_free(&file);
    auth_file_errors_free(&errors);

    std::string missing = dir + "/none";
    // The structures are passed in again without being reset by hand. The count of 1 below shows
    // that the earlier message is gone after the free.
    EXPECT_EQ(read_auth_file(missing.c_str(), &file, &errors), 1u);
    ASSERT_EQ(errors.count, 1u);
    EXPECT_EQ(std::string(errors.items[0].text),
              missing + ": cannot be opened: No such file or directory");
    EXPECT_EQ(file.count, 0u);
    auth_file_errors_free(&errors);

    // A directory exists and can often be opened for reading, so it must be turned down for what
    // it is. The limit in the message is 16 MiB, 16 * 1024 * 1024.
    EXPECT_EQ(read_auth_file(dir.c_str(), &file, &errors), 1u);
    EXPECT_EQ(std::string(errors.items[0].text),
              dir + ": not a regular file of at most 16777216 bytes");
    auth_file_errors_free(&errors);

    // A FIFO with no writer is refused at once, not waited on.
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A plain blocking open for reading would sleep until a writer came, so a regression here
    // shows as a hung test rather than a failed check.
    EXPECT_EQ(read_auth_file(fifo.c_str(), &file, &errors), 1u);
    EXPECT_EQ(std::string(errors.items[0].text),
              fifo + ": not a regular file of at most 16777216 bytes");
    auth_file_errors_free(&errors);
}
