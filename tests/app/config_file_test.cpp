// The settings file's parser as a pure function: words, quotes and
// comments, each setting's values, and the exact message of every error.
#include <arpa/inet.h>
#include <cstdio>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "app/config_file.hpp"

namespace {

// Runs the parser once over text, under the file name q.conf that each expected message begins
// with, and owns the settings it fills. The strings and lists reached through settings stay valid
// as long as this object lives, so tests keep it in a named variable while they look at them.
struct Parsed {
    FileSettings settings = {};
    std::vector<std::string> errors;

    explicit Parsed(const std::string& text)
    {
        // The list starts empty and the parser fills it. Its messages are copied into errors
        // before the list is freed, so tests can compare them as ordinary strings.
        ConfigErrors list = {};
        size_t n = parse_config_text("q.conf", text, &settings, &list);
        for (size_t i = 0; i < list.count; i++)
            errors.push_back(list.items[i]);
        // The parser reports its errors twice, as a return value and as the list's count. Checking
        // here that the two agree covers every text the tests parse.
        EXPECT_EQ(n, list.count);
        config_errors_free(list);
    }
    ~Parsed()
    {
        // This runs after a failed parse too: the settings read from good lines are kept beside
        // the errors and must be freed as well.
        file_settings_free(settings);
    }
    // A copy would hold the same pointers, and both destructors would then free them.
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;
};

// Writes each network as address/prefix, in list order, so a whole list can be compared at once.
// The prefix is always written: a lone IPv4 address shows as /32 and a lone IPv6 one as /128. The
// address is printed as stored, with no masking here.
std::vector<std::string> network_texts(const NetworkList& list)
{
    std::vector<std::string> texts;
    for (size_t i = 0; i < list.count; i++) {
        // The IPv6 size is the larger of the two, so the buffer fits an address of either family.
        char buffer[INET6_ADDRSTRLEN];
        inet_ntop(list.items[i].family, list.items[i].addr, buffer, sizeof buffer);
        texts.push_back(std::string(buffer) + "/" + std::to_string(list.items[i].prefix));
    }
    return texts;
}

// Gives the listen address as text, or "?" unless the family and listen_len belong together. A
// right address stored with the wrong length therefore fails the comparison too.
std::string listen_text(const FileSettings& s)
{
    char buffer[INET6_ADDRSTRLEN] = "?";
    if (s.listen.ss_family == AF_INET && s.listen_len == sizeof(sockaddr_in))
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&s.listen)->sin_addr, buffer,
                  sizeof buffer);
    if (s.listen.ss_family == AF_INET6 && s.listen_len == sizeof(sockaddr_in6))
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&s.listen)->sin6_addr, buffer,
                  sizeof buffer);
    return buffer;
}

} // namespace

