// The credential checks on their worker threads, with hashes that
// htpasswd and mkpasswd make at test time: good and bad passwords of every
// accepted kind, results through the descriptor, the success cache in use and
// forgotten on reload, the throttle, the bound of 4 running and 256
// waiting, a loop thread that goes on while a cost-12 bcrypt check runs,
// and an install that leaves the timing of the file to the workers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <time.h>
#include <vector>

#include "app/auth_cache.hpp"
#include "app/auth_check.hpp"
#include "conn/timers.hpp"
#include "log/auth_stats.hpp"
#include "log/clock.hpp"
#include "support/programs.hpp"
#include "support/timing.hpp"

namespace {

// The hash htpasswd -B makes of password at cost, or "" (test failed).
std::string bcrypt_hash(const std::string& password, int cost)
{
    // -n prints the line instead of writing a file, -b takes the password from the command line,
    // -B picks bcrypt and -C sets its cost.
    ProgramRun run =
        run_program({"htpasswd", "-nbB", "-C", std::to_string(cost), "u", password}, {}, 60);
    EXPECT_EQ(run.status, 0) << run.err;
    // The output is "u:HASH" and a newline; the hash is what lies between the first colon and the
    // first newline.
    size_t colon = run.out.find(':');
    size_t end = run.out.find('\n');
    if (colon == std::string::npos || end == std::string::npos)
        return "";
    return run.out.substr(colon + 1, end - colon - 1);
}

// The hash mkpasswd makes of password by method (yescrypt, sha-512,
// sha-256).
std::string crypt_hash(const std::string& password, const char* method = "yescrypt")
{
    // mkpasswd prints the bare hash, so there is no user name to cut off, just the newline.
    ProgramRun run = run_program({"mkpasswd", "-m", method, password}, {}, 60);
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out.substr(0, run.out.find('\n'));
}

// Builds the header value a client sends, in base64. Three bytes become four characters: the
// single byte "a" is 0x610000 in v, whose top two groups are 24 and 16, so it comes out as "YQ==".
std::string basic(const std::string& credentials)
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "Basic ";
    for (size_t i = 0; i < credentials.size(); i += 3) {
        // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended over
        // the other bits of v.
        unsigned v = unsigned(static_cast<unsigned char>(credentials[i])) << 16;
        if (i + 1 < credentials.size())
            v |= unsigned(static_cast<unsigned char>(credentials[i + 1])) << 8;
        if (i + 2 < credentials.size())
            v |= unsigned(static_cast<unsigned char>(credentials[i + 2]));
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        // A group short of its second or third byte is padded with '=' in place of the characters
        // that would carry no data.
        out += i + 1 < credentials.size() ? alphabet[(v >> 6) & 63] : '=';
        out += i + 2 < credentials.size() ? alphabet[v & 63] : '=';
    }
    return out;
}

sockaddr_in client(const char* text)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

const sockaddr* sa(const sockaddr_in& a)
{
    // The result points into a, so a has to outlive the call it is passed to.
    return reinterpret_cast<const sockaddr*>(&a);
}

