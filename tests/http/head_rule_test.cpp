// The head rule on its own: byte strings cut into chunks as the relay cuts
// them, judged chunk by chunk, and the fates applied, compared byte for
// byte with what must go on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/head_rule.hpp"
#include "net/chunk.hpp"
#include "net/read_line.hpp"
#include "support/bytes.hpp"

namespace {

// What one direction sent on, and how it stood after each piece arrived.
struct Relayed {
    std::string out;
    std::vector<std::string> after_piece;
    HeadRule rule;
};

// Plays the relay's part for what is buffered: while the head lasts only
// complete chunks are cut and judged (an answer is looked at first); once
// it is over every buffered byte goes on unread.
void drain(HeadRule& rule, std::string& buffered, bool eof, std::string& out)
{
    for (int guard = 0; guard < 100000; guard++) {
        if (rule.side == HEAD_RESPONSE)
            head_rule_look(rule, buffered.data(), buffered.size());
        if (head_rule_done(rule)) {
            out += buffered;
            buffered.clear();
            return;
        }
        size_t n = cut_chunk(buffered.data(), buffered.size(), RELAY_CHUNK_MAX, eof);
        if (n == 0)
            return;
        switch (head_rule_judge(rule, buffered.data(), n)) {
        case FATE_SEND: out.append(buffered, 0, n); break;
        case FATE_DROP: break;
        case FATE_CLOSE_FIRST:
            out += HEAD_CONNECTION_CLOSE;
            out.append(buffered, 0, n);
            break;
        }
        buffered.erase(0, n);
    }
    ADD_FAILURE() << "the relay loop did not end";
}

// The pieces arrive one after another, the stream ends after the last.
Relayed relay_pieces(HeadRule rule, const std::vector<std::string>& pieces)
{
    Relayed r;
    std::string buffered;
    for (size_t i = 0; i < pieces.size(); i++) {
        buffered += pieces[i];
        drain(rule, buffered, i + 1 == pieces.size(), r.out);
        r.after_piece.push_back(r.out);
    }
    r.rule = rule;
    return r;
}

std::vector<std::string> split_every(const std::string& bytes, size_t step)
{
    std::vector<std::string> pieces;
    for (size_t at = 0; at < bytes.size(); at += step)
        pieces.push_back(bytes.substr(at, step));
    if (pieces.empty())
        pieces.push_back("");
    return pieces;
}

// A client's bytes: the request line (passed on by the request handler,
// rewritten there, as it is here) and then the head by the rule.
Relayed forward_request(const std::string& bytes, size_t step)
{
    size_t line = cut_chunk(bytes.data(), bytes.size(), REQUEST_LINE_MAX, true);
    HeadRule rule = head_rule_start(HEAD_REQUEST, line > 0 && bytes[line - 1] == '\n');
    Relayed r = relay_pieces(rule, split_every(bytes.substr(line), step));
    r.out.insert(0, bytes, 0, line);
    return r;
}

Relayed forward_response(const std::string& bytes, size_t step)
{
    return relay_pieces(head_rule_start(HEAD_RESPONSE, true), split_every(bytes, step));
}

struct HeadCase {
    const char* name;
    std::string in;
    std::string out;
    uint16_t status = 0; // responses only
};

// Every case is also fed in pieces of 7 bytes and byte by byte: the pauses
// fall inside lines and between CR and LF, and change nothing.
constexpr size_t STEPS[] = {1000000, 7, 1};

std::string keep_alive_body()
{
    return "\r\n\r\nConnection: keep-alive\r\n\n\nKeep-Alive: 5\r\n" + std::string("\0\r\n\0", 4) + "\r\n";
}

} // namespace

