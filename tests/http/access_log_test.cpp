// Request ids and the access log: ids echoed or made, one line per request without secrets, and
// the size rotation of the file.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <thread>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/crypto.hpp"
#include "fakes/service.hpp"
#include "core/log.hpp"
#include "host/root.hpp"
#include "http/access_log.hpp"
#include "state/protect.hpp"

namespace tavo::testing {
namespace {

namespace fs = std::filesystem;

// Checks the access log from its parts up to a running service: the choice of a request id, the
// text of one line, the rotation of the files, and what real calls leave behind. The rotation
// cases number their entries through the request id, the last field of a line, so loss and order
// can be read back from the files. The last case also sends the process log to a file and searches
// both logs for secrets its calls carried.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The newline at the end of the text adds no empty entry: "a\nb\n" gives two lines. Empty text, as
// from a file that could not be read, gives none.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Checks the shape only, 24 lowercase hex digits; a client's own id of that shape would pass too.
bool generatedId(const std::string& id) {
  return id.size() == 24 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(RequestId, EchoedOnlyWhenWellFormed) {
  // 64 characters is the longest id echoed; the refused list below starts one past it, at 65.
  const std::string longest(64, 'a');
  for (std::string given : {"a", "abc-DEF_1.2", longest.c_str()}) EXPECT_EQ(http::requestId(given), given);
  // Each value breaks one rule: empty, too long, a space, a slash, a line break that could start a
  // new header, a byte outside ASCII. The answer is then a made id, not an error.
  for (std::string given : {std::string(), std::string(65, 'a'), std::string("a b"), std::string("a/b"),
                            std::string("id\r\nX: y"), std::string("caf\xc3\xa9")}) {
    SCOPED_TRACE(given);
    EXPECT_TRUE(generatedId(http::requestId(given)));
  }
  EXPECT_NE(http::requestId(""), http::requestId(""));
}

TEST(AccessLine, FieldsStayOnOneSpaceSeparatedLine) {
  http::AccessEntry e;
  e.time = 0;
  e.client = "127.0.0.1";
  e.method = "POST";
  e.path = "/openapi/v1/company/query";
  e.status = 200;
  e.bytes = 1234;
  e.duration = std::chrono::milliseconds(15);
  // A raw space would add a field and a raw newline would end the line, so they are expected as
  // %20 and %0A.
  e.deviceCode = "0 1\n";
  e.requestId = "r1";
  std::string line = http::formatAccessLine(e);
  ASSERT_GT(line.size(), 20u);
  // The first 20 characters hold the time and are skipped.
  EXPECT_EQ(line.substr(20), "127.0.0.1 POST /openapi/v1/company/query 200 1234 15ms 0%201%0A r1");
  e.deviceCode = {};
  e.path = {};
  // Empty fields are written as "-", so the number of fields stays the same for whoever splits the
  // line.
  EXPECT_TRUE(http::formatAccessLine(e).ends_with(" - 200 1234 15ms - r1"));
}

TEST(AccessLog, RotatesBySizeKeepingTheNewestFiles) {
  TempDir dir;
  const std::string path = dir.file("access.log");
  // At most 1000 bytes per file and two old files, access.1.log being the newer.
  auto log = http::AccessLog::open(path, 1000, 2);
  ASSERT_TRUE(log) << log.error().text();
  http::AccessEntry e;
  e.client = "127.0.0.1";
  e.method = "GET";
  e.path = "/api/status";
  e.status = 200;
  // A line takes over 60 bytes, so 100 lines need over 6000: more than three files of 1000 can
  // hold, and the oldest lines must go.
  for (int i = 0; i < 100; ++i) {
    const std::string id = "line-" + std::to_string(i);
    e.requestId = id;
    (*log)->write(e);
  }
  EXPECT_TRUE(fs::exists(dir.file("access.1.log")));
  EXPECT_TRUE(fs::exists(dir.file("access.2.log")));
  EXPECT_FALSE(fs::exists(dir.file("access.3.log")));
  for (const char* name : {"access.log", "access.1.log", "access.2.log"}) {
    SCOPED_TRACE(name);
    EXPECT_LE(fs::file_size(dir.file(name)), 1000u);
  }
  // The newest line is in the live file; the old files hold the ones just before it, in order.
  EXPECT_TRUE(lines(readFile(path)).back().ends_with(" line-99"));
  auto previous = lines(readFile(dir.file("access.1.log")));
  auto current = lines(readFile(path));
  ASSERT_FALSE(previous.empty());
  // The entry's number follows the last dash, so a line ending in "line-57" gives 57. Searching
  // from the end matters because the empty device code is a dash too.
  const int lastOld = std::stoi(previous.back().substr(previous.back().rfind('-') + 1));
  const int firstNew = std::stoi(current.front().substr(current.front().rfind('-') + 1));
  // Consecutive numbers show that the rotation neither dropped nor repeated a line at the border.
  EXPECT_EQ(lastOld + 1, firstNew);
}

TEST(AccessLog, ARotationThatCannotRenameKeepsEveryLine) {
  TempDir dir;
  const std::string path = dir.file("access.log");
  // The old files are folders with a file in each: no rename can replace them (as when a viewer
  // holds one of the files on Windows).
  for (const char* name : {"access.1.log", "access.2.log"}) {
    fs::create_directories(dir.file(name));
    // The file inside matters: POSIX lets a folder be renamed onto an empty one, which could move
    // access.1.log out of the way.
    std::ofstream(dir.file(name) + "/held") << "x";
  }
  auto log = http::AccessLog::open(path, 1000, 2);
  ASSERT_TRUE(log) << log.error().text();
  http::AccessEntry e;
  e.client = "127.0.0.1";
  e.method = "GET";
  e.path = "/api/status";
  e.status = 200;
  auto writeLines = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::string id = "line-" + std::to_string(i);  // the entry only views it
      e.requestId = id;
      (*log)->write(e);
    }
  };
  // 20 lines of over 60 bytes pass the limit of 1000, so a rotation falls due while the way is
  // blocked.
  writeLines(0, 20);
  auto kept = lines(readFile(path));
  ASSERT_EQ(kept.size(), 20u);  // nothing emptied, nothing lost
  EXPECT_TRUE(kept.front().ends_with(" line-0"));
  EXPECT_TRUE(kept.back().ends_with(" line-19"));
  // Being over the limit proves that a rotation was due and that the lines stayed in the live file
  // instead.
  EXPECT_GT(fs::file_size(path), 1000u);

