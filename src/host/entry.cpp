/*
 * Starts the program: turns the command line into a Config and runs one of three modes, renewing
 * the self-signed certificate, running as a Windows service or running in the console. The last
 * two start the same runHTTP coroutine; service mode also sets a process log and passes on a
 * started callback. Process-wide setup comes before parsing, and the check for a refusal to run
 * comes before a mode is chosen. The exit status is 2 for unusable options, 1 for a refusal or a
 * failure at work, 0 otherwise.
 */
#include "host/entry.hpp"

#if !defined(_WIN32)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <thread>

#include "core/ascii.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/os_text.hpp"
#include "core/memory.hpp"
#include "host/console_control.hpp"
#include "host/options.hpp"
#include "host/paths.hpp"
#include "host/run_http.hpp"
#include "host/service.hpp"
#include "host/tls_files.hpp"

namespace tavo {

namespace asio = boost::asio;

namespace {

// The cloud gateway the service signs employees in through, unless -gateway or TAVO_GATEWAY_URL
// names another.
constexpr const char* kDefaultGateway = "https://gateway.kavrit.com";

// Each entry holds the name, whether it is a flag without a value, the environment variable, the
// default and the help text. runMain reads the results by these names, so a renamed option has to
// change there too.
std::vector<OptionSpec> optionSpecs() {
  return {
      {"listen", false, "TAVO_LISTEN", "0.0.0.0:7781", "HTTP listen address"},
      {"state", false, "TAVO_STATE", defaultStatePath(), "Local state file"},
      {"gateway", false, "TAVO_GATEWAY_URL", kDefaultGateway, "Cloud gateway origin (employee sign-in)"},
      {"version", true, "", "", "Print version and exit"},
      {"interface", false, "TAVO_INTERFACE", "", "Multicast interface name (empty selects available LAN interfaces)"},
      {"service", true, "", "", serviceOptionHelp()},
      {"access-log", false, "TAVO_ACCESS_LOG", "",
       "Access log file, rotated at 10 MiB with five old files (empty: none)"},
      {"workers", false, "TAVO_WORKERS", "",
       "Event loops serving connections, 1 to 64 (empty: one per two cores, at most 8)"},
      {"https-listen", false, "TAVO_HTTPS_LISTEN", "",
       "HTTPS listen address, e.g. 0.0.0.0:7782 (empty: none); -listen off then turns plain HTTP off"},
      {"tls-cert", false, "TAVO_TLS_CERT", "",
       "HTTPS certificate file, PEM, chain allowed (empty: a self-signed one beside the state file)"},
      {"tls-key", false, "TAVO_TLS_KEY", "",
       "HTTPS private key file, PEM, readable by its owner only (goes with -tls-cert)"},
      {"tls-renew", true, "", "", "Make a new self-signed HTTPS certificate beside the state file and exit"},
      {"allow-host", false, "TAVO_ALLOW_HOST", "",
       "More host names the console answers to, comma-separated (it always answers to IP addresses, localhost "
       "and this computer's name)"},
  };
}

// Runs the service in the console until the first SIGINT or SIGTERM; later signals are absorbed
// until the service has stopped. This loop accepts connections, watches signals and runs discovery;
// the connections themselves are served by the server's own worker loops.
int runConsole(const std::string& listen, const Config& config) {
  // One thread runs this loop, so the handlers below never run at the same time as one another.
  asio::io_context ioc(1);
  auto ctx = Context::make();
#if defined(_WIN32)
  auto console = watchConsoleControl(ioc, [&](const std::string& why) {
    if (!ctx->cancelled()) logLine(why);
    ctx->cancel();
  });
#else
  auto signals = std::make_shared<asio::signal_set>(ioc, SIGINT, SIGTERM);
  // A std::function rather than auto, because the lambda calls itself through this name to wait
  // again. It is captured by reference and so must outlive ioc.run(), as it does here.
  std::function<void()> watch = [&] {
    signals->async_wait([&](const boost::system::error_code& ec, int signo) {
      if (ec) return;
      if (!ctx->cancelled())
        logLine(signo == SIGINT ? "interrupt received; stopping" : "termination signal received; stopping");
      ctx->cancel();
      watch();
    });
  };
  watch();
#endif

  int status = 0;
  // The started callback is null, as nothing here waits to hear that the service is up. The
  // completion handler sets status and ends the loop, whether the service stopped in order or
  // returned an error.
  asio::co_spawn(ioc, runHTTP(ctx, listen, nullptr, config), [&](std::exception_ptr ep, Result<void> r) {
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        logLine(e.what());
      }
      status = 1;
    } else if (!r) {
      logLine(r.error().text());
      status = 1;
    }
#if defined(_WIN32)
    // Lets a close handler that is waiting return; Windows may end the process soon after, so this
    // comes once the service has stopped.
    console.reset();
#else
                   boost::system::error_code ignored;
                   signals->cancel(ignored);
#endif
    // Makes run() return even if other work is still pending on this loop.
    ioc.stop();
  });
  ioc.run();
  return status;
}

