// The program as an operator runs it: options, exit statuses, the state file's place, signals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakes/service.hpp"
#include "host/service.hpp"
#include "possim/simulator.hpp"

namespace tavo::testing {
namespace {

namespace fs = std::filesystem;

// status holds the exit code after a normal exit, -1 when a signal ended the child, and -2 when
// wait() ran out of time and killed it.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs one program as a child process with its output sent to files. The constructor starts the
// child at once and wait() reaps it, so call wait() once, and signal() and errSoFar() before it.
class Process {
 public:
  Process(const std::string& exe, std::vector<std::string> args, const TempDir& dir,
          std::vector<std::string> env = {}) {
    // The counter gives each run its own pair of files, so several runs can share one TempDir. The
    // names are set before the fork because parent and child both use them.
    outPath_ = dir.file("stdout-" + std::to_string(counter_++));
    errPath_ = outPath_ + ".err";
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child opens the files itself, so the parent may look before they exist; read() then
      // gives an empty string.
      int o = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int n = ::open("/dev/null", O_RDONLY);  // never a terminal
      ::dup2(n, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::chdir(dir.path().c_str());
      ::setenv("TAVO_MACHINE_KEY", dir.file("key/machine.key").c_str(), 1);
      ::unsetenv("TAVO_LISTEN");
      ::unsetenv("TAVO_STATE");
      ::setenv("TAVO_INTERFACE", "tavo-test-none", 1);
      // putenv keeps the pointer instead of copying, which works because env lives until execv
      // replaces the process. These entries come last so that they win over the settings above.
      for (const auto& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      // execv finds the end of the arguments by this null. If it fails, the child leaves with 127
      // through _exit, which skips the exit handlers and stdio buffers inherited from the test
      // program.
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
  }
  // Until wait() reaps the child its pid cannot be reused, so the signal cannot reach another
  // process even if the child has already ended.
  void signal(int sig) { ::kill(pid_, sig); }
  Outcome wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
    Outcome r;
    int st = 0;
    auto end = std::chrono::steady_clock::now() + limit;
    // With WNOHANG, waitpid gives 0 while the child still runs, so the loop polls every 20 ms and
    // can enforce the limit.
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        // Marks the time-out, so that the SIGKILL sent here is not reported below as an ordinary
        // death by signal.
        r.status = -2;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A child that exits with 2 gives 2; one ended by an unhandled SIGTERM gives -1.
    if (r.status != -2) r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = read(outPath_);
    r.err = read(errPath_);
    return r;
  }
  // Can be called while the child runs; the text may then stop in the middle of a line.
  std::string errSoFar() const { return read(errPath_); }

 private:
  static std::string read(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static inline int counter_ = 0;
  pid_t pid_ = -1;
  std::string outPath_, errPath_;
};

// TAVO_BINARY_DIR must be a string literal, as it is joined to the next one at compile time.
const std::string kExe = TAVO_BINARY_DIR "/tavo-openapi";
const std::string kBindExe = TAVO_BINARY_DIR "/tavo-openapi-bind";

// Tries 500 times with 20 ms between, so it gives up after about 10 seconds plus the time cond
// itself takes.
bool waitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(Entry, VersionAndUsage) {
  TempDir dir;
  Outcome v = Process(kExe, {"-version"}, dir).wait();
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "0.1.0\n");
  // The child's working directory is dir, so this and the next check show that printing the
  // version creates no state there and no lock beside the executable.
  EXPECT_FALSE(fs::exists(dir.file("data")));
  EXPECT_FALSE(fs::exists(fs::path(kExe).parent_path() / "data" / "state.json.lock"));

  Outcome h = Process(kExe, {"-h"}, dir).wait();
  EXPECT_EQ(h.status, 0);
  // The usage text goes to the error output even when it was asked for and the status is 0.
  for (const char* name : {"-listen", "-state", "-gateway", "-version", "-interface", "-service", "-access-log"})
    EXPECT_NE(h.err.find(name), std::string::npos) << name;
  // -service is described as what it does on this platform (options_test checks the words).
  EXPECT_NE(h.err.find(serviceOptionHelp()), std::string::npos) << h.err;

  // An unknown option, a missing value and a bad boolean are usage errors with status 2, unlike
  // startup failures, which give 1.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-bogus"}, {"-listen"}, {"-version=perhaps"}}) {
    Outcome bad = Process(kExe, args, dir).wait();
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("Usage of"), std::string::npos);
  }
}

// The bind tool run by an installer script (no terminal): the POS gives tenant, store id and device
// id, the options the rest; what is missing is an error, not a question nobody can answer.
TEST(Entry, BindToolFromThePOSWithoutATerminal) {
  TempDir dir;
  auto scenario = possim::defaultScenario();
  scenario.devices.resize(1);
  scenario.devices[0].address = "127.0.0.1";
  // Port 0 lets the system pick a free port; the real one is known only after start(), through
  // deviceOrigin().
  scenario.devices[0].port = 0;
  scenario.cloud.enabled = false;
  boost::asio::io_context ioc;
  possim::Simulator sim(ioc, scenario, possim::Options{false, {}});
  ASSERT_TRUE(sim.start());
  // The simulator needs its own thread because Process::wait() blocks this one while the tool
  // talks to it.
  std::thread thread([&] { ioc.run(); });
  const std::string pos = sim.deviceOrigin(0).substr(std::string_view("http://").size());
  const std::string state = dir.file("data/state.json");

  Outcome bound =
      Process(kBindExe, {"-state", state, "-from-pos", pos, "-store-code", "S001", "-store-name", "Main Street"}, dir)
          .wait();
  EXPECT_EQ(bound.status, 0) << bound.err;
  EXPECT_NE(bound.out.find("The POS at " + pos + " belongs to tenant " + scenario.tenant), std::string::npos)
      << bound.out;
  EXPECT_NE(bound.out.find("; its POS device id is " + scenario.devices[0].deviceId), std::string::npos) << bound.out;
  EXPECT_NE(bound.out.find("to store S001 (Main Street) of tenant " + scenario.tenant), std::string::npos);
  EXPECT_EQ(bound.out.find("Store code"), std::string::npos) << "nothing is asked without a terminal";

  // The state is already bound with a name from the run before, yet leaving the name out is still
  // an error.
  Outcome noName = Process(kBindExe, {"-state", state, "-from-pos", pos, "-store-code", "S001"}, dir).wait();
  EXPECT_EQ(noName.status, 1);
  EXPECT_NE(noName.err.find("-store-name must not be empty"), std::string::npos) << noName.err;

  // Posted so that stop() runs on the thread that serves the simulator. The join must come before
  // the next run, which relies on nobody answering.
  boost::asio::post(ioc, [&] { sim.stop(); });
  thread.join();

  // The simulator has stopped: nothing answers at its address any more.
  Outcome gone =
      Process(kBindExe, {"-state", state, "-from-pos", pos, "-store-code", "S", "-store-name", "N"}, dir).wait();
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("cannot reach the POS at " + pos), std::string::npos) << gone.err;

