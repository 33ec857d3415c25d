// zimbrel-test-server: its flags, its first line, its exit statuses.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "cli_options.hpp"
#include "server_fixture.hpp"
#include "temp_dir.hpp"

// Runs the server program as a child process and judges it from outside: by what it prints, what
// it answers over HTTP and on its control socket, and its exit status. A test spawns the child,
// reads the URL line, which tells that the server is up, talks to it, sends a signal and then
// waits for the exit. Runs with bad flags or a request for help end by themselves. The last test
// calls the flag parser in process. The child is given this process's environment, which is what
// the declaration here is for.
extern char** environ;

namespace zimbrel::testing::drive_server {
namespace {

// Holds the read ends of the child's two output pipes. Nothing is released on destruction: the
// test must wait for the process and close both descriptors itself.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

Child spawn_server(const std::vector<std::string>& args) {
  int out[2], err[2];
  // Close-on-exec keeps the original pipe descriptors out of the child. The copies made on 1 and 2
  // do not inherit the flag, so they are what the program writes to.
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> all{ZIMBREL_TEST_SERVER_EXE};
  all.insert(all.end(), args.begin(), args.end());
  // The pointers refer to the strings in `all`, which must therefore neither change nor go away
  // before the spawn. The null pointer at the end is required by the call.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child child;
  EXPECT_EQ(posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Once the parent's write ends are closed, the child holds the only ones, so its exit ends the
  // stream. Otherwise read_all would wait forever.
  close(out[1]);
  close(err[1]);
  child.out = out[0];
  child.err = err[0];
  return child;
}

// Up to and including the first line feed, or what came before the pipe closed.
std::string read_line(int fd) {
  std::string line;
  char c;
  // Reads single bytes so that nothing after the line feed is taken from the pipe; a later call
  // finds the next line whole. Each byte may take up to 20 seconds, after which the part read so
  // far is returned.
  while (line.empty() || line.back() != '\n') {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0 || read(fd, &c, 1) != 1) break;
    line.push_back(c);
  }
  return line;
}

// Returns only when the last write end is closed, so the tests call it after the child has exited.
std::string read_all(int fd) {
  std::string all;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
  return all;
}

int exit_status(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal is told apart from a normal exit as shells do it: an unhandled SIGTERM,
  // number 15, gives 143 and can't pass for the expected 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ExecutableTest, PrintsItsUrlServesItsUsersAndExitsZeroOnSignals) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    Child child = spawn_server({"--user", "ann@example.com", "--password", "pw", "--user",
                                "tom@example.com", "--password", "pw2", "--totp", "123456",
                                "--chunk-params", "1024,4096,16384", "--max-file-size", "5000"});
    const std::string line = read_line(child.out);
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_TRUE(line.starts_with(prefix) && line.ends_with("\n")) << line;
    const std::string port = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    ASSERT_FALSE(port.empty());
    EXPECT_TRUE(std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }));

    const std::string url = line.substr(0, line.size() - 1);
    const TestClient anonymous(url);
    // The second user logs in with a one-time code, which shows that the flags were grouped by
    // user and not only read for the first one.
    const Reply login = anonymous.post(
        "/auth/device/login",
        R"({"email":"tom@example.com","password":"pw2","totp":"123456","device_name":"d",)"
        R"("platform":"linux","client_version":"0.1.1"})");
    ASSERT_EQ(login.status, 200) << login.body;
    const auto info = login.json()["server_info"];
    EXPECT_EQ(info["chunk_min"], 1024);
    EXPECT_EQ(info["chunk_avg"], 4096);
    EXPECT_EQ(info["chunk_max"], 16384);
    EXPECT_EQ(info["max_file_size"], 5000);
    const TestClient tom(url, login.json()["device_token"].get<std::string>());
    EXPECT_EQ(tom.get("/spaces").json()[0]["permission"], "write");

    kill(child.pid, signal);
    // Zero means that the program caught the signal and ended in order.
    EXPECT_EQ(exit_status(child.pid), 0);
    EXPECT_EQ(read_all(child.out), "") << "the URL is the only line";
    close(child.out);
    close(child.err);
  }
}

TEST(ExecutableTest, SigusrOnePrintsWhatItReceived) {
  Child child = spawn_server({"--user", "ann@example.com", "--password", "pw"});
  const std::string line = read_line(child.out);
  ASSERT_TRUE(line.ends_with("\n")) << line;
  const std::string url = line.substr(0, line.size() - 1);

  // The signal's default action ends a process, so it is sent only after the URL line has arrived;
  // the program must be handling it by then.
  kill(child.pid, SIGUSR1);
  EXPECT_EQ(read_line(child.out), "requests 0 chunk_puts 0 chunk_bytes 0 json_bytes 0\n");

  const std::string body = R"({"email":"ann@example.com","password":"pw","device_name":"d",)"
                           R"("platform":"linux","client_version":"0.1.1"})";
  const Reply login = TestClient(url).post("/auth/device/login", body);
  ASSERT_EQ(login.status, 200) << login.body;
  const TestClient ann(url, login.json()["device_token"].get<std::string>());
  ann.put_chunk("some chunk bytes");
  kill(child.pid, SIGUSR1);
  // The two requests are the login and the put. "some chunk bytes" is 16 bytes long, and
  // json_bytes is exactly the login's body, so neither chunk data nor the JSON of answers is
  // counted there.
  EXPECT_EQ(read_line(child.out),
            fmt::format("requests 2 chunk_puts 1 chunk_bytes 16 json_bytes {}\n", body.size()));

  kill(child.pid, SIGTERM);
  EXPECT_EQ(exit_status(child.pid), 0);
  close(child.out);
  close(child.err);
}

