/*
 * Ties an installation to one store. The tenant, store and device values come from the caller, or
 * from a POS's status answer merged with them, and end as one binding in the state file.
 * readPOSIdentity and bindingFromPOS only gather values and write no state; bindStore checks them
 * and is the one step that writes. withOptionalValue stands apart and prepares the arguments
 * before they are parsed.
 */
#include "host/bind.hpp"
#include "host/paths.hpp"

#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "core/random.hpp"
#include "http/client.hpp"
#include "peer/pos_client.hpp"
#include "state/instance_lock.hpp"
#include "state/protect.hpp"
#include "state/store.hpp"

namespace tavo {

namespace {

std::string trimmed(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  // Without this, substr would get npos as its start and throw for a text of white space alone.
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

Result<void> check(const char* option, std::string& value) {
  value = trimmed(value);
  if (value.empty()) return unexpectedPlain(std::string("-") + option + " must not be empty");
  if (value.size() > kMaxBindValue)
    return unexpectedPlain(std::string("-") + option + " is longer than " + std::to_string(kMaxBindValue) + " bytes");
  // Read as unsigned, since bytes of UTF-8 text from 0x80 up could be negative as plain char and
  // pass for control characters.
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f)
      return unexpectedPlain(std::string("-") + option + " must not contain control characters");
  return {};
}

}  // namespace

Result<BindOutcome> bindStore(const std::string& statePath, BindRequest r, std::shared_ptr<SecretProtector> protector) {
  // The pointers go into r, so the trimmed values are the ones bound below, and a bad value ends
  // the call before the lock or the file is touched.
  for (auto [option, value] : {std::pair{"tenant", &r.tenant},
                               {"store-id", &r.storeId},
                               {"store-code", &r.storeCode},
                               {"store-name", &r.storeName},
                               {"remote-device-id", &r.remoteDeviceId}})
    if (auto ok = check(option, *value); !ok) return std::unexpected(ok.error());

  if (const auto refusal = rootRunRefusal(statePath); !refusal.empty()) return unexpectedPlain(refusal);
  // Declared before store, so it is released after the store is destroyed.
  auto lock = InstanceLock::acquire(statePath);
  if (!lock) return std::unexpected(lock.error());
  auto store = StateStore::open(statePath, std::move(protector));
  if (!store) return std::unexpected(store.error());

  BindOutcome outcome;
  auto updated = (*store)->update([&](State& s) -> Result<void> {
    // A file made just now gets the same defaults the service gives a first start.
    if (s.password.empty()) s.password = randomID().substr(0, 24);
    if (s.basicUsername.empty()) s.basicUsername = "admin";
    // A first binding does not count as a change, nor does a new name, code or remote device id
    // for the same store; in those cases the employee stays.
    bool otherStore = s.binding && (s.binding->tenant != r.tenant || s.binding->store.id != r.storeId);
    if (otherStore && s.employee) {
      s.employee.reset();
      s.employeeVersion += 1;
      outcome.employeeCleared = true;
    }
    s.binding = Binding{r.tenant, Store{r.storeId, r.storeCode, r.storeName}, s.deviceSN, r.remoteDeviceId};
    outcome.deviceId = s.deviceSN;
    return {};
  });
  if (!updated) return std::unexpected(updated.error());
  return outcome;
}

Result<POSIdentity> readPOSIdentity(const std::string& address, std::chrono::milliseconds timeout) {
  namespace asio = boost::asio;
  const std::string where = "the POS at " + address;
  auto request = posRequest("GET", "http://" + address + "/v1/manager/status", "");
  if (!request) return unexpectedPlain("cannot ask " + where + ": " + request.error().text());
  asio::io_context ioc;
  http::Client client(ioc.get_executor(), timeout);
  auto pending = asio::co_spawn(ioc, posSend(client, std::move(*request), kPosEnvelopeLimit), asio::use_future);
  // run() returns once the coroutine has finished and no work is left, so get() below does not
  // block.
  ioc.run();
  auto answer = pending.get();
  if (!answer)
    return unexpectedPlain("cannot reach " + where + " (" + answer.error().text() +
                           "); is the POS service running there? Give its address with -from-pos HOST:PORT");
  auto envelope = readEnvelope(answer->body, EnvelopeExtent::firstValue);
  // The order matters: envelope and its data are tested before they are dereferenced.
  if (answer->status != 200 || !envelope || envelope->success != true || !envelope->data ||
      !envelope->data->is_object())
    return unexpectedPlain(where + " gave no usable status answer (HTTP " + std::to_string(answer->status) + ")");
  POSIdentity id;
  const auto& data = envelope->data->get_object();
  for (auto [name, field] : {std::pair{"tenant", &id.tenant}, {"storeId", &id.storeId}, {"deviceId", &id.deviceId}}) {
    if (auto read = peer::readText(data, name, *field); !read || trimmed(*field).empty())
      return unexpectedPlain("the status answer of " + where + " has no " + name);
    *field = trimmed(*field);
  }
  return id;
}

Result<BindRequest> bindingFromPOS(const POSIdentity& pos, BindRequest given, const Prompt& ask) {
  for (auto [option, value, known] : {std::tuple{"tenant", &given.tenant, &pos.tenant},
                                      {"store-id", &given.storeId, &pos.storeId},
                                      {"remote-device-id", &given.remoteDeviceId, &pos.deviceId}}) {
    // An empty option takes the POS's value; a given one must equal it once trimmed, so " s1 "
    // agrees with s1 and s2 fails.
    if (!trimmed(*value).empty() && trimmed(*value) != *known)
      return unexpectedPlain(std::string("-") + option + " " + trimmed(*value) + " differs from the POS's " + *known);
    *value = *known;
  }
  for (auto [question, value] :
       {std::pair{"Store code (shown to people, e.g. S001): ", &given.storeCode}, {"Store name: ", &given.storeName}}) {
    // Blank answers are asked again. At the end of the input the value stays blank, and check in
    // bindStore refuses it.
    while (ask && trimmed(*value).empty()) {
      auto answer = ask(question);
      if (!answer) break;
      *value = *answer;
    }
  }
  return given;
}

std::vector<std::string> withOptionalValue(std::vector<std::string> args, std::string_view name,
                                           std::string_view fallback) {
  const std::string single = "-" + std::string(name), dashed = "--" + std::string(name);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") break;
    if (args[i] != single && args[i] != dashed) continue;
    // With fallback F, "-from-pos -state x" becomes "-from-pos F -state x". A value that begins
    // with a hyphen therefore counts as the next option.
    if (i + 1 == args.size() || args[i + 1].starts_with("-")) args.insert(args.begin() + i + 1, std::string(fallback));
    // Steps over the value, so it is not itself compared with the option name.
    ++i;
  }
  return args;
}

}  // namespace tavo