long now_ms()
{
    // A steady clock does not step back when the system time is set, so the expiry and throttle
    // times passed in stay in order.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// user is a copy, so a result stays usable after the callback's pointer has gone. Building it
// needs a non-null user, for refusals as well.
struct Result {
    uint64_t tag;
    bool granted;
    std::string user;
};

// What done was handed, by auth_collect or by a held refusal's timer.
std::vector<Result> inbox;

void note_result(uint64_t tag, bool granted, const char* user, void*)
{
    inbox.push_back({tag, granted, user});
}

bool fd_readable(int timeout_ms)
{
    // With a timeout of 0 this is a plain look at the descriptor that does not wait.
    pollfd p = {auth_check_fd(), POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

// Waits on the descriptor and runs the timers, as the loop would, until n
// results are in or timeout_ms have passed; returns what came.
std::vector<Result> collect(size_t n, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (inbox.size() < n && ms_left(deadline) > 0) {
        long wait = timers_wait_ms(monotonic_ms(), ms_left(deadline));
        if (fd_readable(static_cast<int>(wait)))
            auth_collect(note_result, nullptr, now_ms());
        timers_run(monotonic_ms());
    }
    std::vector<Result> results;
    results.swap(inbox);
    return results;
}

// Checks on several workers may finish in another order than they were submitted, so results are
// looked up by tag. The pointer holds until the vector changes.
const Result* find(const std::vector<Result>& results, uint64_t tag)
{
    for (const Result& r : results) {
        if (r.tag == tag)
            return &r;
    }
    return nullptr;
}

struct AuthCheckTest : ::testing::Test {
    void SetUp() override
    {
        REQUIRE_PROGRAM(find_on_path("htpasswd"), "htpasswd", "apache2-utils");
        REQUIRE_PROGRAM(find_on_path("mkpasswd"), "mkpasswd", "whois");
        auth_throttle_clear();
        AuthStats = {};
        inbox.clear();
        ASSERT_EQ(auth_check_start(), 0);
        ASSERT_GE(auth_check_fd(), 0);
    }
    void TearDown() override
    {
        auth_check_stop();
        auth_throttle_clear();
        AuthStats = {};
    }

    void install_only(const std::string& text)
    {
        AuthFile file = {};
        AuthFileErrors errors = {};
        ASSERT_EQ(parse_auth_file(text, "users", &file, &errors), 0u)
            << (errors.count > 0 ? errors.items[0].text : "");
        auth_install_file(&file);
        auth_file_errors_free(&errors);
    }

    // Installs and collects, as the loop would, until the workers have
    // timed the file: the checks that follow find its floor known and the
    // workers free.  Results of earlier checks wait in the inbox.
    void install(const std::string& text)
    {
        install_only(text);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (auth_refusal_floor_ms() < 0 && ms_left(deadline) > 0) {
            if (fd_readable(10))
                auth_collect(note_result, nullptr, now_ms());
        }
        ASSERT_GE(auth_refusal_floor_ms(), 0) << "the file is timed";
    }
};

long thread_cpu_us()
{
    timespec ts = {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

} // namespace

TEST_F(AuthCheckTest, GoodAndBadPasswordsOfBothKinds)
{
    // $2b$ is the same bcrypt as htpasswd's $2y$, under the other name.
    std::string erin = "$2b$" + bcrypt_hash("erin", 4).substr(4);
    install("alice:" + bcrypt_hash("alice pw", 5) + "\nbob:" + crypt_hash("bob:pw") +
            "\ncarol:" + crypt_hash("carol", "sha-512") +
            "\ndave:" + crypt_hash("dave", "sha-256") + "\nerin:" + erin + "\n");
    sockaddr_in c = client("127.0.0.1");
    // Bob's password holds a colon itself, so his case shows that the user name ends at the first
    // one. Frank has no line in the file, yet his request is queued like the rest and refused by
    // result.
    const struct {
        uint64_t tag;
        std::string credentials;
        bool granted;
    } cases[] = {
        {1, "alice:alice pw", true}, {2, "alice:alice pW", false}, {3, "bob:bob:pw", true},
        {4, "bob:bob:p", false},     {5, "frank:alice pw", false}, {6, "bob:alice pw", false},
        {10, "carol:carol", true},   {11, "carol:Carol", false},   {12, "dave:dave", true},
        {13, "dave:dave ", false},   {14, "erin:erin", true},      {15, "erin:erin2", false},
    };
    // All twelve come from one address, but the seven wrong ones stay below the twenty failures
    // that would throttle it.
    for (const auto& k : cases)
        ASSERT_EQ(auth_submit(basic(k.credentials), sa(c), k.tag, now_ms()).verdict, AUTH_QUEUED);
    std::vector<Result> results = collect(std::size(cases), 30000);
    ASSERT_EQ(results.size(), std::size(cases));
    for (const auto& k : cases) {
        SCOPED_TRACE(k.credentials);
        const Result* r = find(results, k.tag);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->granted, k.granted);
    }
    EXPECT_EQ(find(results, 1)->user, "alice");
    EXPECT_EQ(find(results, 3)->user, "bob");
    // Tags 1, 3, 10, 12 and 14 are the five good ones; the other seven fail.
    EXPECT_EQ(AuthStats.ok, 5u);
    EXPECT_EQ(AuthStats.failed, 7u);
    EXPECT_FALSE(fd_readable(0)) << "collecting drains the descriptor";

    // Remembered: the next request costs no check.
    AuthAnswer again = auth_submit(basic("alice:alice pw"), sa(c), 7, now_ms());
    EXPECT_EQ(again.verdict, AUTH_GRANTED);
    EXPECT_STREQ(again.user, "alice");
    // The scheme is matched in any case and with extra spaces around it; substr(6) cuts "Basic "
    // off so that another spelling can go in front.
    EXPECT_EQ(auth_submit("  basic   " + basic("bob:bob:pw").substr(6), sa(c), 8, now_ms()).verdict,
              AUTH_GRANTED);
    // The five checked successes and the two answered from the cache: a remembered grant counts as
    // ok too.
    EXPECT_EQ(AuthStats.ok, 7u);
    // A failure is not remembered: it is checked again.
    EXPECT_EQ(auth_submit(basic("alice:alice pW"), sa(c), 9, now_ms()).verdict, AUTH_QUEUED);
    ASSERT_EQ(collect(1, 30000).size(), 1u);
}

TEST_F(AuthCheckTest, MalformedOrNoUsersIsRefusedWithoutACheck)
{
    sockaddr_in c = client("127.0.0.1");
    install("# nobody\n");
    EXPECT_EQ(auth_submit(basic("alice:pw"), sa(c), 1, now_ms()).verdict, AUTH_REFUSED);
    install("alice:" + bcrypt_hash("pw", 4) + "\n");
    // In order: text that is not base64, another scheme, no colon, an empty password and an empty
    // user name.
    for (const std::string& value : {std::string("Basic !!!!"), std::string("Digest x"),
                                     basic("alice"), basic("alice:"), basic(":pw")})
        EXPECT_EQ(auth_submit(value, sa(c), 2, now_ms()).verdict, AUTH_REFUSED) << value;
    // One refusal with no users installed and five malformed values; they count as failures
    // although no hash was run.
    EXPECT_EQ(AuthStats.failed, 6u);
    EXPECT_EQ(auth_checks_waiting() + auth_checks_running(), 0u);
    // The wait gives a check started by mistake time to report; at cost 4 it would be done well
    // within it.
    EXPECT_FALSE(fd_readable(200));
}

TEST_F(AuthCheckTest, ReloadForgetsSuccessesAndTheOldPasswordStopsWorking)
{
    sockaddr_in c = client("127.0.0.1");
    install("alice:" + bcrypt_hash("old", 4) + "\n");
    ASSERT_EQ(auth_submit(basic("alice:old"), sa(c), 1, now_ms()).verdict, AUTH_QUEUED);
    std::vector<Result> first = collect(1, 30000);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_TRUE(first[0].granted);
    // Granted at once shows that the success was cached, without which the reload below would have
    // nothing to forget.
    ASSERT_EQ(auth_submit(basic("alice:old"), sa(c), 2, now_ms()).verdict, AUTH_GRANTED);

    install("alice:" + bcrypt_hash("new", 4) + "\n");
    ASSERT_EQ(auth_submit(basic("alice:old"), sa(c), 3, now_ms()).verdict, AUTH_QUEUED)
        << "the cached success is forgotten";
    ASSERT_EQ(auth_submit(basic("alice:new"), sa(c), 4, now_ms()).verdict, AUTH_QUEUED);
    // Both passwords were queued under the new file, so the results differ by the password alone.
    std::vector<Result> results = collect(2, 30000);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_FALSE(find(results, 3)->granted);
    EXPECT_TRUE(find(results, 4)->granted);
    EXPECT_EQ(auth_submit(basic("alice:new"), sa(c), 5, now_ms()).verdict, AUTH_GRANTED);
}

TEST_F(AuthCheckTest, CheckBegunBeforeAReloadIsNotRemembered)
{
    sockaddr_in c = client("127.0.0.1");
    std::string hash = bcrypt_hash("pw", 10);
    install("alice:" + hash + "\n");
    ASSERT_EQ(auth_submit(basic("alice:pw"), sa(c), 1, now_ms()).verdict, AUTH_QUEUED);
    // The new file is in place before result 1 is collected, whether or not the worker has
    // finished by then.
    install("alice:" + bcrypt_hash("other", 4) + "\n");
    std::vector<Result> results = collect(1, 30000);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].granted) << "judged by the file it began with";
    // Had the late grant been remembered, this would be AUTH_GRANTED and the old password would
    // pass under the new file.
    EXPECT_EQ(auth_submit(basic("alice:pw"), sa(c), 2, now_ms()).verdict, AUTH_QUEUED);
    results = collect(1, 30000);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].granted);
}