TEST(ExecutableTest, TakesControlRequestsOnItsSocketUntilItStops) {
  TempDir dir;
  const auto path = dir.path() / "control";
  Child child =
      spawn_server({"--user", "ann@example.com", "--password", "pw", "--control", path.string()});
  // Waiting for the URL line also covers the control socket: the connect below is tried once and
  // needs the socket to be listening already.
  ASSERT_TRUE(read_line(child.out).ends_with("\n"));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = R"({"op":"add_space","name":"Team"})"
                              "\n";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  const std::string answer = read_line(fd);
  // Only the start is compared, because the id is chosen by the server.
  EXPECT_TRUE(answer.starts_with(R"({"ok":true,"space_id":")")) << answer;
  ::close(fd);

  kill(child.pid, SIGTERM);
  EXPECT_EQ(exit_status(child.pid), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
  close(child.out);
  close(child.err);
}

TEST(ExecutableTest, ABadFlagIsOneLineOnStandardErrorAndStatusTwo) {
  // Covers a missing value, an unknown flag, a password without a user and a user without a
  // password, and numbers just outside their range: 65536 is one above the highest port.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--port"},
                                             {"--verbose"},
                                             {"--port", "65536"},
                                             {"--password", "pw"},
                                             {"--user", "a@b.c"},
                                             {"--chunk-params", "1,2"},
                                             {"--max-file-size", "-1"},
                                             {"--ws-ping-ms", "soon"},
                                             {"--threads", "0"},
                                             {"--threads", "65"},
                                             {"--control", ""}}) {
    SCOPED_TRACE(args.size() > 1 ? args[0] + " " + args[1] : args[0]);
    Child child = spawn_server(args);
    // The wait comes before the pipes are read, so the child's output has to fit into the pipe's
    // buffer. One line does.
    EXPECT_EQ(exit_status(child.pid), 2);
    const std::string err = read_all(child.err);
    EXPECT_TRUE(err.starts_with("zimbrel-test-server: ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(err.ends_with("\n"));
    EXPECT_EQ(read_all(child.out), "");
    close(child.out);
    close(child.err);
  }
}

// Asked for help, anywhere among the words, it prints its usage and serves nothing.
TEST(ExecutableTest, HelpPrintsTheUsageOnStandardOutputAndStatusZero) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"--port", "0", "--help"}}) {
    SCOPED_TRACE(args.back());
    Child child = spawn_server(args);
    EXPECT_EQ(exit_status(child.pid), 0);
    const std::string out = read_all(child.out);
    EXPECT_TRUE(out.starts_with("usage: zimbrel-test-server [--port N]")) << out;
    // A flag added to the program belongs in this list too, so that the usage text can't fall
    // behind unnoticed.
    for (const char* flag : {"--user", "--password", "--totp", "--chunk-params", "--max-file-size",
                             "--ws-ping-ms", "--threads", "--control"}) {
      EXPECT_NE(out.find(flag), std::string::npos) << flag;
    }
    EXPECT_EQ(read_all(child.err), "");
    close(child.out);
    close(child.err);
  }
}

TEST(CliOptionsTest, ReadsUsersAndLimits) {
  // The one-time code stands before the password here: both belong to the latest --user, in either
  // order. The second user has no code, and it must not take over the first one's.
  const std::vector<std::string_view> args{
      "--port", "8080", "--user",     "a@x", "--totp",         "1",          "--password", "p",
      "--user", "b@x",  "--password", "q",   "--chunk-params", "64,256,1024"};
  const auto options = parse_cli(args);
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(options->port, 8080);
  ASSERT_EQ(options->users.size(), 2u);
  EXPECT_EQ(options->users[0].totp, "1");
  EXPECT_EQ(options->users[0].password, "p");
  EXPECT_FALSE(options->users[1].totp);
  EXPECT_EQ(options->limits.chunk_min, 64u);
  EXPECT_EQ(options->limits.chunk_max, 1024u);
  // Not set by a flag, so this is the default: 10 shifted left by 30 bits, or 10737418240 bytes.
  EXPECT_EQ(options->limits.max_file_size, 10ull << 30);
  EXPECT_FALSE(options->ws_ping_interval) << "the server's own default";

  const auto pings = std::vector<std::string_view>{"--ws-ping-ms", "50"};
  const auto paced = parse_cli(pings);
  ASSERT_TRUE(paced) << paced.error();
  EXPECT_EQ(paced->ws_ping_interval, std::chrono::milliseconds(50));
  // Zero stands for a flag that was not given. As a value on the command line it is refused, as
  // the test of bad flags shows.
  EXPECT_EQ(paced->threads, 0u) << "the server chooses";

  const auto one = std::vector<std::string_view>{"--threads", "1"};
  const auto single = parse_cli(one);
  ASSERT_TRUE(single) << single.error();
  EXPECT_EQ(single->threads, 1u);

  const auto twice =
      std::vector<std::string_view>{"--user", "a", "--password", "p", "--password", "q"};
  // A second password for the same user is an error and does not replace the first.
  EXPECT_FALSE(parse_cli(twice));
}

}  // namespace
}  // namespace zimbrel::testing::drive_server