  Outcome help = Process(kBindExe, {"-h"}, dir).wait();
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("-from-pos"), std::string::npos);
  EXPECT_NE(help.err.find("127.0.0.1:7506"), std::string::npos);
}

TEST(Entry, StartupFailuresEndWithStatusOne) {
  TempDir dir;
  Outcome gw = Process(kExe, {"-state", dir.file("d/state.json"), "-gateway", "https://gw.example/path"}, dir).wait();
  EXPECT_EQ(gw.status, 1);
  EXPECT_NE(gw.err.find("gateway must be an HTTP(S) origin"), std::string::npos);
  // A refused gateway must end the program before it creates a state file.
  EXPECT_FALSE(fs::exists(dir.file("d/state.json")));

  fs::create_directories(dir.file("bad"));
  // Valid JSON without the required content: the start must fail and, as checked below, leave the
  // file as it was.
  std::ofstream(dir.file("bad/state.json")) << "{}";
  Outcome invalid = Process(kExe, {"-state", dir.file("bad/state.json"), "-listen", "127.0.0.1:0"}, dir).wait();
  EXPECT_EQ(invalid.status, 1);
  EXPECT_NE(invalid.err.find("state has no device SN"), std::string::npos);
  std::ifstream in(dir.file("bad/state.json"));
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "{}");

  Outcome service = Process(kExe, {"-service", "-state", dir.file("s/state.json")}, dir).wait();
  EXPECT_EQ(service.status, 1);

  // A port in use: status 1, and the first start's state file exists anyway.
  boost::asio::io_context ioc;
  // Holds a port chosen by the system until the test ends, so the address is certain to be taken
  // when the program tries it.
  boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  Outcome inUse = Process(kExe, {"-state", dir.file("p/state.json"), "-listen", addr}, dir).wait();
  EXPECT_EQ(inUse.status, 1);
  EXPECT_NE(inUse.err.find("bind: Address already in use"), std::string::npos) << "[" << inUse.err << "]";
  EXPECT_TRUE(fs::exists(dir.file("p/state.json")));

  // A port of more digits than any number holds is an invalid port like any other.
  Outcome huge =
      Process(kExe, {"-state", dir.file("h/state.json"), "-listen", "127.0.0.1:99999999999999999999"}, dir).wait();
  EXPECT_EQ(huge.status, 1);
  EXPECT_NE(huge.err.find("invalid port \"99999999999999999999\""), std::string::npos) << huge.err;
}