TEST_F(AuthCheckTest, TwentyWrongPasswordsThrottleThatClientOnly)
{
    install("alice:" + bcrypt_hash("pw", 4) + "\n");
    sockaddr_in guesser = client("127.0.0.2");
    sockaddr_in other = client("127.0.0.3");
    // A success first, remembered before the guessing starts.
    ASSERT_EQ(auth_submit(basic("alice:pw"), sa(guesser), 100, now_ms()).verdict, AUTH_QUEUED);
    ASSERT_EQ(collect(1, 30000).size(), 1u);

    // When the twentieth guess is submitted, at most nineteen have failed, so every one is queued
    // however fast the workers are.
    for (uint64_t i = 0; i < AUTH_THROTTLE_FAILURES; i++)
        ASSERT_EQ(
            auth_submit(basic("alice:guess" + std::to_string(i)), sa(guesser), i, now_ms()).verdict,
            AUTH_QUEUED);
    ASSERT_EQ(collect(AUTH_THROTTLE_FAILURES, 30000).size(), AUTH_THROTTLE_FAILURES);
    EXPECT_EQ(AuthStats.failed, AUTH_THROTTLE_FAILURES);

    EXPECT_EQ(auth_submit(basic("alice:guess-more"), sa(guesser), 50, now_ms()).verdict,
              AUTH_THROTTLED);
    EXPECT_EQ(auth_submit(basic("alice:pw-unknown"), sa(guesser), 51, now_ms()).verdict,
              AUTH_THROTTLED);
    // The two refusals just above, counted apart from the failures.
    EXPECT_EQ(AuthStats.throttled, 2u);
    EXPECT_EQ(auth_checks_waiting() + auth_checks_running(), 0u) << "no check for them";
    // The cache is asked before the throttle, so someone already signed in from the guesser's
    // address is not locked out.
    EXPECT_EQ(auth_submit(basic("alice:pw"), sa(guesser), 52, now_ms()).verdict, AUTH_GRANTED)
        << "remembered credentials still pass";
    // The same wrong password from another address is checked as usual: the throttle goes by
    // client, not by user.
    EXPECT_EQ(auth_submit(basic("alice:guess-more"), sa(other), 53, now_ms()).verdict, AUTH_QUEUED);
    ASSERT_EQ(collect(1, 30000).size(), 1u);
}