TEST(HeadRule, RequestHeads)
{
    const std::string long_value(3000, 'v');
    // 1459 bytes fill the first chunk of this line; the next chunk starts
    // with text that would be a Connection line if it began a line.
    const std::string filler = "X-Fill: " + std::string(1459 - 8, 'f');
    const std::string long_request_line = "GET /" + std::string(8190 - 14, 'p') + " HTTP/1.1";
    const std::string body = keep_alive_body();
    const std::vector<HeadCase> cases = {
        {"keep-alive dropped, close added",
         "GET /k HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\nAccept: */*\r\n\r\n",
         "GET /k HTTP/1.1\r\nHost: a\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
        {"all three names in mixed case, with folded continuation lines",
         "GET / HTTP/1.1\r\nCONNECTION: Keep-Alive,\r\n\tX-Trace\r\nHost: a\r\n"
         "keep-alive: timeout=5,\r\n max=100\r\n  , more\r\nPrOxY-CoNnEcTiOn: keep-alive\r\n"
         "X-Kept: 1\r\n folded but kept\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: a\r\nX-Kept: 1\r\n folded but kept\r\nConnection: close\r\n\r\n"},
        {"names that only begin or end like them are kept",
         "GET / HTTP/1.1\r\nConnection-Info: x\r\nX-Connection: y\r\nKeep-Alive-Max: 3\r\n"
         "Proxy-Connections: z\r\nConnectio: w\r\n\r\n",
         "GET / HTTP/1.1\r\nConnection-Info: x\r\nX-Connection: y\r\nKeep-Alive-Max: 3\r\n"
         "Proxy-Connections: z\r\nConnectio: w\r\nConnection: close\r\n\r\n"},
        {"bare LF head",
         "GET / HTTP/1.0\nHost: a\nConnection: keep-alive\n continued\nAccept: */*\n\n",
         "GET / HTTP/1.0\nHost: a\nAccept: */*\nConnection: close\r\n\n"},
        {"a Connection line longer than a chunk is dropped whole, continuation too",
         "GET / HTTP/1.1\r\nConnection: " + long_value + "\r\n " + long_value + "\r\nHost: a\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"},
        {"a long line that goes on with Connection text is kept whole",
         "GET / HTTP/1.1\r\n" + filler + "Connection: keep-alive\r\nHost: a\r\n\r\n",
         "GET / HTTP/1.1\r\n" + filler + "Connection: keep-alive\r\nHost: a\r\nConnection: close\r\n\r\n"},
        {"a line that fills a chunk exactly: its CR LF is no empty line",
         "GET / HTTP/1.1\r\n" + filler + "\r\nConnection: keep-alive\r\n\r\n",
         "GET / HTTP/1.1\r\n" + filler + "\r\nConnection: close\r\n\r\n"},
        {"upgrade: the Connection line stays, Keep-Alive goes, nothing is added",
         "GET /chat HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"
         "Keep-Alive: 300\r\n\r\n",
         "GET /chat HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\n"},
        {"upgrade named in any case without blanks, after a dropped Connection line",
         "GET /ws HTTP/1.1\r\nConnection: keep-alive\r\nconnection:x,UPGRADE\t\r\nUpgrade: h2c\r\n\r\n",
         "GET /ws HTTP/1.1\r\nconnection:x,UPGRADE\t\r\nUpgrade: h2c\r\n\r\n"},
        {"a token that only contains upgrade is no upgrade",
         "GET / HTTP/1.1\r\nConnection: upgraded, no-upgrade\r\nUpgrade: x\r\n\r\n",
         "GET / HTTP/1.1\r\nUpgrade: x\r\nConnection: close\r\n\r\n"},
        {"upgrade in a Keep-Alive line changes nothing",
         "GET / HTTP/1.1\r\nKeep-Alive: upgrade\r\n\r\n",
         "GET / HTTP/1.1\r\nConnection: close\r\n\r\n"},
        {"POST body with empty lines and header-like lines after the head",
         "POST /f HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\nConnection: keep-alive\r\n\r\n" + body,
         "POST /f HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
             body},
        {"request line longer than its chunk: its end is no header line",
         long_request_line + "\r\nHost: a\r\nConnection: keep-alive\r\n\r\n",
         long_request_line + "\r\nHost: a\r\nConnection: close\r\n\r\n"},
        {"request line alone", "GET / HTTP/1.0\r\n\r\n", "GET / HTTP/1.0\r\nConnection: close\r\n\r\n"},
        {"a head that never ends gets nothing added",
         "GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\nX-Cut: of",
         "GET / HTTP/1.1\r\nHost: a\r\nX-Cut: of"},
    };
    for (const auto& c : cases) {
        for (size_t step : STEPS) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
            Relayed r = forward_request(c.in, step);
            EXPECT_TRUE(same_bytes(r.out, c.out));
        }
    }
}

