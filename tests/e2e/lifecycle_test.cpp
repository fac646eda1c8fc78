// Start-up and shutdown of the server process: the log lines in their
// order, the switch to an unprivileged user, and the exit statuses of a
// start that cannot go on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/config.hpp"
#include "support/process.hpp"
#include "support/programs.hpp"
#include "support/relayed.hpp"
#include "support/sockets.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const std::string START = "quillmere 1.1 starting...";
const std::string ACCEPTING = "now accepting connections.";
const std::string NOT_ROOT = "not running as root, therefore not changing uid/gid.";

// The messages of a log, each line checked for the ctime stamp in front.
std::vector<std::string> messages(const std::string& text)
{
    static const std::regex stamp("(Mon|Tue|Wed|Thu|Fri|Sat|Sun) "
                                  "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                  "[ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}: ");
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() >= 26 && std::regex_match(line.substr(0, 26), stamp))
            out.push_back(line.substr(26));
        else
            out.push_back("<no stamp> " + line);
    }
    return out;
}

// "Uid:", "Gid:" or "Groups:" of /proc/PID/status, without the label.
std::string status_field(pid_t pid, const std::string& label)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(label + ":", 0) == 0)
            return line.substr(label.size() + 1);
    return "<missing>";
}

std::vector<long> numbers(const std::string& text)
{
    std::vector<long> out;
    std::istringstream in(text);
    long n;
    while (in >> n)
        out.push_back(n);
    return out;
}