  // Once the way is free the rotation happens again, with every line kept so far, in order.
  fs::remove_all(dir.file("access.1.log"));
  fs::remove_all(dir.file("access.2.log"));
  writeLines(20, 40);
  ASSERT_TRUE(fs::is_regular_file(dir.file("access.1.log")));
  std::vector<std::string> all;
  // Oldest file first, so the joined lines must run from 0 to 39.
  for (const char* name : {"access.2.log", "access.1.log", "access.log"})
    for (auto& l : lines(readFile(dir.file(name)))) all.push_back(std::move(l));
  ASSERT_EQ(all.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(all[i].ends_with(" line-" + std::to_string(i))) << all[i];
}

TEST(AccessLog, UnwritablePathFailsTheStart) {
  TempDir dir;
  // A plain file stands where the log's folder should be, so opening fails whatever rights the
  // test runs with.
  std::ofstream(dir.file("plain-file")) << "x";
  // The service's components, built as at its start (no server, no task).
  Config config;
  config.statePath = dir.file("data/state.json");
  config.interface = "tavo-test-none";
  config.accessLog = dir.file("plain-file") + "/access.log";
  ServiceDeps deps;
  deps.protector = machineProtector(dir.file("key/machine.key"));
  deps.backgroundRefresh = false;
  boost::asio::io_context ioc;
  auto root = ServiceRoot::create(config, ioc.get_executor(), deps);
  ASSERT_FALSE(root);
  EXPECT_NE(root.error().text().find("access log"), std::string::npos) << root.error().text();
}

TEST(AccessLog, OneLinePerRequestWithIdAndNoSecrets) {
  TempDir logs;
  const std::string path = logs.file("access.log");
  // The process log too, for the refusal line.
  std::FILE* processLog = std::fopen(logs.file("process.log").c_str(), "w+b");
  ASSERT_NE(processLog, nullptr);
  setLogSink(processLog);
  // A failed ASSERT returns early, so a destructor puts the sink back, and does so before closing
  // the file. The service is declared later and thus destroyed first, while the sink is still
  // open.
  struct Restore {
    std::FILE* f;
    ~Restore() {
      setLogSink(nullptr);
      std::fclose(f);
    }
  } restore{processLog};
  Service::Options options;
  options.accessLog = path;
  Service svc(options);
  ASSERT_TRUE(svc.running()) << (svc.error() ? svc.error()->text() : "");
  bindState(svc.root());
  const std::string password = svc.root().state().snapshot().password;
  const std::string authorization = "Basic " + crypto::base64("admin:" + password);

  auto echoed = svc.get("/api/status", {{"X-Request-Id", "client-id.1"}});
  EXPECT_EQ(echoed.header("X-Request-Id"), "client-id.1");
  // The space makes this id malformed, so a new one is made; the query's secret must not reach the
  // logs.
  auto made = svc.get("/api/status?token=query-secret", {{"X-Request-Id", "bad id"}});
  EXPECT_TRUE(generatedId(made.header("X-Request-Id"))) << made.header("X-Request-Id");
  auto doc = svc.get("/openapi/openapi.json", {{"Authorization", authorization}, {"x-device-code", "01"}});
  EXPECT_EQ(doc.status, 200);
  EXPECT_FALSE(doc.header("X-Request-Id").empty());
  auto refused = svc.call({"POST",
                           "/openapi/v1/company/query",
                           {{"Authorization", "Basic " + crypto::base64("admin:wrong-pass")}},
                           "{\"filters\":[{\"property\":\"billId:=\",\"value\":\"body-secret\"}]}"});
  EXPECT_EQ(refused.status, 401);
  EXPECT_FALSE(refused.header("X-Request-Id").empty());
  auto missing = svc.get("/assets/nothing.js");
  EXPECT_FALSE(missing.header("X-Request-Id").empty());

  // A line is written once its answer has gone out, just after the client may have read it.
  auto got = lines(readFile(path));
  // Waits up to about 5 seconds for five lines, one for each call above.
  for (int i = 0; i < 500 && got.size() < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    got = lines(readFile(path));
  }
  // Stops the test here if a line is missing, since got[0] to got[4] are read next.
  ASSERT_EQ(got.size(), 5u) << readFile(path);
  // The number after the status is the size of the answer's body.
  EXPECT_NE(got[0].find(" 127.0.0.1 GET /api/status 200 " + std::to_string(echoed.body.size()) + " "),
            std::string::npos)
      << got[0];
  EXPECT_TRUE(got[0].ends_with("ms - client-id.1")) << got[0];
  EXPECT_TRUE(got[1].ends_with("ms - " + made.header("X-Request-Id"))) << got[1];
  EXPECT_NE(got[2].find(" GET /openapi/openapi.json 200 "), std::string::npos) << got[2];
  EXPECT_TRUE(got[2].ends_with("ms 01 " + doc.header("X-Request-Id"))) << got[2];
  EXPECT_NE(got[3].find(" POST /openapi/v1/company/query 401 "), std::string::npos) << got[3];
  EXPECT_NE(got[4].find(" GET /assets/nothing.js 404 "), std::string::npos) << got[4];
  // The sink is still open and buffered, so without the flush the file read next could lack the
  // refusal line.
  std::fflush(processLog);
  const std::string process = readFile(logs.file("process.log"));
  EXPECT_NE(process.find(" refused OpenAPI Basic credentials from 127.0.0.1 for /openapi/v1/company/query\n"),
            std::string::npos)
      << process;
  const std::string all = readFile(path) + process;
  // The password is looked for both plain and in its Base64 form, since either one is enough to
  // sign in.
  for (const std::string& secret : {password, std::string("wrong-pass"), std::string("query-secret"),
                                    crypto::base64("admin:" + password), std::string("body-secret")})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace tavo::testing