TEST_F(AuthCheckTest, GuessesQueuedBeforeTheThrottleAreRefusedWithoutACheck)
{
    // Cost 10 keeps the guesses in the queue long enough to be seen there.
    install("alice:" + bcrypt_hash("pw", 10) + "\n");
    sockaddr_in guesser = client("127.0.0.2");
    sockaddr_in other = client("127.0.0.3");
    const uint64_t guesses = 50;
    for (uint64_t i = 0; i < guesses; i++)
        ASSERT_EQ(
            auth_submit(basic("alice:guess" + std::to_string(i)), sa(guesser), i, now_ms()).verdict,
            AUTH_QUEUED);
    // Submitted last and from another address, so it waits behind the guesses and must still be
    // checked once their client is throttled.
    ASSERT_EQ(auth_submit(basic("alice:pw"), sa(other), 100, now_ms()).verdict, AUTH_QUEUED);

    // Guesses refused in the queue are handed back as well, so the loop hears about all 51
    // requests.
    std::vector<Result> results = collect(guesses + 1, 60000);
    ASSERT_EQ(results.size(), guesses + 1);
    for (const Result& r : results)
        EXPECT_EQ(r.granted, r.tag == 100) << r.tag;
    // Twenty failures throttle the guesser; the four checks running then
    // finish, and the rest never run.
    EXPECT_GE(AuthStats.failed, AUTH_THROTTLE_FAILURES);
    // Twenty failures plus four running checks make 24. The limit of 40 leaves slack above that,
    // yet still requires ten or more of the 50 guesses to be refused unchecked.
    EXPECT_LE(AuthStats.failed, 40u);
    // A guess counts once, either as failed or as throttled.
    EXPECT_EQ(AuthStats.failed + AuthStats.throttled, guesses);
    EXPECT_EQ(AuthStats.ok, 1u);
    EXPECT_EQ(auth_checks_waiting() + auth_checks_running(), 0u);
}

