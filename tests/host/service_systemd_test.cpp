// The program in service mode under a stand-in for systemd: a notification socket the test listens
// on, SIGTERM as the stop request, the service log beside the state file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakes/service.hpp"

namespace tavo::testing {
namespace {

namespace fs = std::filesystem;

const std::string kExe = TAVO_BINARY_DIR "/tavo-openapi";

std::string readFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The manager's side of the notification protocol: a datagram socket bound in the test's folder.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path_.data(), path_.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& path() const { return path_; }

  // Collects messages until one holds `want` or the time is up; returns whether it came.
  bool waitFor(const std::string& want, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (int i = 0; i < 10000; ++i) {
      for (const auto& m : messages)
        if (m.find(want) != std::string::npos) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) messages.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return false;
  }
  // Index of the first message holding `text`, or -1.
  int indexOf(const std::string& text) const {
    for (std::size_t i = 0; i < messages.size(); ++i)
      if (messages[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
  }

  std::vector<std::string> messages;

 private:
  std::string path_;
  int fd_ = -1;
};

// The service process, with its environment set from scratch for what it needs.
class ServiceProcess {
 public:
  ServiceProcess(const TempDir& dir, const std::string& statePath, const std::string& notifySocket) {
    errPath_ = dir.file("stderr-" + std::to_string(counter_++));
    pid_ = ::fork();
    if (pid_ == 0) {
      int e = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(e, 2);
      ::chdir(dir.path().c_str());
      ::setenv("TAVO_MACHINE_KEY", dir.file("key/machine.key").c_str(), 1);
      ::setenv("TAVO_INTERFACE", "tavo-test-none", 1);
      ::setenv("TAVO_LISTEN", "127.0.0.1:0", 1);
      ::unsetenv("TAVO_STATE");
      if (notifySocket.empty())
        ::unsetenv("NOTIFY_SOCKET");
      else
        ::setenv("NOTIFY_SOCKET", notifySocket.c_str(), 1);
      ::execl(kExe.c_str(), kExe.c_str(), "-service", "-state", statePath.c_str(), nullptr);
      ::_exit(127);
    }
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // The exit status, or -2 if it had to be killed after the limit.
  int wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
    int st = 0;
    auto end = std::chrono::steady_clock::now() + limit;
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        return -2;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::string err() const { return readFile(errPath_); }

 private:
  static inline int counter_ = 0;
  pid_t pid_ = -1;
  std::string errPath_;
};

TEST(ServiceSystemd, ReportsReadyServesAndStopsOnSigterm) {
  TempDir dir;
  fs::create_directories(dir.file("data"));
  NotifySocket manager(dir.file("notify.sock"));
  ServiceProcess service(dir, dir.file("data/state.json"), manager.path());

  ASSERT_TRUE(manager.waitFor("READY=1")) << readFile(dir.file("data/service.log")) << service.err();
  const std::string log = readFile(dir.file("data/service.log"));
  auto at = log.find(" listening on 127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << log;
  auto port = static_cast<unsigned short>(std::stoi(log.substr(at + 24)));
  EXPECT_EQ(httpCall(port, {"GET", "/api/status", {}, ""}).status, 200u);

  service.signal(SIGTERM);
  EXPECT_TRUE(manager.waitFor("STOPPING=1"));
  EXPECT_EQ(service.wait(), 0) << readFile(dir.file("data/service.log"));
  EXPECT_LT(manager.indexOf("READY=1"), manager.indexOf("STOPPING=1"));

  struct stat st {};
  ASSERT_EQ(::stat(dir.file("data/service.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // In service mode the process log goes to the file, not to standard error.
  EXPECT_EQ(service.err().find("listening on"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir.file("data/state.json")));
}

TEST(ServiceSystemd, InvalidStateFailsWithStatusOneAndTheReasonInTheLog) {
  TempDir dir;
  fs::create_directories(dir.file("data"));
  std::ofstream(dir.file("data/state.json")) << "{}";
  NotifySocket manager(dir.file("notify.sock"));
  ServiceProcess service(dir, dir.file("data/state.json"), manager.path());
  EXPECT_EQ(service.wait(), 1);
  const std::string log = readFile(dir.file("data/service.log"));
  EXPECT_NE(log.find("Service failed: state has no device SN\n"), std::string::npos) << log;
  manager.waitFor("READY=1", std::chrono::milliseconds(100));
  EXPECT_EQ(manager.indexOf("READY=1"), -1);
  EXPECT_EQ(readFile(dir.file("data/state.json")), "{}");
}

TEST(ServiceSystemd, WithoutAManagerItRefusesToRun) {
  TempDir dir;
  fs::create_directories(dir.file("data"));
  struct Case {
    const char* name;
    std::string notifySocket;
    std::string reason;
  };
  for (const Case& c : {Case{"no NOTIFY_SOCKET", "", "NOTIFY_SOCKET is not set"},
                        Case{"nobody listening", dir.file("nobody.sock"), "connect to the service manager"}}) {
    SCOPED_TRACE(c.name);
    ServiceProcess service(dir, dir.file("data/state.json"), c.notifySocket);
    EXPECT_EQ(service.wait(), 1);
    EXPECT_NE(service.err().find(c.reason), std::string::npos) << service.err();
    EXPECT_NE(readFile(dir.file("data/service.log")).find("Service failed: "), std::string::npos);
  }
  // The log is appended to, never replaced; nothing was started, so no state file exists.
  const std::string log = readFile(dir.file("data/service.log"));
  EXPECT_NE(log.find("NOTIFY_SOCKET is not set"), std::string::npos) << log;
  EXPECT_NE(log.find("connect to the service manager"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(dir.file("data/state.json")));

  // The log's folder must exist: only the state store creates it, on the first start.
  ServiceProcess noFolder(dir, dir.file("missing/state.json"), "");
  EXPECT_EQ(noFolder.wait(), 1);
  EXPECT_NE(noFolder.err().find("open service log"), std::string::npos) << noFolder.err();
}

}  // namespace
}  // namespace tavo::testing
