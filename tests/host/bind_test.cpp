/*
 * Binds a store to a state file and checks what a service started on that file then reports. The
 * values come from a BindRequest given directly, or from a POS: readPOSIdentity asks for its
 * status, bindingFromPOS joins the answer with options and prompts, and bindStore writes the
 * result. Binding and service share the state file and the machine key, and binding is refused
 * while a service holds the file, so the tests end one before starting the other. The last tests
 * cover the command line and runs as root.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <thread>
#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>
#endif

#include "fakes/service.hpp"
#include "host/bind.hpp"
#include "host/paths.hpp"
#include "possim/simulator.hpp"
#include "state/protect.hpp"

namespace tavo::testing {
namespace {

BindRequest storeOne() { return {"t1", "s1", "S001", "Store One", "remote-1"}; }

// The state file's folder does not exist at first. Each Service is given the same key file as the
// protector, since it has to read the secrets that bindStore has protected.
class Bind : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.file("data/state.json");
  std::shared_ptr<SecretProtector> protector = machineProtector(dir.file("key/machine.key"));
};

// Each row has one bad value, and the message names the option it came from. A tenant of one space
// counts as empty, and 257 bytes is one over the limit.
TEST_F(Bind, RefusesBadValuesWithoutTouchingAnything) {
  struct Case {
    BindRequest r;
    std::string message;
  };
  std::vector<Case> cases{
      {{" ", "s", "c", "n", "r"}, "-tenant must not be empty"},
      {{"t", "", "c", "n", "r"}, "-store-id must not be empty"},
      {{"t", "s", std::string(257, 'x'), "n", "r"}, "-store-code is longer than 256 bytes"},
      {{"t", "s", "c", "a\nb", "r"}, "-store-name must not contain control characters"},
      {{"t", "s", "c", "n", ""}, "-remote-device-id must not be empty"},
  };
  for (const auto& c : cases) {
    auto r = bindStore(path, c.r, protector);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.message);
  }
  // Checked after all the refusals: none of them has created the state file.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(Bind, BindsAndTheServiceServesTheStore) {
  auto r = bindStore(path, storeOne(), protector);
  ASSERT_TRUE(r) << r.error().text();
  Service svc(Service::Options{path, {}, nullptr, dir.file("key/machine.key")});
  ASSERT_TRUE(svc.running()) << svc.error()->text();
  State s = svc.root().state().snapshot();
  // The device number reported by the binding is the one the service then runs with.
  EXPECT_EQ(r->deviceId, s.deviceSN);
  EXPECT_EQ(s.basicUsername, "admin");
  // Binding a new file also creates the administrator's login, with a password of 24 characters.
  EXPECT_EQ(s.password.size(), 24u);
  auto status = boost::json::parse(svc.get("/api/status").body);
  EXPECT_EQ(boost::json::serialize(status.at("data").at("binding")),
            R"({"tenant":"t1","store":{"id":"s1","code":"S001","name":"Store One"},"deviceId":")" + s.deviceSN +
                R"(","remoteDeviceId":"remote-1"})");
}

TEST_F(Bind, RefusesWhileTheServiceRuns) {
  // The service is started on an unbound file and stays alive to the end of the test, so it holds
  // the file while bindStore tries.
  Service svc(Service::Options{path, {}, nullptr, dir.file("key/machine.key")});
  ASSERT_TRUE(svc.running());
  auto r = bindStore(path, storeOne(), protector);
  ASSERT_FALSE(r);
  // Only a part of the text is compared; the rest of the message is left open.
  EXPECT_NE(r.error().text().find("another tavo-openapi process"), std::string::npos);
  // The refusal came before any change: the running service still has no binding.
  EXPECT_FALSE(svc.root().state().snapshot().binding);
}

TEST_F(Bind, AnotherStoreEndsTheEmployee) {
  ASSERT_TRUE(bindStore(path, storeOne(), protector));
  {
    // The service lives only in this block, because bindStore refuses while it runs. The employee
    // must be in the state file when the block ends.
    Service svc(Service::Options{path, {}, nullptr, dir.file("key/machine.key")});
    signInEmployee(svc.root());
  }
  // The same store again (a new name) keeps the employee.
  BindRequest renamed = storeOne();
  // Only the name changes. The store id decides whether it is the same store, so the employee
  // stays.
  renamed.storeName = "Store One (new sign)";
  auto same = bindStore(path, renamed, protector);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->employeeCleared);

  BindRequest other = storeOne();
  other.storeId = "s2";
  auto moved = bindStore(path, other, protector);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->employeeCleared);
  Service svc(Service::Options{path, {}, nullptr, dir.file("key/machine.key")});
  State s = svc.root().state().snapshot();
  EXPECT_FALSE(s.employee);
  // The version has gone up to 2 although no employee is left, so work begun under the earlier one
  // can be told apart.
  EXPECT_EQ(s.employeeVersion, 2);
  EXPECT_EQ(s.binding->store.id, "s2");
}

// The POS of the store, played by the simulator on a loopback port of its own.
class BindFromPOS : public Bind {
 protected:
  // The default scenario is cut down to one device on loopback with the cloud off, so a test talks
  // to this POS and no other.
  void SetUp() override {
    scenario = possim::defaultScenario();
    scenario.devices.resize(1);
    scenario.devices[0].address = "127.0.0.1";
    scenario.devices[0].port = 0;  // the system picks a free port
    scenario.cloud.enabled = false;
    sim = std::make_unique<possim::Simulator>(ioc, scenario, possim::Options{false, {}});
    auto started = sim->start();
    ASSERT_TRUE(started) << started.error();
    // readPOSIdentity blocks the test's thread until it has its answer, so the simulator has to be
    // served from another one.
    thread = std::thread([this] { ioc.run(); });
    address = sim->deviceOrigin(0).substr(std::string_view("http://").size());
  }
  void TearDown() override {
    // stop() is posted so that it runs on the thread that serves the simulator. The join waits for
    // that thread to finish, and only then is the simulator destroyed.
    boost::asio::post(ioc, [this] { sim->stop(); });
    thread.join();
    sim.reset();
  }
  // A device may name its own store; when it does not, the scenario's store applies.
  std::string storeId() const {
    return scenario.devices[0].storeId.empty() ? scenario.storeId : scenario.devices[0].storeId;
  }

  possim::Scenario scenario;
  // Declared before the simulator, which uses it, and so destroyed after it.
  boost::asio::io_context ioc;
  std::unique_ptr<possim::Simulator> sim;
  std::thread thread;
  std::string address;
};

TEST_F(BindFromPOS, TheStatusAnswerGivesTenantStoreAndDevice) {
  auto pos = readPOSIdentity(address);
  ASSERT_TRUE(pos) << pos.error().text();
  EXPECT_EQ(pos->tenant, scenario.tenant);
  EXPECT_EQ(pos->storeId, storeId());
  EXPECT_EQ(pos->deviceId, scenario.devices[0].deviceId);

  // Without a terminal the code and name come from the options, and the binding is written.
  BindRequest given{"", "", "S001", "Store One", ""};
  // The null prompt stands for a run without a terminal. The options hold the code and the name,
  // the two things a POS's status does not tell.
  auto request = bindingFromPOS(*pos, given, nullptr);
  ASSERT_TRUE(request) << request.error().text();
  ASSERT_TRUE(bindStore(path, *request, protector));
  Service svc(Service::Options{path, {}, nullptr, dir.file("key/machine.key")});
  ASSERT_TRUE(svc.running());
  const Binding bound = *svc.root().state().snapshot().binding;
  EXPECT_EQ(bound.tenant, scenario.tenant);
  EXPECT_EQ(bound.store.id, storeId());
  EXPECT_EQ(bound.store.code, "S001");
  EXPECT_EQ(bound.store.name, "Store One");
  // The POS's own device id becomes the binding's remote device id.
  EXPECT_EQ(bound.remoteDeviceId, scenario.devices[0].deviceId);
}

// The prompt hands out scripted answers and notes each question, so the test sees what was asked
// and how often.
TEST_F(Bind, FromPOSATerminalIsAskedForWhatTheOptionsLeaveOut) {
  const POSIdentity pos{"t1", "s1", "pos-1"};
  std::vector<std::string> asked;
  std::vector<std::string> answers{"", "  S002 ", "Second Street"};  // an empty answer is asked again
  Prompt ask = [&](std::string_view question) -> std::optional<std::string> {
    asked.emplace_back(question);
    // An empty optional means that the input has ended. It differs from an empty string, which is
    // an answer and leads to the same question again.
    if (answers.empty()) return std::nullopt;
    std::string a = answers.front();
    answers.erase(answers.begin());
    return a;
  };
  auto request = bindingFromPOS(pos, BindRequest{}, ask);
  ASSERT_TRUE(request);
  // Three questions for two values: the code is asked twice, because the first answer is empty,
  // and the name once.
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_EQ(request->storeCode, "  S002 ");  // trimmed when bound, like an option
  EXPECT_EQ(request->storeName, "Second Street");
  EXPECT_EQ(request->tenant, "t1");
  EXPECT_EQ(request->storeId, "s1");
  EXPECT_EQ(request->remoteDeviceId, "pos-1");

  // Options already given are not asked for; the end of the input leaves the value empty, which
  // binding then refuses.
  asked.clear();
  // The earlier call has used up the answers, so the one question left meets the end of the input.
  auto named = bindingFromPOS(pos, BindRequest{"", "", "S009", "", ""}, ask);
  ASSERT_TRUE(named);
  EXPECT_EQ(asked, std::vector<std::string>{"Store name: "});
  EXPECT_EQ(named->storeCode, "S009");
  // bindingFromPOS lets the empty name pass, and the check in bindStore stops it. An incomplete
  // request is therefore not written.
  EXPECT_EQ(bindStore(path, *named, protector).error().text(), "-store-name must not be empty");

  // An option that names another store than the POS's is a mistake, not a choice.
  struct Case {
    BindRequest given;
    std::string message;
  };
  // Each of the three values a POS reports may also be given as an option, but only if it agrees.
  // The message shows both values.
  for (const auto& c : std::vector<Case>{
           {{"t2", "", "S", "N", ""}, "-tenant t2 differs from the POS's t1"},
           {{"", "s9", "S", "N", ""}, "-store-id s9 differs from the POS's s1"},
           {{"", "", "S", "N", "other"}, "-remote-device-id other differs from the POS's pos-1"},
       }) {
    auto r = bindingFromPOS(pos, c.given, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.message);
  }
  // Repeating the POS's own values is accepted, and the space before t1 does not count as a
  // difference.
  EXPECT_TRUE(bindingFromPOS(pos, BindRequest{" t1", "s1", "S", "N", "pos-1"}, nullptr));
}

TEST_F(BindFromPOS, UnusableAnswersAndAnUnreachablePOSAreClearErrors) {
  struct Case {
    const char* name;
    possim::CannedAnswer answer;
    std::string message;
  };
  // Builds a POS answer from a status and a body. The body is moved into a shared constant string,
  // the form that CannedAnswer holds.
  auto canned = [](unsigned status, std::string body) {
    possim::CannedAnswer a;
    a.status = status;
    a.body = std::make_shared<const std::string>(std::move(body));
    return a;
  };
  const std::vector<Case> cases{
      {"no store id", canned(200, R"({"success":true,"code":0,"data":{"tenant":"t1","deviceId":"pos-1"}})"),
       "the status answer of the POS at " + address + " has no storeId"},
      {"empty tenant", canned(200, R"({"success":true,"code":0,"data":{"tenant":" ","storeId":"s1","deviceId":"d"}})"),
       "the status answer of the POS at " + address + " has no tenant"},
      {"refused", canned(200, R"({"success":false,"code":500,"message":"busy","data":null})"),
       "the POS at " + address + " gave no usable status answer (HTTP 200)"},
      {"error page", canned(500, "<html>oops</html>"),
       "the POS at " + address + " gave no usable status answer (HTTP 500)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case and before the call, so readPOSIdentity meets this answer in place of
    // the simulator's normal status.
    sim->scriptAnswer(0, "/v1/manager/status", c.answer, 1);
    auto r = readPOSIdentity(address);
    ASSERT_FALSE(r);
    // A usable answer with a blank or absent value names the missing field. An answer that cannot
    // be used at all gives the HTTP status instead, even when that is 200.
    EXPECT_EQ(r.error().text(), c.message);
  }

  // A loopback port where nothing listens.
  boost::asio::io_context io;
  // The port number is read while the acceptor is open, then the acceptor is closed, which leaves
  // a port with no listener.
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string closed = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  probe.close();
  // The limit of two seconds keeps the test short should the connection not be refused at once.
  auto unreachable = readPOSIdentity(closed, std::chrono::seconds(2));
  ASSERT_FALSE(unreachable);
  // The reason in the brackets differs between systems, so only the text before it and the hint
  // after it are checked.
  EXPECT_TRUE(unreachable.error().text().starts_with("cannot reach the POS at " + closed + " ("))
      << unreachable.error().text();
  EXPECT_NE(unreachable.error().text().find("-from-pos HOST:PORT"), std::string::npos);
}

// The default address is put in when the option stands last or is followed by another option. A
// value in the next argument or after an equals sign is kept, one dash or two are alike, and
// nothing is added after a bare --.
TEST(BindOptions, FromPOSAloneTakesThePOSOfThisComputer) {
  struct Case {
    std::vector<std::string> args, expected;
  };
  const std::vector<Case> cases{
      {{"-from-pos"}, {"-from-pos", "127.0.0.1:7506"}},
      {{"-from-pos", "-store-code", "S1"}, {"-from-pos", "127.0.0.1:7506", "-store-code", "S1"}},
      {{"--from-pos", "10.0.0.5:7506", "-state", "x"}, {"--from-pos", "10.0.0.5:7506", "-state", "x"}},
      {{"-from-pos=10.0.0.5:7506"}, {"-from-pos=10.0.0.5:7506"}},
      {{"-state", "s"}, {"-state", "s"}},
      {{"--", "-from-pos"}, {"--", "-from-pos"}},
  };
  for (const auto& c : cases) EXPECT_EQ(withOptionalValue(c.args, "from-pos", kLocalPOSAddress), c.expected);
}

#if !defined(_WIN32)
// Root binding a state folder that belongs to the service's user would leave root's files there,
// which the service cannot read: the run refuses before it writes, with the line to run instead.
TEST_F(Bind, RootRefusesAFolderOfAnotherUserWithTheRunuserLine) {
  // Only root can give a folder to another user, so any other run skips this test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  std::filesystem::create_directories(dir.file("data"));
  // The folder was just made by this root process, so root may write there and the refusal is
  // empty.
  EXPECT_EQ(rootRunRefusal(path), "") << "a folder of root's own";
  // From here the folder belongs to nobody, as the state folder would to the service's user.
  ASSERT_EQ(::chown(dir.file("data").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  // The suggested line drops the program's folder, keeps the arguments in order and quotes Main
  // Street, whose space would otherwise split it into two arguments in a shell.
  EXPECT_EQ(rootRunRefusal(path, {"/usr/bin/tavo-openapi-bind", "-from-pos", "-store-name", "Main Street"}),
            dir.file("data") +
                " belongs to nobody: files that root makes there would be unreadable by the service running as "
                "that user. Run it as nobody:\n  runuser -u nobody -- tavo-openapi-bind -from-pos -store-name "
                "'Main Street'");
  // A state file whose folder does not exist yet: its nearest folder decides.
  EXPECT_NE(rootRunRefusal(dir.file("data/new/state.json")), "");
  // bindStore makes the same check itself, so a caller that did not ask rootRunRefusal first is
  // stopped as well, before the state file exists.
  auto r = bindStore(path, storeOne(), protector);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("runuser -u nobody -- "), std::string::npos) << r.error().text();
  EXPECT_FALSE(std::filesystem::exists(path));
}
#endif

}  // namespace
}  // namespace tavo::testing