#if !defined(_WIN32)
// Every connection takes a descriptor. The usual soft limit of 1024 would let a few hundred slow or
// idle clients crowd out everyone else, so the service takes the whole allowance the system grants.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}
#endif

// Replaces the self-signed certificate beside the state file with a new one and tells its
// fingerprint. The operator's own files (-tls-cert) are never touched.
int renewCertificate(const Config& config) {
  if (!config.tlsCert.empty() || !config.tlsKey.empty()) {
    logLine("-tls-renew makes the self-signed certificate; it does not replace the files of -tls-cert and -tls-key");
    return 1;
  }
  auto files = tlsFiles(config.statePath, "", "");
  const auto now = std::chrono::system_clock::now();
  if (auto w = writeSelfSigned(files->certFile, files->keyFile, selfSignedNames(), now); !w) {
    logLine(w.error().text());
    return 1;
  }
  // Reads the written files back, so the expiry and fingerprint reported are those of the files on
  // disk.
  auto info = checkCertificate(files->certFile, files->keyFile, now);
  if (!info) {
    logLine(info.error().text());
    return 1;
  }
  logLine("made a new self-signed certificate " + files->certFile + ", valid until " + dateText(info->notAfter) +
          "; SHA-256 fingerprint " + info->fingerprint + "; restart the service to use it");
  return 0;
}

}  // namespace

Result<unsigned> parseWorkers(std::string_view text) {
  if (text.empty()) return 0u;
  unsigned n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character that does not fit, so the end must be reached: 8
  // passes, 4x stops at x and fails, and 65 is out of range. A sign or a leading space fails as
  // well.
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > 64)
    return unexpectedPlain("invalid value \"" + std::string(text) + "\" for -workers: a whole number from 1 to 64");
  return n;
}

// "Shop.local., ,pos1" gives shop.local and pos1: the blank item is skipped, case is lowered and
// the final dot removed. One bad item fails the whole list.
Result<std::vector<std::string>> parseAllowHosts(std::string_view text) {
  std::vector<std::string> names;
  // start is set past the comma, or to size + 1 after the last item, which ends the loop. Empty
  // text makes one pass with an empty item and gives no names.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = text.substr(start, end - start);
    start = end + 1;
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty()) continue;
    std::string name = ascii::lowerCase(item);
    // A lone dot is left as it is, so that name.front() below has a character to read; it is then
    // refused as a leading dot.
    if (name.size() > 1 && name.back() == '.') name.pop_back();
    // An IPv6 address passes only in brackets, as an authority needs them; a port fails the first
    // test and its colon the second. The result refers to name's text, so name is moved only after
    // the checks.
    auto address = boost::urls::parse_authority(name);
    const bool literal =
        address && !address->has_userinfo() && !address->has_port() &&
        (address->host_type() == boost::urls::host_type::ipv4 || address->host_type() == boost::urls::host_type::ipv6);
    // A DNS name: letters, digits, hyphens, underscores and dots between labels.
    const bool dnsName = name.find("..") == std::string::npos && name.front() != '.' &&
                         std::all_of(name.begin(), name.end(), [](char c) {
                           return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
                         });
    if (!literal && !dnsName)
      return unexpectedPlain("invalid value \"" + std::string(item) +
                             "\" for -allow-host: host names or IP addresses separated by commas, without ports");
    names.push_back(std::move(name));
  }
  return names;
}