// Gives every setting a value unlike its default where it can, and reads each back. The text also
// mixes in tabs, trailing blanks, quoted values and a comment after a value, so those are tried on
// real settings.
TEST(ConfigFile, EverySettingWithItsValue)
{
    Parsed p("# every setting\n"
             "\n"
             "port 3128\n"
             "listen ::1\n"
             "log /var/log/q.log\n"
             "access_log \"/var/log/with blank.log\"\n"
             "stathost stats.local\n"
             "user proxy\n"
             "max_load 2.5\n"
             "allow_clients 127.0.0.0/8 ::1\n"
             "allow_clients 10.1.2.3/16   # networks add up\n"
             "refuse_destinations 127.0.0.3\n"
             "tunnel_ports 443,9000-9100\n"
             "reuse_port on\n"
             "idle_timeout 90s\n"
             "tunnel_idle_timeout 0\n"
             "keepalive_timeout 15\n"
             "connect_timeout 2m\n"
             "\tlookup_timeout\t3s\t\n"
             "auth_file /etc/quillmere/users\n"
             "auth_realm \"the \\\"lab\\\" proxy\"\n"
             "auth_exempt 127.0.0.0/8\n"
             "auth_exempt ::1 10.9.0.0/16\n"
             "pool_idle_per_origin 64\n"
             "pool_idle_total auto\n"
             "pool_max_requests 0\n"
             "pool_max_age 30m\n"
             "socks_port 1080\n"
             "socks_handshake_timeout 3\n"
             "via off\n"
             "via_name proxy-1.example\n"
             "tls_port 8443\n"
             "tls_cert /etc/quillmere/chain.pem\n"
             "tls_key \"/etc/quillmere/private key.pem\"\n"
             "tls_handshake_timeout 5\n");
    // Comparing with an empty vector, rather than testing the count, makes a failure print the
    // messages themselves.
    EXPECT_EQ(p.errors, std::vector<std::string>{});
    const FileSettings& s = p.settings;
    // The mask must match exactly. A setting whose bit is added to SET_ANY fails here until the
    // text above has a line for it.
    EXPECT_EQ(s.given, SET_ANY);
    EXPECT_EQ(s.port, 3128);
    EXPECT_EQ(listen_text(s), "::1");
    EXPECT_STREQ(s.log, "/var/log/q.log");
    EXPECT_STREQ(s.access_log, "/var/log/with blank.log");
    EXPECT_STREQ(s.stathost, "stats.local");
    EXPECT_STREQ(s.user, "proxy");
    EXPECT_FLOAT_EQ(s.max_load, 2.5f);
    EXPECT_EQ(network_texts(s.clients),
              (std::vector<std::string>{"127.0.0.0/8", "::1/128", "10.1.0.0/16"}));
    EXPECT_EQ(network_texts(s.refused), std::vector<std::string>{"127.0.0.3/32"});
    ASSERT_EQ(s.tunnel_ports.count, 2u);
    // Item 0 is the single port 443; item 1 is the range 9000-9100, with both ends kept as
    // written.
    EXPECT_EQ(s.tunnel_ports.items[1].low, 9000);
    EXPECT_EQ(s.tunnel_ports.items[1].high, 9100);
    EXPECT_TRUE(s.reuse_port);
    // Times are stored in milliseconds: 90s is 90 * 1000, the bare 15 below counts as seconds and
    // gives 15000, and 2m is 2 * 60 * 1000 = 120000.
    EXPECT_EQ(s.idle_ms, 90000);
    EXPECT_EQ(s.tunnel_idle_ms, 0);
    EXPECT_EQ(s.keepalive_ms, 15000);
    EXPECT_EQ(s.connect_ms, 120000);
    EXPECT_EQ(s.lookup_ms, 3000);
    EXPECT_STREQ(s.auth_file, "/etc/quillmere/users");
    EXPECT_STREQ(s.auth_realm, "the \"lab\" proxy");
    EXPECT_EQ(network_texts(s.auth_exempt),
              (std::vector<std::string>{"127.0.0.0/8", "::1/128", "10.9.0.0/16"}));
    EXPECT_EQ(s.pool_idle_per_origin, 64);
    // The word auto is stored as a marker of its own, so it stays distinct from a number in the
    // file. The plain 0 for pool_max_requests below is taken as a value.
    EXPECT_EQ(s.pool_idle_total, POOL_BOUND_AUTO);
    EXPECT_EQ(s.pool_max_requests, 0);
    EXPECT_EQ(s.pool_max_age_ms, 1800000);
    EXPECT_EQ(s.socks_port, 1080);
    EXPECT_EQ(s.socks_handshake_ms, 3000);
    EXPECT_FALSE(s.via);
    EXPECT_STREQ(s.via_name, "proxy-1.example");
    // The word off sets the bit in given although the port it stores is 0, so a caller can tell
    // "turned off" from "not mentioned". Writing 0 for this setting is an error, as the table of
    // bad lines shows.
    Parsed off("socks_port off\n");
    EXPECT_EQ(off.errors, std::vector<std::string>{});
    EXPECT_EQ(off.settings.given, unsigned{SET_SOCKS_PORT});
    EXPECT_EQ(off.settings.socks_port, 0);
    EXPECT_EQ(s.tls_port, 8443);
    EXPECT_STREQ(s.tls_cert, "/etc/quillmere/chain.pem");
    EXPECT_STREQ(s.tls_key, "/etc/quillmere/private key.pem");
    EXPECT_EQ(s.tls_handshake_ms, 5000);
}