TEST_F(AuthCheckTest, FourRunAtOnceAndTwoHundredFiftySixWait)
{
    // Cost 12 takes a quarter of a second or more, so the four running
    // checks are still running while the queue is filled.
    install("alice:" + bcrypt_hash("pw", 12) + "\n");
    sockaddr_in c = client("127.0.0.1");
    uint64_t tag = 0;
    for (; tag < AUTH_WORKERS; tag++)
        ASSERT_EQ(
            auth_submit(basic("alice:wrong" + std::to_string(tag)), sa(c), tag, now_ms()).verdict,
            AUTH_QUEUED);
    // The workers have to take these four off the queue first; otherwise they would fill waiting
    // places and upset the count below.
    ASSERT_TRUE(wait_until([] { return auth_checks_running() == AUTH_WORKERS; }, 10000));
    EXPECT_EQ(auth_checks_waiting(), 0u);

    AuthVerdict verdict = AUTH_QUEUED;
    // The limit of 1000 ends the loop if the queue turns out to have no bound.
    for (; tag < 1000 && verdict == AUTH_QUEUED; tag++)
        verdict =
            auth_submit(basic("alice:wrong" + std::to_string(tag)), sa(c), tag, now_ms()).verdict;
    // Read at once, before a running check can finish and let a waiting one start.
    size_t waiting_at_busy = auth_checks_waiting();
    EXPECT_EQ(verdict, AUTH_BUSY);
    EXPECT_EQ(waiting_at_busy, AUTH_WAITING_MAX);
    // tag also steps past the refused request. Tags 0 to 3 run, 4 to 259 wait and 260 is refused,
    // so tag is 261 and 261 - 1 - 4 = 256.
    EXPECT_EQ(tag - 1 - AUTH_WORKERS, AUTH_WAITING_MAX) << "every waiting place was taken";
    EXPECT_EQ(AuthStats.waiting, AUTH_WAITING_MAX) << "the gauge";
    EXPECT_LE(auth_checks_running(), static_cast<size_t>(AUTH_WORKERS));

    // The waiting ones are taken back; only the four running are handed
    // over, and nothing more comes.
    for (uint64_t t = AUTH_WORKERS; t < tag; t++)
        auth_cancel(t);
    // The loop also cancelled the tag that was refused as busy, which must leave the count alone.
    EXPECT_EQ(auth_checks_waiting(), 0u);
    EXPECT_EQ(AuthStats.waiting, 0u);
    std::vector<Result> results = collect(AUTH_WORKERS, 30000);
    ASSERT_EQ(results.size(), static_cast<size_t>(AUTH_WORKERS));
    for (const Result& r : results) {
        EXPECT_LT(r.tag, static_cast<uint64_t>(AUTH_WORKERS));
        EXPECT_FALSE(r.granted);
    }
    // Half a second is enough for a cancelled check that still ran to show up.
    EXPECT_TRUE(collect(1, 500).empty());
    EXPECT_EQ(auth_checks_running(), 0u);
}

TEST_F(AuthCheckTest, CancelledChecksAreNotHandedBack)
{
    install("alice:" + bcrypt_hash("pw", 12) + "\n");
    sockaddr_in c = client("127.0.0.1");
    ASSERT_EQ(auth_submit(basic("alice:wrong"), sa(c), 1, now_ms()).verdict, AUTH_QUEUED);
    // The wrong password must be on a worker before the others are queued, so that its cancel
    // meets a running check.
    ASSERT_TRUE(wait_until([] { return auth_checks_running() == 1; }, 10000));
    // Tags 2 to 4 take the three workers left, and 5 has to wait.
    for (uint64_t tag = 2; tag < 2 + AUTH_WORKERS; tag++)
        ASSERT_EQ(auth_submit(basic("alice:pw"), sa(c), tag, now_ms()).verdict, AUTH_QUEUED);
    auth_cancel(1); // running: it finishes and is counted
    auth_cancel(5); // the last, still waiting: it never runs
    std::vector<Result> results = collect(AUTH_WORKERS - 1, 30000);
    ASSERT_EQ(results.size(), static_cast<size_t>(AUTH_WORKERS - 1));
    for (const Result& r : results) {
        EXPECT_TRUE(r.tag >= 2 && r.tag <= 4) << r.tag;
        EXPECT_TRUE(r.granted);
    }
    // The cancelled check reports nothing, so its end is seen in the running count. Without this
    // wait the counters below could be read too early.
    ASSERT_TRUE(wait_until([] { return auth_checks_running() == 0; }, 10000));
    EXPECT_TRUE(collect(1, 200).empty());
    // The failure is tag 1, counted though cancelled. Tag 5 is in neither counter: with a good
    // password it would have made ok 4.
    EXPECT_EQ(AuthStats.failed, 1u);
    EXPECT_EQ(AuthStats.ok, 3u);
}

