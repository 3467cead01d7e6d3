// The POS device's API: status and echo, the account login and the records queries.
#include <boost/url/parse.hpp>
#include <cctype>

#include "crypto.hpp"
#include "query.hpp"
#include "simulator_impl.hpp"

namespace tavo::possim {

Reply Simulator::Impl::tokenRefusal(const Peer& p, std::string why) {
  TokenRefusal mode;
  {
    std::lock_guard lock(mu);
    mode = p.refusal;
  }
  Reply r = mode == TokenRefusal::Http401 ? refuse(401, codeUnauthorized, "未登录或登录已失效，请重新登录")
                                          : refuse(200, codeTokenRefused, "登录已失效，请重新登录");
  r.note = "token refused: " + why;
  return r;
}

Reply Simulator::Impl::handleDevice(Peer& p, const http::request<http::string_body>& req, const std::string& path) {
  const DeviceSpec& deviceSpec = scenario.devices[p.index];
  auto parsed = boost::urls::parse_origin_form(req.target());
  if (!parsed) return refuse(400, codeBadRequest, "请求路径无效");
  std::vector<std::string> seg;
  for (auto s : parsed->segments()) seg.push_back(s);

  if (auto why = checkSignature(req, path); !why.empty()) return refuse(403, codeBadSignature, "签名校验失败：" + why);

  auto is = [&](std::initializer_list<const char*> want) {
    if (seg.size() != want.size()) return false;
    std::size_t i = 0;
    for (const char* w : want) {
      if (w != nullptr && seg[i] != w) return false;
      ++i;
    }
    return true;
  };
  bool isGet = req.method() == http::verb::get;
  bool isPost = req.method() == http::verb::post;

  if (is({"v1", "manager", "status"}) || is({"v1", "manager", "echo"})) {
    if (!isGet) return refuse(405, codeBadRequest, "只支持 GET");
    std::lock_guard lock(mu);
    if (seg[2] == "echo") return ok(json::value(p.ready ? "already=true" : "already=false"));
    return ok(json::object{{"tenant", scenario.tenant},
                           {"storeId", deviceSpec.storeId},
                           {"deviceId", deviceSpec.deviceId},
                           {"deviceCode", p.code},
                           {"state", p.state}});
  }

  enum class Route { None, Login, Devices, Form, Company, KeyAccount, Orders, OrderGet, Returns, Transactions };
  Route route = Route::None;
  if (is({"v1", "user", "credential", "login"}))
    route = Route::Login;
  else if (is({"v1", nullptr, "device", "query"}))
    route = Route::Devices;
  else if (is({"v1", nullptr, "form", "document", "kavrit", nullptr, "query"}))
    route = Route::Form;
  else if (is({"v1", nullptr, "company", "query"}))
    route = Route::Company;
  else if (is({"kv", nullptr, "keyaccount", "query"}))
    route = Route::KeyAccount;
  else if (is({"v1", nullptr, "retailorder", "query"}))
    route = Route::Orders;
  else if (is({"v1", nullptr, "retailorder", "get"}))
    route = Route::OrderGet;
  else if (is({"v1", nullptr, "retailreturn", "query"}))
    route = Route::Returns;
  else if (is({"v1", nullptr, "retailTransaction", "query"}))
    route = Route::Transactions;
  if (route == Route::None) return refuse(404, codeNotFound, "接口不存在：" + path);
  if (!isPost) return refuse(405, codeBadRequest, "只支持 POST");

  if (header(req, "tenant") != scenario.tenant) return refuse(403, codeWrongContext, "请求头 tenant 与设备租户不一致");
  if (header(req, "deviceid") != deviceSpec.deviceId)
    return refuse(403, codeWrongContext, "请求头 deviceId 与本设备不一致");

  boost::system::error_code ec;
  json::value body = json::parse(req.body(), ec);
  if (ec || !body.is_object()) return refuse(400, codeBadRequest, "请求体必须是 JSON 对象");
  const json::object& query = body.get_object();

  if (route == Route::Login) return deviceLogin(p, query);

  auto owner = tokenOwner(p.index, header(req, "authorization"));
  if (!owner) {
    return tokenRefusal(
        p, header(req, "authorization").empty() ? "no Authorization header" : "unknown, expired or foreign token");
  }
  if (seg[1] != scenario.tenant) return refuse(403, codeWrongContext, "路径中的租户与设备租户不一致");

  const DeviceData& dd = deviceData[p.index];
  QueryOutcome out;
  switch (route) {
    case Route::Devices:
      out = runQuery(catalogue(), query, {});
      break;
    case Route::Form: {
      const std::string& form = seg[5];
      if (form == "CustomerMember")
        out = runQuery(master.customerMembers, query, {});
      else if (form == "MatCustomer")
        out = runQuery(master.customers, query, {});
      else if (form == "CustomerInfo")
        out = runQuery(master.customerInfos, query, {});
      else
        return refuse(200, codeNotFound, "表单不存在：" + form);
      break;
    }
    case Route::Company:
      out = runQuery(master.companies, query, {});
      break;
    case Route::KeyAccount: {
      if (auto it = query.find("filters"); it != query.end() && it->value().is_array()) {
        for (const auto& f : it->value().get_array()) {
          const json::value* prop = f.is_object() ? f.get_object().if_contains("property") : nullptr;
          if (prop && prop->is_string()) {
            std::string_view s = prop->get_string();
            while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
            if (s.starts_with("asDefault:"))
              return refuse(200, codeUnsupported, "本地 POS 不支持 asDefault 条件（需中台同步）");
          }
        }
      }
      out = runQuery(master.keyAccounts, query, keyAccountParts);
      break;
    }
    case Route::Orders:
      out = runQuery(dd.orders, query, retailOrderParts);
      break;
    case Route::Returns:
      out = runQuery(dd.returns, query, {});
      break;
    case Route::Transactions: {
      out = runQuery(dd.transactions, query, retailTransactionParts);
      // The display code is the device's current one, which a test may have changed.
      std::string code;
      {
        std::lock_guard lock(mu);
        code = p.code;
      }
      if (out.ok) {
        for (auto& r : out.data["records"].get_array()) {
          auto* pos = r.get_object().if_contains("pos");
          if (pos && pos->is_object() && pos->get_object().contains("displayCode"))
            pos->get_object()["displayCode"] = code;
        }
      }
      break;
    }
    case Route::OrderGet:
      return orderGet(dd, query);
    default:
      break;
  }
  if (!out.ok) return refuse(static_cast<unsigned>(out.httpStatus), out.code, out.message);
  Reply r = ok(out.data);
  r.note = std::to_string(out.data["records"].get_array().size()) + " records";
  return r;
}

Reply Simulator::Impl::orderGet(const DeviceData& dd, const json::object& query) {
  auto id = query.find("id");
  if (id == query.end() || !id->value().is_string()) return refuse(400, codeBadRequest, "id 必须是字符串");
  std::vector<std::string> requested;
  if (!readFetchParts(query, requested)) return refuse(400, codeBadRequest, "fetchParts 必须是字符串数组");
  for (const auto& o : dd.orders) {
    if (o.at("id").get_string() == id->value().get_string()) {
      json::object copy = o;
      stripParts(copy, retailOrderParts, requested);
      return ok(copy);
    }
  }
  Reply r = ok(nullptr);  // an unknown order is an empty answer, not an error
  r.note = "no such order";
  return r;
}

std::vector<json::object> Simulator::Impl::catalogue() {
  std::vector<json::object> out;
  std::lock_guard lock(mu);
  for (const auto& d : devices) {
    const DeviceSpec& deviceSpec = scenario.devices[d->index];
    out.push_back(
        {{"id", deviceSpec.deviceId},
         {"tenant", scenario.tenant},
         {"type", "pos"},
         {"state", d->state},
         {"clientIp", deviceSpec.address},
         {"displayCode", d->code},
         {"name", "POS " + d->code},
         {"store", {{"id", deviceSpec.storeId}, {"code", scenario.storeCode}, {"name", scenario.storeName}}}});
  }
  for (const auto& raw : scenario.extraCatalogueRecords) out.push_back(json::parse(raw).get_object());
  return out;
}

Reply Simulator::Impl::deviceLogin(Peer& p, const json::object& body) {
  const DeviceSpec& deviceSpec = scenario.devices[p.index];
  BodyReader r{body, {}};
  std::string tenant = r.text("tenant"), orgId = r.text("orgId"), appId = r.text("appId"), loginId = r.text("loginId"),
              password = r.text("password"), identityType = r.text("identityType"), requestId = r.text("requestId");
  r.text("authCode", false);
  auto timestamp = r.integer("timestamp");
  if (!r.missing.empty()) return refuse(400, codeBadRequest, "登录请求缺少字段或类型错误：" + r.missing);
  if (appId != "kavrit-pos" || identityType != "account" || requestId.empty())
    return refuse(400, codeBadRequest, "登录请求的 appId、identityType 或 requestId 无效");
  if (tenant != scenario.tenant) return refuse(200, codeUnknownTenant, "租户不存在");
  if (orgId != deviceSpec.storeId) return refuse(200, codeWrongContext, "门店与设备不一致");
  const Employee* e = nullptr;
  for (const auto& candidate : scenario.employees)
    if (candidate.loginId == loginId) e = &candidate;
  auto plain = crypto::openEnvelope(password, loginId, std::to_string(*timestamp));
  if (!e || !plain || !crypto::constantTimeEqual(*plain, e->password))
    return refuse(200, codeBadCredentials, "账号或密码错误");
  if (!e->enabled) return refuse(200, codeBadCredentials, "员工账号已停用");
  if (e->storeId != deviceSpec.storeId) return refuse(200, codeBadCredentials, "员工无此门店权限");
  Reply reply = ok(loginResult(*e, issueToken(p.index, *e)));
  reply.note = "login of " + e->id;
  return reply;
}

}  // namespace tavo::possim