// The TLS lines are judged together, once the whole file is read.
TEST(ConfigFile, TlsLinesGoTogether)
{
    const std::string pair = "tls_cert c.pem\ntls_key k.pem\n";
    struct Case {
        std::string text;
        std::vector<std::string> errors;
    };
    // A port 0 is accepted when a TLS port is there to listen instead. A TLS port with only one of
    // its two files gets a single message, on the tls_port line, while a certificate and a key
    // without the port get one each, on their own lines.
    const Case cases[] = {
        {"port 0\ntls_port 8443\n" + pair, {}},
        {"tls_port 8443\ntls_cert c.pem\n", {"q.conf:1: tls_port needs tls_cert and tls_key"}},
        {"port 0\n", {"q.conf:1: port 0 turns the plain listener off: it needs tls_port"}},
        {"# no port\n" + pair,
         {"q.conf:2: tls_cert needs tls_port", "q.conf:3: tls_key needs tls_port"}},
        // The lines' own errors and those of lines that belong together
        // come in the file's order.
        {"prot 1\n" + pair + "max1 2\n",
         {"q.conf:1: unknown setting \"prot\"", "q.conf:2: tls_cert needs tls_port",
          "q.conf:3: tls_key needs tls_port", "q.conf:4: unknown setting \"max1\""}},
        // Without a TLS port its bound does nothing, and harms nothing.
        {"tls_handshake_timeout 3\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Parsed p(c.text);
        // Comparing whole vectors checks the number and the order of the messages as well as their
        // text.
        EXPECT_EQ(p.errors, c.errors);
    }
}

TEST(ConfigFile, QuotingCommentsAndBlanks)
{
    struct Case {
        const char* text;
        const char* stathost; // what stathost reads, or null when not given
    };
    // The escapes here are doubled by C++: \\\" in this source is \" in the parsed text. A #
    // starts a comment only where a word could start, so "st # a comment" gives st, but st#part
    // stays whole and a quoted # is plain text. A carriage return before the newline is dropped,
    // and the last line needs no newline.
    const Case cases[] = {
        {"stathost \"\"\n", ""},
        {"stathost \"a b\"\n", "a b"},
        {"stathost \"say \\\"hi\\\"\"\n", "say \"hi\""},
        {"stathost \"back\\\\slash\"\n", "back\\slash"},
        {"stathost \"#not a comment\"\n", "#not a comment"},
        {"stathost st # a comment\n", "st"},
        {"stathost st#part\n", "st#part"},
        {"stathost st\r\n", "st"},
        {"stathost last", "last"},
        {"# stathost st\n", nullptr},
        {"   \n\t\n", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Parsed p(c.text);
        EXPECT_EQ(p.errors, std::vector<std::string>{});
        // A line that is blank or all comment must leave given at 0. That differs from stathost
        // "", which sets the bit and stores an empty string.
        if (c.stathost == nullptr) {
            EXPECT_EQ(p.settings.given, 0u);
        } else {
            EXPECT_EQ(p.settings.given, unsigned{SET_STATHOST});
            EXPECT_STREQ(p.settings.stathost, c.stathost);
        }
    }
    // An empty user is a legal value, unlike an empty log, auth_file or via_name, which are
    // refused.
    Parsed none("user \"\"\n");
    EXPECT_STREQ(none.settings.user, "");
}

TEST(ConfigFile, TimesAndTheirSuffixes)
{
    struct Case {
        const char* value;
        long ms; // -1: an error
    };
    // The upper bound is 2678400 seconds, or 31 days, which is also 44640 minutes: both spellings
    // pass and one more of either unit fails. In milliseconds it is 2678400000, more than a 32-bit
    // signed number can hold. Signs, fractions, other units and a suffix without digits are
    // refused.
    const Case cases[] = {
        {"1", 1000},
        {"2s", 2000},
        {"5m", 300000},
        {"2678400", 2678400000},
        {"44640m", 2678400000},
        {"0", -1},
        {"0s", -1},
        {"2678401", -1},
        {"44641m", -1},
        {"1h", -1},
        {"1.5", -1},
        {"-1", -1},
        {"s", -1},
        {"m", -1},
        {"1ms", -1},
        {"+1", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Parsed p(std::string("connect_timeout ") + c.value + "\n");
        if (c.ms < 0) {
            // The message quotes the value as written, suffix included, and not the number read
            // from it.
            EXPECT_EQ(p.errors, std::vector<std::string>{std::string("q.conf:1: bad value \"") +
                                                         c.value + "\" for connect_timeout"});
        } else {
            EXPECT_EQ(p.errors, std::vector<std::string>{});
            EXPECT_EQ(p.settings.connect_ms, c.ms);
        }
    }
    // Only the tunnel bound may be 0, which means none.
    Parsed zero("tunnel_idle_timeout 0s\nidle_timeout 0\n");
    EXPECT_EQ(zero.errors, std::vector<std::string>{"q.conf:2: bad value \"0\" for idle_timeout"});
    EXPECT_EQ(zero.settings.tunnel_idle_ms, 0);
}

TEST(ConfigFile, EachBadLineHasItsMessage)
{
    struct Case {
        const char* line;
        const char* message;
    };
    // Each line must give exactly one message. Names are matched with their case, and a comment
    // does not count as a value. In a list, the value that failed is quoted, not the whole line.
    // An empty tls_cert reports its bad value only, without a second complaint about the missing
    // tls_port, while port 0 is a good value by itself and fails only in the check of the whole
    // file.
    const Case cases[] = {
        {"prot 8080", "unknown setting \"prot\""},
        {"Port 8080", "unknown setting \"Port\""},
        {"port", "port needs a value"},
        {"port # none", "port needs a value"},
        {"port 80 81", "port takes one value"},
        {"port 0", "port 0 turns the plain listener off: it needs tls_port"},
        {"tls_port 0", "bad value \"0\" for tls_port"},
        {"tls_port 8443", "tls_port needs tls_cert and tls_key"},
        {"tls_cert \"\"", "bad value \"\" for tls_cert"},
        {"tls_cert cert.pem", "tls_cert needs tls_port"},
        {"tls_key key.pem", "tls_key needs tls_port"},
        {"tls_handshake_timeout 0", "bad value \"0\" for tls_handshake_timeout"},
        {"port 65536", "bad value \"65536\" for port"},
        {"port 80x", "bad value \"80x\" for port"},
        {"port \"\"", "bad value \"\" for port"},
        {"listen localhost", "bad value \"localhost\" for listen"},
        {"listen 127.0.0.1/8", "bad value \"127.0.0.1/8\" for listen"},
        {"log \"\"", "bad value \"\" for log"},
        {"access_log \"\"", "bad value \"\" for access_log"},
        {"max_load high", "bad value \"high\" for max_load"},
        {"max_load -1", "bad value \"-1\" for max_load"},
        {"max_load 1.5x", "bad value \"1.5x\" for max_load"},
        {"max_load inf", "bad value \"inf\" for max_load"},
        {"allow_clients 127.0.0.1 300.1.1.1", "bad value \"300.1.1.1\" for allow_clients"},
        {"refuse_destinations ::1/129", "bad value \"::1/129\" for refuse_destinations"},
        {"tunnel_ports 443,", "bad value \"443,\" for tunnel_ports"},
        {"tunnel_ports 443 8443", "tunnel_ports takes one value"},
        {"reuse_port yes", "bad value \"yes\" for reuse_port"},
        {"auth_file \"\"", "bad value \"\" for auth_file"},
        {"auth_realm \"\"", "bad value \"\" for auth_realm"},
        {"auth_exempt 10.0.0.0/33", "bad value \"10.0.0.0/33\" for auth_exempt"},
        {"pool_idle_per_origin Auto", "bad value \"Auto\" for pool_idle_per_origin"},
        {"pool_idle_total -1", "bad value \"-1\" for pool_idle_total"},
        {"pool_max_requests many", "bad value \"many\" for pool_max_requests"},
        {"pool_max_age 1h", "bad value \"1h\" for pool_max_age"},
        {"socks_port 0", "bad value \"0\" for socks_port"},
        {"socks_port 65536", "bad value \"65536\" for socks_port"},
        {"socks_port on", "bad value \"on\" for socks_port"},
        {"socks_port 1080 1081", "socks_port takes one value"},
        {"socks_handshake_timeout 0", "bad value \"0\" for socks_handshake_timeout"},
        {"socks_handshake_timeout 1h", "bad value \"1h\" for socks_handshake_timeout"},
        {"reuse_port", "reuse_port needs a value"},
        {"via yes", "bad value \"yes\" for via"},
        {"via_name proxy/1", "bad value \"proxy/1\" for via_name"},
        {"via_name \"two words\"", "bad value \"two words\" for via_name"},
        {"via_name \"\"", "bad value \"\" for via_name"},
        {"stathost \"open", "unterminated quoted value"},
        {"stathost \"a\\n\"", "bad escape in a quoted value (only \\\" and \\\\)"},
        {"stathost \"a\"b", "text right after a quoted value"},
        {"stathost a\"b\"", "a quote inside a value"},
        {"stathost a\x01", "a control character"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Parsed p(std::string("# first line\n") + c.line + "\n");
        EXPECT_EQ(p.errors, std::vector<std::string>{std::string("q.conf:2: ") + c.message});
    }
    // The limit applies to the line as a whole, so its message names neither the setting nor the
    // value.
    Parsed long_line("stathost " + std::string(5000, 'a') + "\n");
    EXPECT_EQ(long_line.errors, std::vector<std::string>{"q.conf:1: line too long"});
}

TEST(ConfigFile, RepeatedSettingsAndSeveralErrors)
{
    Parsed p("port 3128\n"
             "allow_clients 127.0.0.1\n"
             "allow_clients ::1\n"
             "port 3129\n"
             "nonsense\n"
             "\n"
             "idle_timeout soon\n"
             "tunnel_ports 443\n"
             "tunnel_ports 8443\n");
    EXPECT_EQ(p.errors, (std::vector<std::string>{
                            "q.conf:4: port given twice, first on line 1",
                            "q.conf:5: unknown setting \"nonsense\"",
                            "q.conf:7: bad value \"soon\" for idle_timeout",
                            "q.conf:9: tunnel_ports given twice, first on line 8",
                        }));
    // What was good is still read; the caller throws it all away.
    EXPECT_EQ(p.settings.port, 3128);
    // The first value of a repeated setting stands, as the port above shows, and the errors later
    // in the file take nothing away from the networks already read.
    EXPECT_EQ(network_texts(p.settings.clients),
              (std::vector<std::string>{"127.0.0.1/32", "::1/128"}));
}

TEST(ConfigFile, LongValuesAreCutInTheMessage)
{
    // The 200-character user is accepted: the cut is made in messages, not in values. The bad port
    // of 100 digits is quoted as its first 80 and three dots.
    Parsed p("user \"" + std::string(200, 'u') + "\"\nport " + std::string(100, '9') + "\n");
    EXPECT_EQ(p.errors, std::vector<std::string>{"q.conf:2: bad value \"" + std::string(80, '9') +
                                                 "...\" for port"});
}

// The shipped file makes three settings (tunnels to 443 and the two logs
// under /var/log/quillmere) and shows every other setting that has a
// built-in value, commented out, with that value: with the "# " taken off
// those lines it parses cleanly and gives the defaults, so the file and
// the program cannot drift apart.
TEST(ConfigFile, ShippedFileShowsEverySettingWithItsDefault)
{
    // The source directory is a macro joined to the path as a string literal, so the build must
    // define it with its quotes. The assertion after it ends the test before a null file could be
    // read.
    FILE* f = fopen(QUILLMERE_SOURCE_DIR "/contrib/quillmere.conf", "r");
    ASSERT_NE(f, nullptr);
    std::string text;
    char buf[4096];
    // The bytes are appended by count because fread puts no terminator after them. The loop ends
    // at the first read that returns 0.
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        text.append(buf, n);
    fclose(f);

    Parsed as_shipped(text);
    EXPECT_EQ(as_shipped.errors, std::vector<std::string>{});
    // The comparison is exact: any further line left uncommented in the shipped file fails here.
    EXPECT_EQ(as_shipped.settings.given, SET_LOG | SET_ACCESS_LOG | SET_TUNNEL_PORTS);
    EXPECT_STREQ(as_shipped.settings.log, "/var/log/quillmere/quillmere.log");
    EXPECT_STREQ(as_shipped.settings.access_log, "/var/log/quillmere/access.log");
    ASSERT_EQ(as_shipped.settings.tunnel_ports.count, 1u);
    EXPECT_EQ(as_shipped.settings.tunnel_ports.items[0].low, 443);
    EXPECT_EQ(as_shipped.settings.tunnel_ports.items[0].high, 443);

    // The default lines, uncommented; the shipped log line gives way to
    // the default one.
    std::string uncommented;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // On a last line without a newline nl is npos; nl - pos is then larger than what remains,
        // and substr stops at the end of the text.
        std::string line = text.substr(pos, nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        // rfind with position 0 looks at the start of the line only, so this drops "log ..." and
        // keeps "access_log ...". Kept, it would stand beside the uncommented default and give the
        // setting twice.
        if (line.rfind("log ", 0) == 0)
            continue;
        SettingInfo info;
        // setting_info is asked for index 0, 1, 2 and so on until it returns false, so the
        // program's own table decides which names are looked for. Settings without a built-in
        // value are passed over, and their example lines stay comments.
        for (size_t i = 0; setting_info(i, &info); i++) {
            if (info.built_in != nullptr &&
                line.rfind(std::string("# ") + info.name + " ", 0) == 0) {
                // The match takes "# ", the name and a blank, so a name that is merely the
                // beginning of a longer one does not match. Prose in the shipped file must not
                // begin a line that way, or it would be uncommented and parsed as a setting.
                line = line.substr(2);
                break;
            }
        }
        // Each line gets its newline back, but the dropped log line is gone: error numbers after
        // it are one lower than in the shipped file.
        uncommented += line + "\n";
    }
    Parsed p(uncommented);
    EXPECT_EQ(p.errors, std::vector<std::string>{});
    const FileSettings& s = p.settings;
    // These are the settings shown with their defaults, together with the access log and tunnel
    // ports the file sets itself. A default line added to the shipped file needs its bit here too.
    EXPECT_EQ(s.given, SET_PORT | SET_LOG | SET_ACCESS_LOG | SET_STATHOST | SET_USER |
                           SET_MAX_LOAD | SET_CLIENTS | SET_TUNNEL_PORTS | SET_REUSE_PORT |
                           SET_IDLE | SET_CONNECT | SET_LOOKUP | SET_AUTH_REALM |
                           SET_POOL_IDLE_PER_ORIGIN | SET_POOL_IDLE_TOTAL | SET_POOL_MAX_REQUESTS |
                           SET_POOL_MAX_AGE | SET_SOCKS_PORT | SET_SOCKS_HANDSHAKE | SET_VIA |
                           SET_TLS_HANDSHAKE)
        << "a setting with a built-in value is missing from the shipped file";
    // The expected defaults are written out from here on, so a default changed in the shipped file
    // must be changed here as well.
    EXPECT_STREQ(s.auth_realm, "quillmere");
    EXPECT_EQ(s.pool_idle_per_origin, POOL_BOUND_AUTO);
    EXPECT_EQ(s.pool_idle_total, POOL_BOUND_AUTO);
    EXPECT_EQ(s.pool_max_requests, 1000);
    EXPECT_EQ(s.pool_max_age_ms, 3600000);
    EXPECT_EQ(s.port, 8080);
    EXPECT_STREQ(s.log, "quillmere.log");
    EXPECT_STREQ(s.stathost, "quillmere.stats");
    EXPECT_STREQ(s.user, "nobody");
    EXPECT_FLOAT_EQ(s.max_load, 0.0f);
    NetworkList defaults = {};
    // The default networks come from the program itself instead of a list written here, so the
    // shipped line must name the same networks in the same order.
    default_client_networks(defaults);
    EXPECT_EQ(network_texts(s.clients), network_texts(defaults));
    network_list_free(defaults);
    EXPECT_FALSE(s.reuse_port);
    EXPECT_EQ(s.idle_ms, 60000);
    EXPECT_EQ(s.connect_ms, 10000);
    EXPECT_EQ(s.lookup_ms, 5000);
    // The 0 is what the word off stores; the bit in the mask above shows that the line was read.
    EXPECT_EQ(s.socks_port, 0);
    EXPECT_EQ(s.socks_handshake_ms, 10000);
    EXPECT_EQ(s.tls_handshake_ms, 10000);
}