TEST_F(AuthCheckTest, TheLoopGoesOnWhileACostTwelveCheckRuns)
{
    install("alice:" + bcrypt_hash("pw", 12) + "\n");
    sockaddr_in c = client("127.0.0.1");
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(auth_submit(basic("alice:pw"), sa(c), 1, now_ms()).verdict, AUTH_QUEUED);
    auto submitted = std::chrono::steady_clock::now();
    EXPECT_LT(submitted - start, std::chrono::milliseconds(20)) << "submitting runs no hash";

    // Passes of a loop that waits on the descriptor 10 ms at a time: each
    // comes back in time, and there are many before the result.
    int passes = 0;
    auto deadline = submitted + std::chrono::seconds(30);
    auto slowest = std::chrono::steady_clock::duration::zero();
    while (inbox.empty() && std::chrono::steady_clock::now() < deadline) {
        auto before = std::chrono::steady_clock::now();
        if (fd_readable(10))
            auth_collect(note_result, nullptr, now_ms());
        slowest = std::max(slowest, std::chrono::steady_clock::now() - before);
        passes++;
    }
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_TRUE(inbox[0].granted);
    EXPECT_GE(passes, 5) << "the check ran while the loop went on";
    EXPECT_LT(slowest, std::chrono::milliseconds(50));
}

// A refused check is answered no sooner than the costliest check of the
// file takes: an unknown user (checked against the cheap hash of the
// first user by name) and a wrong password of the cheap user take as long as a wrong
// password of the costly one, and the loop is never held meanwhile.  A
// success is not held.
TEST_F(AuthCheckTest, RefusalsTakeAsLongAsTheCostliestCheck)
{
    install("adam:" + crypt_hash("adam", "sha-256") + "\nzoe:" + bcrypt_hash("pw", 10) + "\n");
    sockaddr_in c = client("127.0.0.1");
    struct Timed {
        const char* credentials;
        bool granted;
        long ms;
    };
    Timed cases[] = {
        {"zoe:wrong", false, 0},
        {"mallory:wrong", false, 0},
        {"adam:wrong", false, 0},
        {"adam:adam", true, 0},
    };
    uint64_t tag = 1;
    long slowest_pass_cpu_us = 0;
    for (Timed& t : cases) {
        long start = monotonic_ms();
        ASSERT_EQ(auth_submit(basic(t.credentials), sa(c), tag, now_ms()).verdict, AUTH_QUEUED);
        while (inbox.empty() && monotonic_ms() - start < 30000) {
            // The pass's own CPU time, not its wall time: a busy machine
            // may wake the wait late, but only hashing on this thread
            // makes a pass costly.
            long before_cpu_us = thread_cpu_us();
            long wait = timers_wait_ms(monotonic_ms(), 10);
            if (fd_readable(static_cast<int>(wait)))
                auth_collect(note_result, nullptr, now_ms());
            timers_run(monotonic_ms());
            slowest_pass_cpu_us = std::max(slowest_pass_cpu_us, thread_cpu_us() - before_cpu_us);
        }
        t.ms = monotonic_ms() - start;
        ASSERT_EQ(inbox.size(), 1u) << t.credentials;
        EXPECT_EQ(inbox[0].tag, tag);
        EXPECT_EQ(inbox[0].granted, t.granted) << t.credentials;
        inbox.clear();
        tag++;
    }
    long costly = cases[0].ms;
    ASSERT_GE(costly, 10) << "cost 10 takes some time";
    for (const Timed& t : cases) {
        SCOPED_TRACE(t.credentials);
        if (t.granted)
            EXPECT_LT(t.ms, costly / 2) << "a success is not held";
        else
            EXPECT_GE(t.ms, costly / 2) << "as the costly check took " << costly << " ms";
    }
    EXPECT_LT(slowest_pass_cpu_us, 50000) << "the wait never blocks the loop";
}