TEST(Entry, DefaultStateBesideTheExecutableAndStopOnSignal) {
  TempDir dir;
  fs::create_directories(dir.file("bin"));
  // The default state path follows the executable, so a copy keeps the state file inside the
  // temporary folder instead of the build folder.
  fs::copy_file(kExe, dir.file("bin/tavo-openapi"));
  fs::create_directories(dir.file("work"));
  Process p(dir.file("bin/tavo-openapi"), {"-listen", "127.0.0.1:0"}, dir, {"TAVO_LISTEN="});
  // The signals must wait for the start line: one that arrives before the program handles it would
  // kill it, and the status would be -1.
  ASSERT_TRUE(waitFor([&] { return p.errSoFar().find("listening on") != std::string::npos; })) << p.errSoFar();
  EXPECT_TRUE(fs::exists(dir.file("bin/data/state.json")));
  // The child runs in dir, so a file here would mean the default path came from the working
  // directory.
  EXPECT_FALSE(fs::exists(dir.file("data/state.json")));
  p.signal(SIGTERM);
  p.signal(SIGINT);  // later signals are absorbed
  Outcome r = p.wait();
  EXPECT_EQ(r.status, 0);
  // The start line: "YYYY/MM/DD HH:MM:SS TAVO OpenAPI 0.1.0 listening on 127.0.0.1:PORT; state PATH".
  EXPECT_NE(r.err.find(" TAVO OpenAPI 0.1.0 listening on 127.0.0.1:"), std::string::npos);
  EXPECT_NE(r.err.find("; state " + dir.file("bin/data/state.json")), std::string::npos);
  // The date and time take indexes 0 to 18, as in "2030/01/02 03:04:05", so index 4 is the first
  // slash and index 19 the space after the seconds. This also needs the start line to be the first
  // error output.
  EXPECT_EQ(r.err[4], '/');
  EXPECT_EQ(r.err[19], ' ');
}

TEST(Entry, SecondInstanceOnTheSameStateIsRefused) {
  TempDir dir;
  std::string state = dir.file("data/state.json");
  Process first(kExe, {"-listen", "127.0.0.1:0", "-state", state}, dir);
  // The first process must be up before the second starts, or either of them could get the state
  // file.
  ASSERT_TRUE(waitFor([&] { return first.errSoFar().find("listening on") != std::string::npos; }));
  // Port 0 rules out a clash of addresses, so the shared state file is the only thing the two
  // compete for.
  Outcome second = Process(kExe, {"-listen", "127.0.0.1:0", "-state", state}, dir).wait();
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("another tavo-openapi process is using the state file"), std::string::npos);
  first.signal(SIGINT);
  EXPECT_EQ(first.wait().status, 0);
}

}  // namespace
}  // namespace tavo::testing
