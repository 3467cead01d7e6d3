// The operator's lines about devices: going offline and coming back, once per change.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "devices/registry.hpp"

namespace tavo {
namespace {

TEST(DeviceLog, OneLinePerOnlineChange) {
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  setLogSink(sink);
  ManualClock clock;
  Registry reg{clock, []() -> Result<std::vector<boost::asio::ip::address>> { return {}; }};
  // Builds the same device each time, so that only its online state and error differ between the
  // puts.
  auto device = [&](bool online, std::string error = {}) {
    Device d;
    d.id = "pos-1";
    d.ip = "192.168.1.20";
    d.port = 7506;
    d.code = "01";
    d.tenant = "t1";
    d.storeId = "s1";
    d.online = online;
    d.error = std::move(error);
    d.checkedAt = clock.now();
    if (online) d.lastSeen = clock.now();
    return d;
  };
  reg.put(device(true));  // first seen: no change to report
  reg.put(device(true));
  reg.put(device(false, "设备连接失败或超时\r\nforged line"));
  // The error text changes but the device was already offline, so no second line is due.
  reg.put(device(false, "设备连接失败或超时"));
  reg.put(device(true));
  // The sink is detached before the file is read and closed, so no later log line can go to a
  // closed file.
  setLogSink(nullptr);

  std::rewind(sink);
  std::string text;
  for (int c; (c = std::fgetc(sink)) != EOF;) text += static_cast<char>(c);
  std::fclose(sink);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l.substr(20));  // without the time
  ASSERT_EQ(lines.size(), 2u) << text;
  // The carriage return and the line feed each became a question mark, so text from a device
  // cannot start a log line of its own.
  EXPECT_EQ(lines[0], "device 192.168.1.20:7506 (display code 01) went offline: 设备连接失败或超时??forged line");
  EXPECT_EQ(lines[1], "device 192.168.1.20:7506 (display code 01) is back online");
}

}  // namespace
}  // namespace tavo