// A refusal held on its timer that is taken back is never handed over.
TEST_F(AuthCheckTest, AHeldRefusalTakenBackIsNeverHandedOver)
{
    install("adam:" + crypt_hash("adam", "sha-256") + "\nzoe:" + bcrypt_hash("pw", 10) + "\n");
    sockaddr_in c = client("127.0.0.1");
    ASSERT_EQ(auth_submit(basic("adam:wrong"), sa(c), 1, now_ms()).verdict, AUTH_QUEUED);
    ASSERT_TRUE(wait_until([] { return fd_readable(0); }, 10000));
    EXPECT_EQ(auth_collect(note_result, nullptr, now_ms()), 0u) << "held, not handed over";
    EXPECT_EQ(timers_armed(), 1u);
    auth_cancel(1);
    EXPECT_EQ(timers_armed(), 0u);
    EXPECT_TRUE(collect(1, 300).empty());
    EXPECT_EQ(AuthStats.failed, 1u);
}

// Installing a file queues one timing check for each kind and cost of hash
// in it and runs none on the calling thread: a cost-12 bcrypt check costs
// a worker a tenth of a second of CPU or more, the install next to
// nothing.  A refusal found before the timings end (an unknown user,
// checked against the cheap hash on line 1) waits for them, and then for
// the floor they set.
TEST_F(AuthCheckTest, InstallingAFileLeavesTheHashesToTheWorkers)
{
    std::string text = "adam:" + crypt_hash("adam", "sha-256") + "\nzoe:" + bcrypt_hash("pw", 12) +
                       "\nyves:" + crypt_hash("yves") + "\nzack:" + bcrypt_hash("zack", 12) + "\n";
    long cpu_before = thread_cpu_us();
    install_only(text);
    long install_cpu_us = thread_cpu_us() - cpu_before;
    EXPECT_LT(install_cpu_us, 20000) << "the install ran a hash";
    EXPECT_EQ(auth_refusal_floor_ms(), -1) << "timed by the workers, once collected";

    sockaddr_in c = client("127.0.0.1");
    long submitted = now_ms();
    ASSERT_EQ(auth_submit(basic("mallory:wrong"), sa(c), 1, submitted).verdict, AUTH_QUEUED);
    std::vector<Result> results = collect(1, 30000);
    long took = now_ms() - submitted;
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].granted);
    long floor = auth_refusal_floor_ms();
    EXPECT_GE(floor, 10) << "cost 12 takes some time";
    EXPECT_GE(took, floor) << "the refusal came before the floor was known";
    EXPECT_EQ(AuthStats.failed, 1u) << "the timings are nobody's checks";
    EXPECT_EQ(AuthStats.ok, 0u);
    EXPECT_EQ(auth_checks_waiting() + auth_checks_running(), 0u);
}

// A refusal waiting for the timings of a file is still handed over when a
// reload brings a file with nothing to time.  Cost 13 keeps the timing
// running long after the cheap check has ended.
TEST_F(AuthCheckTest, ARefusalWaitingForTheTimingsOutlivesAReload)
{
    install_only("adam:" + crypt_hash("adam", "sha-256") + "\nzoe:" + bcrypt_hash("pw", 13) + "\n");
    sockaddr_in c = client("127.0.0.1");
    ASSERT_EQ(auth_submit(basic("mallory:wrong"), sa(c), 1, now_ms()).verdict, AUTH_QUEUED);
    ASSERT_TRUE(wait_until(
        [] {
            if (fd_readable(0))
                auth_collect(note_result, nullptr, now_ms());
            return AuthStats.failed == 1;
        },
        10000));
    ASSERT_EQ(auth_refusal_floor_ms(), -1) << "the cheap check ends first";
    EXPECT_TRUE(inbox.empty()) << "held while the file is timed";

    install_only("# nobody\n");
    std::vector<Result> results = collect(1, 5000);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].granted);
    EXPECT_EQ(timers_armed(), 0u);
}