// A quillmere process (the built binary, or the copy named by binary)
// started by the test in dir, optionally as another user; killed when the
// test leaves its scope.
class Server {
public:
    Server(const std::vector<std::string>& args, const std::string& dir, const passwd* as_user,
           const std::string& binary = QUILLMERE_BINARY)
    {
        std::vector<std::string> all = {binary};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        uid_t uid = as_user ? as_user->pw_uid : 0;
        gid_t gid = as_user ? as_user->pw_gid : 0;
        bool switch_user = as_user != nullptr;
        pid_ = fork();
        if (pid_ == 0) {
            int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, 0);
            if (switch_user && (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
                _exit(125);
            // Root keeps group 0 among its supplementary groups, so a switch
            // that forgets them shows.
            const gid_t root_group = 0;
            if (!switch_user && getuid() == 0 && setgroups(1, &root_group) != 0)
                _exit(125);
            if (chdir(dir.c_str()) != 0)
                _exit(126);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Server()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    pid_t pid() const
    {
        return pid_;
    }

    // Sends sig and waits up to 5 s; the decoded status, or -1.
    int stop(int sig)
    {
        kill(pid_, sig);
        auto deadline = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return decode_status(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
};

// A listener of the test's own on every interface, holding a port.
class HeldPort {
public:
    HeldPort()
    {
        fd_ = listen_on(INADDR_ANY, 5, &port_);
    }
    ~HeldPort()
    {
        close(fd_);
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    int port() const
    {
        return port_;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

const passwd* nobody()
{
    return getpwnam(DEFAULT_USER);
}

// A new folder /tmp/<prefix>XXXXXX with the given mode, removed with all
// in it when it goes out of scope; path() is "" (and the test failed) when
// it could not be made.  Outside the checkout, whose path an unprivileged
// user may not be able to enter.
class TmpFolder {
public:
    TmpFolder(const std::string& prefix, mode_t mode)
    {
        std::string templ = "/tmp/" + prefix + "XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        char* made = mkdtemp(buf.data());
        if (made != nullptr && chmod(made, mode) == 0) {
            path_ = made;
            return;
        }
        ADD_FAILURE() << "cannot make " << templ << " with mode " << std::oct << mode << ": "
                      << strerror(errno);
        if (made != nullptr)
            rmdir(made);
    }
    ~TmpFolder()
    {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    TmpFolder(const TmpFolder&) = delete;
    TmpFolder& operator=(const TmpFolder&) = delete;
    const std::string& path() const
    {
        return path_;
    }

private:
    std::string path_;
};

// Copies the built binary to path with mode 0755; false (and a failed
// test) when it cannot.
bool copy_binary(const std::string& path)
{
    std::error_code error;
    std::filesystem::copy_file(QUILLMERE_BINARY, path, error);
    if (!error && chmod(path.c_str(), 0755) != 0)
        error = std::error_code(errno, std::generic_category());
    if (error)
        ADD_FAILURE() << "cannot copy " << QUILLMERE_BINARY << " to " << path << ": "
                      << error.message();
    return !error;
}

// Whether user can run binary and write in dir; checked in a child that
// takes on the user's ids.
bool user_can_run(const passwd* user, const std::string& binary, const std::string& dir)
{
    uid_t uid = user->pw_uid;
    gid_t gid = user->pw_gid;
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(1);
        _exit(access(binary.c_str(), X_OK) == 0 && access(dir.c_str(), W_OK | X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

std::string switch_line(const passwd* user)
{
    return "changing to user \"" + std::string(user->pw_name) + "\" (" +
           std::to_string(user->pw_uid) + "/" + std::to_string(user->pw_gid) + ").";
}

// One request through the proxy, answered by a loopback origin.
void expect_proxy_serves(int port)
{
    Origin origin(respond_with("served"));
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    send_all(fd, "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.0\r\n\r\n");
    std::string reply = recv_all(fd, 5000);
    close(fd);
    EXPECT_EQ(reply, relayed(response_with("served")));
}

} // namespace

TEST(Lifecycle, StartAndShutdownLinesWithoutUserSwitch)
{
    Proxy proxy = start_proxy();
    ASSERT_GT(proxy.pid, 0);
    EXPECT_EQ(messages(read_file(proxy.log_path)), (std::vector<std::string>{START, ACCEPTING}));
    // No switch was asked for, so the ids stay those of the test.
    std::vector<long> uids = numbers(status_field(proxy.pid, "Uid"));
    ASSERT_EQ(uids.size(), 4u);
    EXPECT_EQ(uids[0], static_cast<long>(getuid()));
    expect_proxy_serves(proxy.port);
    EXPECT_EQ(stop_proxy(proxy), 0);
    EXPECT_EQ(messages(read_file(proxy.log_path)),
              (std::vector<std::string>{START, ACCEPTING, "shutting down."}));
}

TEST(Lifecycle, OrdinaryUserKeepsItsIds)
{
    if (!real_root())
        GTEST_SKIP() << "needs root to start the server as nobody";
    const passwd* user = nobody();
    ASSERT_NE(user, nullptr);
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    struct Case {
        const char* name;
        std::vector<std::string> user_args;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"default user", {}, {START, NOT_ROOT, ACCEPTING}},
        {"a user that does not exist is not looked up",
         {"-u", "no_such_user_xyz"},
         {START, NOT_ROOT, ACCEPTING}},
        {"empty user", {"-u", ""}, {START, ACCEPTING}},
    };
    // The server runs from a copy of the binary in a folder of its own under
    // /tmp and logs into another there, so that nobody can run it and write
    // its log wherever the checkout is.
    TmpFolder bin_dir("quillmere-bin.", 0755);
    ASSERT_FALSE(bin_dir.path().empty());
    const std::string binary = bin_dir.path() + "/quillmere";
    ASSERT_TRUE(copy_binary(binary));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TmpFolder run_dir("quillmere-run.", 0777);
        ASSERT_FALSE(run_dir.path().empty());
        const std::string& dir = run_dir.path();
        ASSERT_TRUE(user_can_run(user, binary, dir))
            << "nobody cannot run " << binary << " or write in " << dir;
        std::string log = dir + "/quillmere.log";
        int port = free_port();
        std::vector<std::string> args = {"-p", std::to_string(port), "-l", log};
        args.insert(args.end(), c.user_args.begin(), c.user_args.end());
        passwd as = *user;
        Server server(args, dir, &as, binary);
        ASSERT_TRUE(wait_for_text(log, ACCEPTING, 10000)) << read_file(log);
        EXPECT_EQ(messages(read_file(log)), c.want);
        std::vector<long> uids = numbers(status_field(server.pid(), "Uid"));
        std::vector<long> gids = numbers(status_field(server.pid(), "Gid"));
        EXPECT_EQ(uids, std::vector<long>(4, static_cast<long>(uid)));
        EXPECT_EQ(gids, std::vector<long>(4, static_cast<long>(gid)));
        expect_proxy_serves(port);
        EXPECT_EQ(server.stop(SIGTERM), 0);
    }
}

TEST(Lifecycle, RootSwitchesToTheDefaultUser)
{
    if (!real_root())
        GTEST_SKIP() << "needs root";
    const passwd* user = nobody();
    ASSERT_NE(user, nullptr);
    const std::string want_switch = switch_line(user);
    const long uid = static_cast<long>(user->pw_uid);
    const long gid = static_cast<long>(user->pw_gid);

    std::string dir = make_temp_dir();
    std::string log = dir + "/quillmere.log";
    int port = free_port();
    // No -u: the default user applies.
    Server server({"-p", std::to_string(port), "-l", log}, dir, nullptr);
    ASSERT_TRUE(wait_for_text(log, ACCEPTING, 10000)) << read_file(log);
    EXPECT_EQ(messages(read_file(log)), (std::vector<std::string>{START, want_switch, ACCEPTING}));

    EXPECT_EQ(numbers(status_field(server.pid(), "Uid")), std::vector<long>(4, uid));
    EXPECT_EQ(numbers(status_field(server.pid(), "Gid")), std::vector<long>(4, gid));
    std::vector<long> groups = numbers(status_field(server.pid(), "Groups"));
    EXPECT_EQ(std::count(groups.begin(), groups.end(), 0L), 0)
        << status_field(server.pid(), "Groups");

    // The port was bound before the switch and is served after it; the log
    // opened as root is still written.
    expect_proxy_serves(port);
    EXPECT_EQ(server.stop(SIGTERM), 0);
    EXPECT_EQ(messages(read_file(log)),
              (std::vector<std::string>{START, want_switch, ACCEPTING, "shutting down."}));
}

// Started as root, the proxy gives the logs it makes to its user, so the
// reload that follows a rotation can reopen them; a log that was there
// before keeps its owner.
TEST(Lifecycle, LogsMadeAtAStartAsRootBelongToTheUserAndReopen)
{
    if (!real_root())
        GTEST_SKIP() << "needs root";
    const passwd* user = nobody();
    ASSERT_NE(user, nullptr);
    TmpFolder dir("qm-logs", 0777);
    ASSERT_FALSE(dir.path().empty());
    std::string conf = dir.path() + "/q.conf";
    std::string access = dir.path() + "/access.log";
    write_file(conf, "idle_timeout 30\n");
    chmod(conf.c_str(), 0644);
    Proxy proxy = start_proxy({"-c", conf, "-u", DEFAULT_USER, "-L", access});
    ASSERT_GT(proxy.pid, 0);
    for (const std::string& path : {proxy.log_path, access}) {
        struct stat st = {};
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, user->pw_uid) << path;
        EXPECT_EQ(st.st_gid, user->pw_gid) << path;
    }
    ASSERT_EQ(kill(proxy.pid, SIGHUP), 0);
    ASSERT_TRUE(wait_for_text(proxy.log_path, "reloaded " + conf)) << read_file(proxy.log_path);
    EXPECT_EQ(read_file(proxy.log_path).find("unable to"), std::string::npos)
        << read_file(proxy.log_path);
    expect_proxy_serves(proxy.port);
    EXPECT_TRUE(wait_for_text(access, "\"GET http://127.0.0.1:")) << read_file(access);
    EXPECT_EQ(stop_proxy(proxy), 0);

    std::string earlier = dir.path() + "/earlier.log";
    write_file(earlier, "");
    chmod(earlier.c_str(), 0644);
    Proxy again = start_proxy({"-u", DEFAULT_USER, "-L", earlier});
    ASSERT_GT(again.pid, 0);
    struct stat st = {};
    ASSERT_EQ(stat(earlier.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(stop_proxy(again), 0);
}

TEST(Lifecycle, FailedStartExitStatuses)
{
    const bool root = getuid() == 0;
    const passwd* user = nobody();
    ASSERT_NE(user, nullptr);
    const std::string want_switch = switch_line(user);
    HeldPort held;
    const std::string bind_failed = "unable to bind port " + std::to_string(held.port()) + "!";
    const std::string bind_cause =
        "unable to bind port " + std::to_string(held.port()) + ": Address already in use";
    const std::string earlier = "a line from an earlier run\n";

    struct Case {
        const char* name;
        bool needs_root;
        std::vector<std::string> user_args;
        bool log_folder_missing;
        int status;
        std::vector<std::string> log; // after the earlier line
        std::vector<std::string> err;
    };
    const Case cases[] = {
        {"log folder missing", false, {"-u", ""}, true, 73, {}, {}},
        // The user is looked up before the port is bound: the held port
        // would give 69 otherwise.
        // Each failure after the log is open is told on standard error
        // too, with its cause, so a terminal or a service manager sees it.
        {"no such user, as root",
         true,
         {"-u", "no_such_user_xyz"},
         false,
         67,
         {START, "unable to find user \"no_such_user_xyz\"!"},
         {"unable to find user \"no_such_user_xyz\": no such user"}},
        {"port taken, no user switch",
         false,
         {"-u", ""},
         false,
         69,
         {START, bind_failed},
         {bind_cause}},
        {"port taken, default user as root",
         true,
         {},
         false,
         69,
         {START, want_switch, bind_failed},
         {bind_cause}},
        {"access log folder missing",
         false,
         {"-u", "", "-L", "/no_such_folder/access.log"},
         false,
         73,
         {START, "unable to open access log for appending!"},
         {"unable to open access log /no_such_folder/access.log for appending: No such file or "
          "directory"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root)
            continue;
        std::string dir = make_temp_dir();
        std::string log =
            c.log_folder_missing ? dir + "/no_such_folder/quillmere.log" : dir + "/quillmere.log";
        if (!c.log_folder_missing)
            std::ofstream(log) << earlier;
        std::vector<std::string> args = {"-p", std::to_string(held.port()), "-l", log};
        args.insert(args.end(), c.user_args.begin(), c.user_args.end());
        RunResult r = run_quillmere(args, dir, 10);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        std::vector<std::string> err = c.err;
        if (c.log_folder_missing)
            err = {"unable to open logfile " + log + " for appending: No such file or directory"};
        EXPECT_EQ(messages(r.err), err);
        if (c.log_folder_missing) {
            struct stat st;
            EXPECT_NE(stat((dir + "/no_such_folder").c_str(), &st), 0);
            continue;
        }
        std::string text = read_file(log);
        ASSERT_EQ(text.substr(0, earlier.size()), earlier) << "the log was not appended to";
        EXPECT_EQ(messages(text.substr(earlier.size())), c.log);
    }
}

// With no readiness set the server cannot serve anyone: it says so and
// ends with the system-error status, before announcing that it accepts
// connections.  The set is made to fail by a library preloaded into the
// proxy.
TEST(Lifecycle, ReadinessSetThatCannotBeMadeEndsWith71)
{
    std::string dir = make_temp_dir();
    std::string log = dir + "/quillmere.log";
    RunResult r = run_quillmere({"-p", std::to_string(free_port()), "-l", log, "-u", ""}, dir, 5,
                                {{"LD_PRELOAD", FAIL_EPOLL_LIBRARY},
                                 // A sanitized build's runtime would object to
                                 // a library loaded before it.
                                 {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(messages(read_file(log)),
              (std::vector<std::string>{START, "unable to create the readiness set!"}));
}

// A readiness wait that fails for good (here with EBADF, by a library
// preloaded into the proxy) is logged with its cause and ends the process
// with the system-error status, instead of a loop that spins and serves
// nothing.
TEST(Lifecycle, FailingReadinessWaitEndsWith71)
{
    std::string dir = make_temp_dir();
    std::string log = dir + "/quillmere.log";
    auto start = Clock::now();
    RunResult r = run_quillmere(
        {"-p", std::to_string(free_port()), "-l", log, "-u", ""}, dir, 10,
        {{"LD_PRELOAD", FAIL_EPOLL_WAIT_LIBRARY}, {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    EXPECT_EQ(r.status, 71);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(messages(read_file(log)),
              (std::vector<std::string>{
                  START, ACCEPTING, "the readiness wait failed: Bad file descriptor (errno 9)!"}));
}

// Root without the right to change its ids: the switch fails after the
// port is bound, before anyone is served, and says why on standard error
// as well as in the log.
TEST(Lifecycle, FailedUserSwitchEndsWith77AndSaysWhy)
{
    if (!real_root())
        GTEST_SKIP() << "needs root";
    if (find_on_path("setpriv").empty())
        GTEST_SKIP() << "setpriv (util-linux) is not installed";
    const passwd* user = nobody();
    ASSERT_NE(user, nullptr);
    std::string dir = make_temp_dir();
    std::string log = dir + "/quillmere.log";
    // Without CAP_SETGID and CAP_SETUID in its bounding set, root keeps
    // uid 0 but can take on no other ids.
    ProgramRun run = run_program({"setpriv", "--bounding-set=-setgid,-setuid", QUILLMERE_BINARY,
                                  "-p", std::to_string(free_port()), "-l", log},
                                 {}, 10);
    EXPECT_EQ(run.status, 77);
    EXPECT_EQ(
        messages(run.err),
        std::vector<std::string>{"unable to change to user \"nobody\": Operation not permitted"});
    EXPECT_EQ(messages(read_file(log)),
              (std::vector<std::string>{START, switch_line(user),
                                        "unable to change to user \"nobody\"!"}));
}

// After the switch to nobody a reload opens every file as nobody: a
// password file or a log nobody may not open says so, so that a user who
// made it as root knows whose permission is missing.
TEST(Lifecycle, ReloadNamesTheUserFilesAreOpenedAs)
{
    if (!real_root())
        GTEST_SKIP() << "needs root";
    ASSERT_NE(nobody(), nullptr);
    TmpFolder open_dir("quillmere-conf.", 0755);
    TmpFolder closed_dir("quillmere-closed.", 0700);
    ASSERT_FALSE(open_dir.path().empty() || closed_dir.path().empty());
    const std::string conf = open_dir.path() + "/q.conf";
    const std::string users = open_dir.path() + "/users";
    const std::string log = open_dir.path() + "/quillmere.log";
    // As "htpasswd -B -c" leaves it when umask makes it 0600.
    write_file(users, "alice:$2y$05$Xfh0ylYbTWl/1yOZk8aroeCgrJjFx4crdUspLxootsOFvCqGIOVRK\n");
    ASSERT_EQ(chmod(users.c_str(), 0600), 0);
    write_file(conf, "auth_file " + users + "\n");
    ASSERT_EQ(chmod(conf.c_str(), 0644), 0);

    Server server({"-p", std::to_string(free_port()), "-l", log, "-c", conf}, open_dir.path(),
                  nullptr);
    ASSERT_TRUE(wait_for_text(log, ACCEPTING, 10000)) << read_file(log);

    const struct {
        const char* name;
        std::string settings;
        std::string want;
    } cases[] = {
        {"the password file, read at start as root", "auth_file " + users + "\n",
         ": " + users + ": cannot be opened as nobody: Permission denied\n"},
        {"an access log in a folder only root may enter",
         "access_log " + closed_dir.path() + "/access.log\n",
         ": unable to reopen access log " + closed_dir.path() +
             "/access.log: cannot be opened as nobody: Permission denied\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(conf, c.settings);
        ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
        EXPECT_TRUE(wait_for_text(log, c.want, 5000)) << read_file(log);
    }
    EXPECT_EQ(server.stop(SIGTERM), 0);
}