int runMain(const std::vector<std::string>& arguments) {
  crypto::startWithoutSystemConfig();
  memory::setPolicy();
#if !defined(_WIN32)
  // A write to a connection the peer has closed then returns an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();
#endif
  auto specs = optionSpecs();
  std::vector<std::string> args;
  if (!arguments.empty()) args.assign(arguments.begin() + 1, arguments.end());
  std::string program = arguments.empty() ? "tavo-openapi" : pathText(pathFromUTF8(arguments[0]).filename());
  auto parsed = parseOptions(specs, args);
  if (auto* err = std::get_if<OptionError>(&parsed)) {
    writeText(stderr, err->message + "\n" + usageText(program, specs));
    return 2;
  }
  auto& opts = std::get<ParsedOptions>(parsed);
  // Help and version answer before -workers and -allow-host are checked, so they work beside a bad
  // value there.
  if (opts.help) {
    writeText(stderr, usageText(program, specs));
    return 0;
  }
  if (opts.flags["version"]) {
    writeText(stdout, TAVO_VERSION "\n");
    return 0;
  }
  Config config;
  config.statePath = opts.values["state"];
  config.gatewayURL = opts.values["gateway"];
  config.interface = opts.values["interface"];
  config.accessLog = opts.values["access-log"];
  if (auto workers = parseWorkers(opts.values["workers"]); !workers) {
    writeText(stderr, workers.error().text() + "\n");
    return 2;
  } else {
    config.workers = *workers;
  }
  config.httpsListen = opts.values["https-listen"];
  config.tlsCert = opts.values["tls-cert"];
  config.tlsKey = opts.values["tls-key"];
  if (auto hosts = parseAllowHosts(opts.values["allow-host"]); !hosts) {
    std::cerr << hosts.error().text() << "\n";
    return 2;
  } else {
    config.allowHosts = std::move(*hosts);
  }
  const std::string listen = opts.values["listen"];
  // Comes before the choice of mode, since renewing a certificate and the service log both write
  // beside the state file.
  if (const auto refusal = rootRunRefusal(config.statePath); !refusal.empty()) {
    std::cerr << program << ": " << refusal << "\n";
    return 1;
  }

  // Wins over -service when both are given.
  if (opts.flags["tls-renew"]) return renewCertificate(config);

  if (opts.flags["service"]) {
#if defined(_WIN32)
    // A service starts in the system folder (System32): a relative path there would put the state
    // and the logs among Windows' own files. They are taken relative to the program's folder.
    for (std::string* path : {&config.statePath, &config.accessLog, &config.tlsCert, &config.tlsKey})
      *path = besideProgram(*path);
#endif
    // Service mode writes the process log to service.log beside the state file.
    const auto dir = pathText(pathFromUTF8(config.statePath).parent_path());
    // Set before the runner copies config, or the service would run without it. A state path
    // without a folder puts the log in the current one.
    config.processLog = pathText(pathFromUTF8(dir.empty() ? "." : dir) / "service.log");
    ServerRunner runner = [listen, config](std::shared_ptr<Context> ctx, StartedCallback started) {
      return runHTTP(std::move(ctx), listen, std::move(started), config);
    };
    if (auto r = runWindowsService(runner, dir); !r) {
      logLine(r.error().text());
      return 1;
    }
    return 0;
  }
  return runConsole(listen, config);
}

}  // namespace tavo