TEST(HeadRule, ResponseHeads)
{
    const std::string body = keep_alive_body();
    const std::string raw = "\x81\x05hello\r\n\r\nConnection: keep-alive\r\n" + std::string("\0\n", 2);
    const std::vector<HeadCase> cases = {
        {"keep-alive options dropped, close added",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5,\r\n max=100\r\n\r\n" + body,
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
             body,
         200},
        {"100 Continue passes unchanged, then the 204 is judged",
         "HTTP/1.1 100 Continue\r\nConnection: keep-alive\r\n\r\n"
         "HTTP/1.1 204 No Content\r\nconnection: Keep-Alive\r\nX-A: 1\r\n\r\n",
         "HTTP/1.1 100 Continue\r\nConnection: keep-alive\r\n\r\n"
         "HTTP/1.1 204 No Content\r\nX-A: 1\r\nConnection: close\r\n\r\n",
         204},
        {"two interim heads, bare LF, then the final one",
         "HTTP/1.1 103 Early Hints\nLink: </s.css>\n\nHTTP/1.1 100 Continue\n\nHTTP/1.0 404 Not Found\n"
         "Proxy-Connection: keep-alive\n\nnot found\n",
         "HTTP/1.1 103 Early Hints\nLink: </s.css>\n\nHTTP/1.1 100 Continue\n\nHTTP/1.0 404 Not Found\n"
         "Connection: close\r\n\nnot found\n",
         404},
        {"101 and everything after it pass unchanged",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n" + raw,
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n" + raw, 101},
        {"101 after 100 Continue",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 101 Switching\r\nConnection: upgrade\r\n\r\n" + raw,
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 101 Switching\r\nConnection: upgrade\r\n\r\n" + raw, 101},
        {"an answer without a status line passes unchanged",
         "<html>Connection: keep-alive\r\n\r\n</html>\n", "<html>Connection: keep-alive\r\n\r\n</html>\n", 0},
        {"a short line that is not HTTP", "HTTP\r\nConnection: x\r\n\r\n", "HTTP\r\nConnection: x\r\n\r\n", 0},
        {"an unreadable status line counts as the final head",
         "HTTP/1.1 2OO OK\r\nConnection: keep-alive\r\n\r\nbody",
         "HTTP/1.1 2OO OK\r\nConnection: close\r\n\r\nbody", 0},
        {"a code that begins with 0 is no code: a final head without one",
         "HTTP/1.1 099 Odd\r\nKeep-Alive: 1\r\n\r\n", "HTTP/1.1 099 Odd\r\nConnection: close\r\n\r\n", 0},
        {"a 1xx code with more digits is no interim head",
         "HTTP/1.1 1000 Odd\r\nKeep-Alive: 1\r\n\r\n", "HTTP/1.1 1000 Odd\r\nConnection: close\r\n\r\n", 0},
        {"status line without a reason, empty line at once",
         "HTTP/1.0 304\r\n\r\n", "HTTP/1.0 304\r\nConnection: close\r\n\r\n", 304},
        {"a head that never ends gets nothing added",
         "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Le",
         "HTTP/1.1 200 OK\r\nContent-Le", 200},
    };
    for (const auto& c : cases) {
        for (size_t step : STEPS) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
            Relayed r = forward_response(c.in, step);
            EXPECT_TRUE(same_bytes(r.out, c.out));
            EXPECT_EQ(r.rule.status, c.status);
        }
    }
}

// An answer that is not HTTP goes on from its first byte, without waiting
// for a line to end; one that may still become "HTTP/" waits.
TEST(HeadRule, LookDecidesAsSoonAsTheFirstBytesTell)
{
    struct LookCase {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> after_piece; // what has gone on after each piece
    };
    const std::vector<LookCase> cases = {
        {"SSH banner without a line end", {"SSH-2.0", "-x\r\n", "more"}, {"SSH-2.0", "SSH-2.0-x\r\n", "SSH-2.0-x\r\nmore"}},
        {"one byte that rules HTTP out", {"X", "yz"}, {"X", "Xyz"}},
        {"HT then the rest of a status line",
         {"HT", "TP/1.1 200 OK\r", "\nConnection: keep-alive\r\n\r\nb"},
         {"", "", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nb"}},
        {"HTTX turns out not to be HTTP", {"HTT", "X 200\r\n"}, {"", "HTTX 200\r\n"}},
        {"the prefix, then a pause in the status line",
         {"HTTP/", "1.1 204 N", "o\r\n\r\n"},
         {"", "", "HTTP/1.1 204 No\r\nConnection: close\r\n\r\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Relayed r = relay_pieces(head_rule_start(HEAD_RESPONSE, true), c.pieces);
        EXPECT_EQ(r.after_piece, c.after_piece);
    }

    HeadRule rule = head_rule_start(HEAD_RESPONSE, true);
    head_rule_look(rule, "", 0);
    head_rule_look(rule, "HT", 2);
    EXPECT_FALSE(head_rule_done(rule));
    head_rule_look(rule, "HTTP/1.1", 8);
    EXPECT_FALSE(head_rule_done(rule));
    // Decided: later looks change nothing.
    head_rule_look(rule, "SSH", 3);
    EXPECT_FALSE(head_rule_done(rule));

    // The request side is never decided by a look.
    HeadRule request = head_rule_start(HEAD_REQUEST, true);
    head_rule_look(request, "SSH", 3);
    EXPECT_FALSE(head_rule_done(request));
}

// A record whose rule was never started (all zeros) passes its bytes
// unread, as a record did before heads were judged at all.
TEST(HeadRule, ARuleNeverStartedIsOver)
{
    HeadRule rule{};
    EXPECT_TRUE(head_rule_done(rule));
    EXPECT_EQ(head_rule_judge(rule, "Connection: keep-alive\r\n", 24), FATE_SEND);
    EXPECT_EQ(head_rule_judge(rule, "\r\n", 2), FATE_SEND);
}
